// The bandwidth test and the ISP lookup against the QVL server imitation on loopback: the
// download on the node's connection, the upload on the server's back-connection, the
// figures' caps and the 10x rule, the ISP name table, and the clearing on a network change.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "settings/bandwidth_estimation.h"
#include "testing/process.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::BandwidthTestAnswer;
using testsupport::qvl::QvlServerImitation;

constexpr uint32_t kWiredPayload = 524288;
constexpr int64_t kMs = 1'000'000;

// A clock for the transfers: reads come in pairs (start, stop) and each pair lies apart by
// the next of `durations_ns`, round and round. The time spent on loopback is not measured.
wex::SteadyClock PairedClock(std::vector<int64_t> durations_ns) {
  struct State {
    std::vector<int64_t> durations;
    std::atomic<uint64_t> reads{0};
  };
  auto state = std::make_shared<State>();
  state->durations = std::move(durations_ns);
  return [state]() -> int64_t {
    uint64_t read = state->reads.fetch_add(1);
    int64_t base = 1'000'000'000'000 + static_cast<int64_t>(read / 2) * 100'000 * kMs;
    return read % 2 == 0 ? base : base + state->durations[(read / 2) % state->durations.size()];
  };
}

TEST(BandwidthTestMessages, PayloadHeaderAndBodiesAsTheServerReadsThem) {
  const std::vector<uint8_t> head = {0x40, 0x00, 0x00, 0x13, 0, 0, 0, 0, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0x00};
  auto encoded = EncodeHeader(NegPayloadHeader(kWiredPayload));
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), head);

  std::vector<uint8_t> wire;
  ASSERT_EQ(BuildMessage(QvlMsg::NEG_ON, kAnyChannel, NegOnBody{3}, wire), kResultOk);
  EXPECT_EQ(wire.size(), kHeaderSize + 3);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + kHeaderSize, wire.end()), std::vector<uint8_t>(3, 0xFF));
  DecodeResult decoded = DecodeMessage(*DecodeHeader(wire), std::span(wire).subspan(kHeaderSize));
  EXPECT_EQ(decoded.result, kResultOk);
  EXPECT_EQ(decoded.message.body, MessageBody(NegOnBody{3}));
  for (uint16_t code : {QvlMsg::NEG_UPLOAD_REQ, QvlMsg::NEG_ACK}) {
    MessageBody body = code == QvlMsg::NEG_ACK ? MessageBody(NegAckBody{}) : MessageBody(NegUploadReqBody{});
    ASSERT_EQ(BuildMessage(code, kAnyChannel, body, wire), kResultOk);
    EXPECT_EQ(wire.size(), kHeaderSize);  // header only
    EXPECT_EQ(DecodeMessage(*DecodeHeader(wire), {}).message.body, body);
  }
}

TEST(BandwidthFigures, ZeroTimeAndTheFormula) {
  EXPECT_EQ(KbpsOf(kWiredPayload, 0.0, kZeroTimeDownKbps), 71680u);
  EXPECT_EQ(KbpsOf(kWiredPayload, 1.0, kZeroTimeDownKbps), 4096u);  // 524348 x 8 / 1024 = 4096.47
  EXPECT_EQ(KbpsOf(kMeteredPayloadSize, 0.5, kZeroTimeUpKbps), 1024u);
}

TEST(BandwidthFigures, CapsThenTheTenTimesRule) {
  struct Case {
    uint32_t up, down, want_up, want_down;
  };
  const Case cases[] = {
      {50000, 4000, 4000, 4000},        // at least ten times: the upload is not believed
      {9000, 800, 9000, 800},           // below 10240: kept
      {10240, 1024, 1024, 1024},        // both limits exactly met
      {10240, 1025, 10240, 1025},       // less than ten times
      {200000, 200000, 102400, 102400}, // capped
      {200000, 5000, 5000, 5000},       // capped, then ten times the download
      {0xFFFFFFFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t up = c.up;
    uint32_t down = c.down;
    FinishFigures(up, down);
    EXPECT_EQ(up, c.want_up) << c.up << "/" << c.down;
    EXPECT_EQ(down, c.want_down) << c.up << "/" << c.down;
  }
}

class BandwidthEstimation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartServer("127.0.0.1")); }
  void TearDown() override {
    server_.Stop();
    CQVLSettings& settings = CQVLSettings::GetInstance();
    settings.SetNameUtf8(CQVLSettings::Server::kRedirect, "");
    settings.SetRedirServerDefaultPort(kDefaultServerPort);
    settings.SetUpPayloadSize(kDefaultUpPayloadSize);
  }
  bool StartServer(const std::string& address) {
    server_.Stop();
    if (!server_.Start(address)) return false;
    CQVLSettings& settings = CQVLSettings::GetInstance();
    settings.SetNameUtf8(CQVLSettings::Server::kRedirect, address);
    settings.SetRedirServerDefaultPort(server_.port());
    return true;
  }
  size_t Starts() const { return server_.Messages(QvlMsg::NEG_START_EX).size(); }
  // The payload sizes of the uploads the server received, in order.
  std::vector<uint32_t> Uploads() const {
    std::vector<uint32_t> sizes;
    for (const auto& received : server_.Messages(QvlMsg::NEG_ON)) {
      EXPECT_EQ(received.decode_result, kResultOk);
      EXPECT_EQ(received.header, NegPayloadHeader(received.header.length));
      for (uint8_t byte : received.body) {
        if (byte != kNegPayloadFill) {
          ADD_FAILURE() << "upload byte " << int(byte);
          break;
        }
      }
      sizes.push_back(received.header.length);
    }
    return sizes;
  }

  QvlServerImitation server_;
};

// The background task: the ISP lookup under P2P-mode bit 21, then one measurement that is
// recorded; later runs measure only while a channel is open (the first of them twice).
TEST_F(BandwidthEstimation, TheTaskLooksUpTheIspAndRecordsItsFirstMeasurement) {
  IpInfoResBody reply;
  reply.flags = IpInfoResBody::kFlagIsp;
  reply.isp_name = "kornet";
  server_.SetIpInfoAnswer(reply);
  CQVLSettings& settings = CQVLSettings::GetInstance();
  const uint32_t p2p_mode = settings.GetP2PMode();
  settings.SetP2PMode(p2p_mode | kP2PModeIspLookup);
  std::atomic<int32_t> mode{0};
  CQVLNetCapacity capacity;
  std::atomic<size_t> open{0};
  EngineChannelQueries channels;
  channels.open_count = [&] { return open.load(); };
  CQVLTaskEstimateBW task(0, settings, CQVLSysParam::GetInstance(), capacity, mode, channels);
  task.doJob();
  settings.SetP2PMode(p2p_mode);
  EXPECT_EQ(capacity.GetISPIndex(), 3u);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_GT(capacity.GetUpBandwidth(), 0u);
  EXPECT_GT(capacity.GetDownBandwidth(), 0u);
  task.doJob();
  EXPECT_EQ(Starts(), 1u);
  open = 1;
  task.doJob();
  task.doJob();
  EXPECT_EQ(Starts(), 3u);
  EXPECT_EQ(task.measurements(), 3u);
}

// On a metered network an open audio-only channel spares the measurement while
// QVL_ECONOMIC_AUDIO_ONLY_MODE is on; a wired one measures whatever plays.
TEST_F(BandwidthEstimation, AnAudioOnlyChannelOnAMeteredNetworkSparesTheMeasurement) {
  struct Case {
    int32_t mode;
    bool audio_only;
    size_t starts;
  };
  const Case cases[] = {{2, true, 0}, {2, false, 1}, {0, true, 1}};
  CQVLSettings& settings = CQVLSettings::GetInstance();
  CQVLSysParam params(settings);
  ASSERT_EQ(params.Get(SysParam::QVL_ECONOMIC_AUDIO_ONLY_MODE), 1);
  for (const Case& c : cases) {
    const size_t before = Starts();
    std::atomic<int32_t> mode{c.mode};
    CQVLNetCapacity capacity;
    EngineChannelQueries channels;
    channels.any_audio_only = [&] { return c.audio_only; };
    CQVLTaskEstimateBW task(0, settings, params, capacity, mode, channels);
    task.doJob();
    EXPECT_EQ(Starts() - before, c.starts) << c.mode << "," << c.audio_only;
  }
}

// A network change clears the figures; with a channel open the engine measures the new
// network at its next tick, so the node has upload to offer children again.
TEST_F(BandwidthEstimation, ANetworkChangeIsMeasuredAgainWhileAChannelIsOpen) {
  setenv("WEX_UPNP", "off", 1);
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  capacity.Reset();
  std::atomic<size_t> open{0};
  CQVLEngine::Options options;
  options.periods = {0, 0, 0, 0, 0};
  options.channels.open_count = [&] { return open.load(); };
  CQVLEngine engine(options);
  ASSERT_EQ(engine.Initialize(0, "", 0, true), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return capacity.GetUpBandwidth() > 0; }, 60s));
  EXPECT_EQ(Uploads(), std::vector<uint32_t>{kWiredPayload});

  open = 1;
  engine.SetNetworkMode(1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return capacity.GetUpBandwidth() > 0; }, 60s))
      << "measurements: " << engine.estimate_bw_task()->measurements();
  EXPECT_EQ(Uploads().back(), kMeteredPayloadSize);
  engine.Finalize();
  capacity.Reset();
}

TEST_F(BandwidthEstimation, RealExchangeGivesCappedFiguresThatANetworkChangeClears) {
  uint32_t up = 0;
  uint32_t down = 0;
  EstimateBandwidth(&up, &down, 0);
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);
  EXPECT_LE(up, CQVLNetCapacity::kMaxBandwidthKbps);
  EXPECT_LE(down, CQVLNetCapacity::kMaxBandwidthKbps);
  EXPECT_FALSE(up >= 10240 && up >= 10 * uint64_t{down} && up != down) << up << "/" << down;
  ASSERT_EQ(Starts(), 1u);
  EXPECT_NE(std::get<NegStartExBody>(server_.Messages(QvlMsg::NEG_START_EX)[0].message).port, 0);
  EXPECT_EQ(Uploads(), std::vector<uint32_t>{kWiredPayload});

  IpInfoResBody reply;
  reply.flags = IpInfoResBody::kFlagIsp;
  reply.isp_name = "kornet";
  server_.SetIpInfoAnswer(reply);
  CQVLNetCapacity capacity;
  FetchISPInfo(0, capacity);
  capacity.RecordUpBandwidth(up);
  capacity.RecordDownBandwidth(down);
  EXPECT_EQ(capacity.GetUpBandwidth(), up);
  EXPECT_EQ(capacity.GetDownBandwidth(), down);
  EXPECT_EQ(capacity.GetISPIndex(), 3u);

  capacity.ClearOnNetworkChange();
  EXPECT_EQ(capacity.GetUpBandwidth(), 0u);
  EXPECT_EQ(capacity.GetDownBandwidth(), 0u);
  EXPECT_EQ(capacity.UpFigures().count, 0u);
  EXPECT_EQ(capacity.DownFigures().samples.size(), 0u);
  EXPECT_EQ(capacity.GetISPIndex(), 0u);
}

TEST_F(BandwidthEstimation, TimedTransfersGiveTheReportedFigures) {
  struct Case {
    int64_t download_ns, upload_ns;
    uint32_t want_up, want_down;
  };
  const Case cases[] = {
      {1000 * kMs, 80 * kMs, 4096, 4096},          // 51205 up is ten times 4096 down
      {5120 * kMs, 450 * kMs, 9103, 800},          // below 10240: as measured
      {20 * kMs, 20 * kMs, 102400, 102400},        // 204823 each way, capped
      {0, 1000 * kMs, 4096, kZeroTimeDownKbps},    // a download in no time
  };
  for (const Case& c : cases) {
    uint32_t up = 1;
    uint32_t down = 1;
    EstimateBandwidth(&up, &down, 0, PairedClock({c.download_ns, c.upload_ns}));
    EXPECT_EQ(up, c.want_up) << c.download_ns << "/" << c.upload_ns;
    EXPECT_EQ(down, c.want_down) << c.download_ns << "/" << c.upload_ns;
  }
  EXPECT_EQ(Starts(), std::size(cases));
}

TEST_F(BandwidthEstimation, AnUploadInNoTimeIsRunFourTimesThenTaken) {
  uint32_t up = 0;
  uint32_t down = 0;
  EstimateBandwidth(&up, &down, 0, PairedClock({0}));
  EXPECT_EQ(up, kZeroTimeUpKbps);
  EXPECT_EQ(down, kZeroTimeDownKbps);
  EXPECT_EQ(Starts(), 4u);
  EXPECT_EQ(Uploads(), std::vector<uint32_t>(4, kWiredPayload));
}

TEST_F(BandwidthEstimation, OtherNetworksMove64KiBWhateverTheSetting) {
  CQVLSettings::GetInstance().SetUpPayloadSize(kWiredPayload * 2);
  server_.SetBandwidthTestAnswer({QvlMsg::NEG_ON, kMeteredPayloadSize, true});
  uint32_t up = 0;
  uint32_t down = 0;
  EstimateBandwidth(&up, &down, 1, PairedClock({500 * kMs}));
  EXPECT_EQ(Uploads(), std::vector<uint32_t>{kMeteredPayloadSize});
  EXPECT_EQ(down, 1024u);
  EXPECT_EQ(up, 1024u);
}

TEST_F(BandwidthEstimation, FailuresLeaveWhatWasMeasured) {
  uint32_t up = 1;
  uint32_t down = 1;
  EstimateBandwidth(&up, &down, kNetworkDisconnected);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  EXPECT_TRUE(server_.Messages().empty());

  server_.SetBandwidthTestAnswer({QvlMsg::NEG_ACK, 0, false});  // code 20 where 19 belongs
  up = down = 1;
  EstimateBandwidth(&up, &down, 0);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);

  server_.SetBandwidthTestAnswer({QvlMsg::NEG_ON, kWiredPayload, false});  // no back-connection
  EstimateBandwidth(&up, &down, 0, PairedClock({1000 * kMs}));
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 4096u);

  // A server announcing more than the test ever moves is not read.
  server_.SetBandwidthTestAnswer({QvlMsg::NEG_ON, kMaxBandwidthPayload + 1, false});
  EstimateBandwidth(&up, &down, 0);
  EXPECT_EQ(down, 0u);

  CQVLSettings::GetInstance().SetUpPayloadSize(-1);
  server_.SetBandwidthTestAnswer({});
  EstimateBandwidth(&up, &down, 0, PairedClock({1000 * kMs}));
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 4096u);
  EXPECT_TRUE(Uploads().empty());
}

// The imitation listens on 127.0.0.2 and connects back from 127.0.0.1: a back-connection
// from an address other than the server's is not served.
TEST_F(BandwidthEstimation, ABackConnectionFromAnotherAddressIsRefused) {
  ASSERT_TRUE(StartServer("127.0.0.2"));
  server_.SetBackConnectionFrom("127.0.0.1");
  uint32_t up = 1;
  uint32_t down = 1;
  EstimateBandwidth(&up, &down, 0, PairedClock({1000 * kMs}));
  EXPECT_EQ(down, 4096u);
  EXPECT_EQ(up, 0u);
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(BandwidthEstimation, NoRedirectServerSendsNothing) {
  CQVLSettings::GetInstance().SetNameUtf8(CQVLSettings::Server::kRedirect, "");
  uint32_t up = 1;
  uint32_t down = 1;
  EstimateBandwidth(&up, &down, 0);
  CQVLNetCapacity capacity;
  FetchISPInfo(0, capacity);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  EXPECT_EQ(capacity.GetISPIndex(), 0u);
  EXPECT_TRUE(server_.Messages().empty());
}

TEST_F(BandwidthEstimation, TheISPNameGivesItsIndexOncePerNetworkChange) {
  IpInfoResBody reply;
  reply.flags = IpInfoResBody::kFlagIsp | IpInfoResBody::kFlagAddresses;
  reply.isp_name = "kornet";
  reply.has_addresses = true;
  reply.ipv4 = "127.0.0.1";
  server_.SetIpInfoAnswer(reply);
  CQVLNetCapacity capacity;
  capacity.SetPublicAddresses("", "::1");
  FetchISPInfo(0, capacity);
  ASSERT_EQ(server_.Messages(QvlMsg::QVL_IP_INFO_REQ).size(), 1u);
  EXPECT_EQ(std::get<IpInfoReqBody>(server_.Messages(QvlMsg::QVL_IP_INFO_REQ)[0].message).options, 3u);
  EXPECT_EQ(capacity.GetISPIndex(), 3u);
  EXPECT_EQ(capacity.GetISPName(), "kornet");
  EXPECT_EQ(capacity.GetPublicIPv4(), "127.0.0.1");
  EXPECT_EQ(capacity.GetPublicIPv6(), "::1");  // an empty text keeps what was there

  FetchISPInfo(1, capacity);  // an index is held: nothing is asked
  EXPECT_EQ(server_.Messages(QvlMsg::QVL_IP_INFO_REQ).size(), 1u);

  capacity.ClearOnNetworkChange();
  reply.flags = IpInfoResBody::kFlagIsp;
  reply.isp_index = 7;  // the server's own index wins over the name
  server_.SetIpInfoAnswer(reply);
  FetchISPInfo(1, capacity);
  EXPECT_EQ(server_.Messages(QvlMsg::QVL_IP_INFO_REQ).size(), 2u);
  EXPECT_EQ(capacity.GetISPIndex(), 7u);

  capacity.ClearOnNetworkChange();
  reply.flags = 0;  // no ISP part: nothing kept, the next run asks again
  server_.SetIpInfoAnswer(reply);
  FetchISPInfo(0, capacity);
  EXPECT_EQ(capacity.GetISPIndex(), 0u);
}

}  // namespace
}  // namespace qvl
