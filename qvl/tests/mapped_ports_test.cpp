// A port-mapping pass that finds a gateway (the IGD imitation) while a viewer channel
// runs: the channel's listener starts again on a port the router maps to this machine,
// and the channel tells its server the new port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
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

TEST(MappedPorts, AGatewayFoundMovesTheListenerOntoAMappedPortAndTheServerHearsIt) {
  unsetenv("WEX_UPNP");
  unsetenv("WEX_UPNP_URL");
  testsupport::IgdImitation gateway;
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

}  // namespace
}  // namespace qvl
