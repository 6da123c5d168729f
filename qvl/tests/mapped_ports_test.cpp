// A port-mapping pass that finds a gateway (the IGD imitation) while a viewer channel
// runs: the channel's listener starts again on a port the router maps to this machine,
// the bandwidth is measured again through it, and the channel tells its server the new
// port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "settings/deployment_settings.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "testing/igd_imitation.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wex/upnp_wrapper.h"
#include "wire/peer_notify_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000991ull;

uint16_t ListeningPortOf(QVL_CHANNEL_HANDLE handle) {
  HandleTarget* held = ChannelHandles::GetInstance().Hold(handle);
  auto* channel = dynamic_cast<CQVLChannel*>(held);
  const uint16_t port = channel != nullptr ? channel->ListeningPort() : 0;
  if (held != nullptr) ChannelHandles::GetInstance().Unhold(held);
  return port;
}

bool NoticeNamesPort(const QvlServerImitation& server, uint16_t port) {
  const std::string key = "PORT=" + std::to_string(port);
  for (const auto& notice : server.Messages(QvlMsg::QVL_PEER_NOTIFY_EX)) {
    const auto* body = std::get_if<PeerNotifyExBody>(&notice.message);
    if (body != nullptr && (body->text.find(key + ";") != std::string::npos || body->text.ends_with(key))) return true;
  }
  return false;
}

// The IGD imitation as the process's gateway, with QVL_ADJUST_MAPPED_PORT_INFO set.
class MappedPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WEX_UPNP");
    unsetenv("WEX_UPNP_URL");
    ASSERT_TRUE(gateway.Start());
    // Groups of a base of their own, away from the ports the listeners search first.
    CUPnPOptions options = CUPnPOptions::OldEngine();
    options.description_url = gateway.DescriptionUrl();
    options.settle_ms = 50;
    options.base_port = 23400;
    ASSERT_NE(CUPnPWrapper::GetInstance(options), nullptr);
    ASSERT_EQ(CQVLSysParam::GetInstance().Parse(
                  "<QVL_PARAM><QVL_ADJUST_MAPPED_PORT_INFO>1</QVL_ADJUST_MAPPED_PORT_INFO></QVL_PARAM>"),
              0u);
    ASSERT_EQ(CQVLSysParam::GetInstance().Get(SysParam::QVL_ADJUST_MAPPED_PORT_INFO), 1);
  }
  void TearDown() override { CQVLSysParam::GetInstance().SetDefault(); }
  testsupport::IgdImitation gateway;
};

TEST_F(MappedPorts, AGatewayFoundMovesTheListenerOntoAMappedPortAndTheServerHearsIt) {
  // The exports' engine without its services: the pass runs only when asked.
  ASSERT_EQ(QVL_InitializeEx(0, nullptr, 0, false), 0u);

  QvlServerImitation server;
  ASSERT_TRUE(server.StartChannel(0x6161));
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_AcquireChannel_V2(UTF8ToWide(server.address()).c_str(), nullptr, server.port(),
                                                    kChannel, u"", 2, nullptr, nullptr, &error, nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  const uint16_t before = ListeningPortOf(handle);
  ASSERT_NE(before, 0);
  ASSERT_LT(before, 23400) << "the listener started on the search range before any mapping";

  QVL_CheckUPnP();
  std::vector<uint16_t> mapped;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        mapped.clear();
        for (const auto& mapping : gateway.router().Mappings()) {
          if (mapping.internal_client == "127.0.0.1") mapped.push_back(mapping.external_port);
        }
        const uint16_t now = ListeningPortOf(handle);
        return !mapped.empty() && std::find(mapped.begin(), mapped.end(), now) != mapped.end();
      },
      60s))
      << "listening on " << ListeningPortOf(handle) << ", " << mapped.size() << " ports mapped";
  const uint16_t after = ListeningPortOf(handle);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return NoticeNamesPort(server, after); }, 60s));

  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
  QVL_Finalize();  // joins the port-mapping thread
  CUPnPWrapper::DeleteInstance();
}

// With the background tasks running, a pass that finds the gateway measures the bandwidth
// again at the redirect server, between the listeners' restart and the channels' notices.
TEST_F(MappedPorts, AGatewayFoundMeasuresTheBandwidthAgainBeforeTheServersHear) {
  QvlServerImitation redirect;
  ASSERT_TRUE(redirect.Start("127.0.0.1"));
  CQVLSettings& settings = CQVLSettings::GetInstance();
  settings.SetNameUtf8(CQVLSettings::Server::kRedirect, "127.0.0.1");
  settings.SetRedirServerDefaultPort(redirect.port());
  CQVLNetCapacity::GetInstance().Reset();

  std::mutex lock;
  std::vector<std::string> steps;
  CQVLEngine* running = nullptr;
  bool armed = false;  // the start-up's pass is not the one looked at
  auto step = [&](const char* name) {
    std::lock_guard hold(lock);
    if (armed)
      steps.push_back(std::string(name) + " after " + std::to_string(running->estimate_bw_task()->measurements()));
  };
  CQVLEngine::Options options;
  // Every task is due at the runner's first pass and never again while the test runs:
  // every later measurement is the pass's.
  options.periods = {3600, 3600, 3600, 3600, 3600};
  options.tick = [] { return uint64_t{3'600'000'000}; };
  options.restart_listeners = [&] { step("restart"); };
  options.notify_channels = [&] { step("notify"); };
  CQVLEngine engine(options);
  running = &engine;
  ASSERT_EQ(engine.Initialize(0, "", 0, true), 0u);
  // The start-up's pass, the measuring task's first run, and the parameter task's, which
  // puts the built-in parameters back (P2P-mode bit 8 is clear): the switch is set again.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return !engine.upnp_running() && engine.estimate_bw_task()->runs() >= 1 && engine.sys_param_task()->runs() >= 1;
      },
      60s));
  ASSERT_EQ(CQVLSysParam::GetInstance().Parse(
                "<QVL_PARAM><QVL_ADJUST_MAPPED_PORT_INFO>1</QVL_ADJUST_MAPPED_PORT_INFO></QVL_PARAM>"),
            0u);
  const uint64_t measured = engine.estimate_bw_task()->measurements();
  const size_t exchanges = redirect.Messages(QvlMsg::NEG_START_EX).size();
  {
    std::lock_guard hold(lock);
    armed = true;
  }

  engine.CheckUPnP();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine.upnp_passes() == 2 && !engine.upnp_running(); }, 60s));
  EXPECT_EQ(engine.estimate_bw_task()->measurements(), measured + 1);
  EXPECT_EQ(redirect.Messages(QvlMsg::NEG_START_EX).size(), exchanges + 1);
  {
    std::lock_guard hold(lock);
    EXPECT_EQ(steps, (std::vector<std::string>{"restart after " + std::to_string(measured),
                                               "notify after " + std::to_string(measured + 1)}));
  }
  engine.Finalize();
  CUPnPWrapper::DeleteInstance();
  CQVLNetCapacity::GetInstance().Reset();
  settings.SetNameUtf8(CQVLSettings::Server::kRedirect, "");
  settings.SetRedirServerDefaultPort(kDefaultServerPort);
}

}  // namespace
}  // namespace qvl
