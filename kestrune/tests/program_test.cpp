// The manager as a program: its settings file in its working folder, its parameters from
// the parameter server imitation, its web API on the port of its command line.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>

#include "param_server.h"
#include "testing/process.h"

namespace {

TEST(ProgramTest, StartsWithTheDownloadedParametersAndEndsOnSigterm) {
  ParamServer param_server;
  ASSERT_TRUE(param_server.StartPlain());
  param_server.SetFile(MakeParamFile("<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>7</KRN_STM_KEEPALIVE_PERIOD></KRN_PARAM>"));
  testsupport::TempDir folder("kestrune");
  std::ofstream(folder.path() / "deployment.json")
      << R"({"param_servers": {"production": ")" << param_server.base_url()
      << R"("}, "allowed_origins": ["http://127.0.0.2:8123"]})";
  const unsigned short port = testsupport::FreeLoopbackPort();
  auto program = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "kestrune").string(), "loglevel=0&a_port=" + std::to_string(port)}, {},
      folder.path() / "kestrune.log", folder.path());
  ASSERT_TRUE(program);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return static_cast<bool>(client.Get("/hls/check")); }, std::chrono::seconds(30)))
      << "the web API did not come up";
  EXPECT_EQ(client.Get("/hls/check")->body, "OK!!!");
  EXPECT_EQ(client.Get("/version")->body, "1.6.0.3");
  EXPECT_EQ(client.Get("/crossdomain.xml")->body,
            "<cross-domain-policy><allow-access-from domain=\"127.0.0.2\"/></cross-domain-policy>");
  EXPECT_NE(client.Get("/agent/type=about")->body.find("KRN_STM_KEEPALIVE_PERIOD = 7<br>"), std::string::npos);
  EXPECT_EQ(param_server.RequestCount("param"), 1u);
  // A report is taken only from an agent this manager started.
  auto status = client.Post("/agent/status=0", "", "text/plain");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 403);

  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
