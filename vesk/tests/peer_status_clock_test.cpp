// The peer status report carries the engine's clock, the one that follows the config
// service, even where this machine's clock is far off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_channel.h"
#include "peer/handshake_key.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"
#include "raw_peer.h"
#include "server/config_server.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Moves the process-wide ConfigServer clock to an instant in 2001, starts a fake channel, lets one
// raw peer join it by a handshake request, and asks the manager for a single status report. The
// epoch_time in that report is then compared with the clock's own reading. The clock is shared
// state, so its old base and sync values are saved first and put back at the end.
constexpr uint16_t kVersion = 0x1203;
constexpr int64_t kServerTimeUs = 978307200000000;  // 2001-01-01, far from the machine's clock

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(PeerStatusClockTest, EpochTimeFollowsTheConfigServiceClock) {
  ConfigServer& clock = ConfigServer::GetInstance();
  const auto [old_base, old_sync] = clock.ServerTime();
  clock.SetServerTime(kServerTimeUs, SteadyNs());

  test::FakeChannel::Options options;
  options.channel_id = "live_clock";
  options.identity = {"self01", kVersion};
  auto channel = std::make_unique<test::FakeChannel>(options);
  channel->config().monitoring_interval = 600000;  // only the report below
  channel->config().keep_alive_interval = 600000;
  channel->config().keep_alive_timeout = 600000;
  ASSERT_TRUE(channel->Start());
  PeerManager& manager = channel->manager();
  ASSERT_TRUE(WaitUntil([&] { return manager.listening_port() != 0; }, 20s));

  RsaKey key = GenerateRsaKey();
  ASSERT_TRUE(key);
  const std::string pem = PublicKeyPem(key.get());
  HandshakeRequest request;
  request.version = request.version_copy = kVersion;
  request.channel_id = "live_clock";
  request.public_key = Bytes(pem.begin(), pem.end());
  request.client_id = "peer01";
  request.start_index = 3;
  request.listening_port = 11500;
  auto raw = test::RawPeer::Connect(manager.listening_port());
  ASSERT_TRUE(raw && raw->Send(BuildHandshakeRequest(request)));
  // Sending the request does not mean it has been handled. Without this wait the report could be
  // built before the peer exists, and the check for one entry would fail.
  ASSERT_TRUE(WaitUntil([&] { return manager.FindPeer("peer01") != nullptr; }, 20s));

  manager.ReportPeerStatus();
  const nlohmann::json report = channel->LastStatusReport();
  ASSERT_EQ(report["peers"].size(), 1u) << report.dump();
  const int64_t epoch_ms = report["peers"][0]["epoch_time"].get<int64_t>();
  // Now() counts microseconds and epoch_time milliseconds, so 978307200000000 becomes
  // 978307200000. The minute of tolerance covers the time between report and reading, while a
  // machine clock years ahead would miss it by far.
  EXPECT_LT(std::llabs(epoch_ms - clock.Now() / 1000), 60000) << epoch_ms;

  channel->Stop();
  clock.SetServerTime(old_base, old_sync);
}

}  // namespace
}  // namespace vesk
