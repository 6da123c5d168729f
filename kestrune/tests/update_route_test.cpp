// What a page learns from the agent route while a release is published: the launcher
// passes the update check's answer on as its launch result.
#include <httplib.h>

#include "host/agent_param.h"
#include "routes/route_context.h"
#include "update_fixture.h"
#include "web/web_api_server.h"

namespace {

// This one address is both the allowed origin in the context and the Origin header of each
// request, so the two have to stay equal for the route to answer this page.
constexpr const char* kPage = "http://127.0.0.2:8123";

class CheckingLauncher : public AMVantor {
 public:
  explicit CheckingLauncher(AMUpdateW& updater) : updater_(updater) {}
  int32_t Launch(int32_t) override {
    const int32_t checked = updater_.CheckUpdate();
    // Only kUpdateNothing is translated. Every other answer of the check goes out unchanged as the
    // launch result, which is how a pending install gets as far as the route.
    return checked == kUpdateNothing ? kLaunchChecked : checked;
  }
  int16_t GetReceivePort(bool) override { return 9182; }
  bool SendData(int32_t, const char*) override { return true; }
  bool IsLaunchedAgentPeer(const std::string&, uint16_t, uint16_t) override { return false; }

 private:
  AMUpdateW& updater_;
};

TEST_F(UpdateFixture, APublishedMajorVersionTurnsTheLiveRouteToInstall) {
  CheckingLauncher launcher(Updater());
  RouteContext context;
  context.launcher = &launcher;
  context.params = &params_;
  context.allowed_origins = {kPage};
  AgentParam agent;
  agent.a_port = 0;
  AMWebServerW server(context);
  ASSERT_EQ(server.Start(agent), 0);
  const uint16_t port = server.WaitUntilListening();
  ASSERT_NE(port, 0);
  httplib::Client page("127.0.0.1", port);
  auto live = [&] {
    // A failed request gives an empty Result. Turning it into a text makes the comparison fail
    // readably, where reading the body would dereference null.
    httplib::Result reply = page.Get("/agent/type=live", {{"Origin", kPage}});
    return reply ? reply->body : std::string("no reply");
  };

  Publish(ReleaseXml(1, 3, "", "1.0.0.5"));
  EXPECT_EQ(live(), "status=normal&ip=127.0.0.1&port=7488");
  // The server keeps running between the two releases, so the changed answer comes from a new
  // check per request and not from a restart.
  Publish(ReleaseXml(2, 0, "", "2.0.0.0"));
  EXPECT_EQ(live(), "status=install");
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
  server.Stop();
}

}  // namespace
