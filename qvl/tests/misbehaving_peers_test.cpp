// Misbehaving peers against a real viewer (the engine in this process, read through the
// exports): the server imitation's peer list names one peer that probes well, serves a
// little and then misbehaves. The viewer drops it, goes on from the server, and every unit
// the host reads is the source's unit, in order, with no running number skipped. A peer
// that floods the viewer's listener with connections gets a few pending places and no
// more: the viewer's own parent keeps serving it and a genuine prober is still answered.
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <thread>

#include "channel/channel.h"
#include "channel/in_stream.h"
#include "media_test_units.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "testing/process.h"
#include "testing/qvl/misbehaving_peer.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/info_messages.h"
#include "wire/media_record.h"
#include "wire/message_dispatch.h"
#include "wire/peer_list.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::ConnectionFlooder;
using testsupport::qvl::Misbehaviour;
using testsupport::qvl::MisbehavingPeer;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000321ull;
constexpr uint64_t kSession = 0x6363;
constexpr uint64_t kPeerId = 0x5151;
constexpr char kPeerAddress[] = "127.0.0.5";
constexpr int64_t kSequencesAfterDrop = 700;  // ten seconds of the source's media

// The record the host's unit came from, rebuilt as a source writes it.
uint32_t RecordCrc(const QVL_MEDIA_DATA_EX& unit) {
  MediaRecordHead head{unit.sequence, unit.number, unit.attributes, unit.time1, unit.time2,
                       unit.width,    unit.height, unit.extra1,     unit.extra2, unit.length};
  std::vector<uint8_t> record(unit.length + kMediaRecordOverhead);
  WriteMediaRecord(head, {unit.data, unit.length}, true, record);
  return static_cast<uint32_t>(crc32(0, record.data(), static_cast<uInt>(record.size())));
}

// The viewer as its host sees it: acquired through the exports, read unit by unit, each
// unit compared with the source's record of its sequence.
class ViewerUnderTest {
 public:
  explicit ViewerUnderTest(QvlServerImitation& imitation, const MisbehavingPeer* peer = nullptr)
      : imitation_(imitation), peer_(peer) {
    const std::u16string server = UTF8ToWide(imitation.address());
    handle_ = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2, nullptr, nullptr,
                                    &error_, nullptr);
  }
  ~ViewerUnderTest() {
    if (handle_ != nullptr) QVL_ReleaseChannel(handle_);
  }

  bool acquired() const { return handle_ != nullptr && error_ == 0; }
  uint32_t error() const { return error_; }
  CQVLChannel* channel() const {
    return dynamic_cast<CQVLChannel*>(static_cast<QVL_CHANNEL_CELL*>(handle_)->target);
  }
  int64_t last_sequence() const { return last_sequence_; }
  size_t read() const { return read_; }

  // Reads until `done` holds (checked between units) or the time is up; false on the
  // time or on a unit that is not the source's.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QVL_MEDIA_DATA_EX unit{};
      const uint32_t result = QVL_GetMediaDataEx(handle_, 3, &unit);
      if (result == kResultQueueEmpty) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      EXPECT_EQ(result, 0u);
      if (result != 0) return false;
      const bool intact = Check(unit);
      QVL_FreeMediaDataEx(&unit);
      if (!intact) return false;
    }
    return true;
  }

 private:
  bool Check(const QVL_MEDIA_DATA_EX& unit) {
    EXPECT_GT(unit.sequence, last_sequence_);
    auto found = last_number_.find(unit.type);
    if (found != last_number_.end()) {
      EXPECT_EQ(unit.number, found->second + 1) << "type " << unit.type << " at sequence " << unit.sequence;
    }
    last_number_[unit.type] = unit.number;
    last_sequence_ = unit.sequence;
    ++read_;
    // Both parents send the source's records: whoever sent this sequence sent these bytes.
    std::optional<uint32_t> expected = imitation_.SentRecordCrc(unit.sequence);
    if (!expected && peer_ != nullptr) expected = peer_->SentRecordCrc(unit.sequence);
    if (!expected) {
      ADD_FAILURE() << "no parent sent sequence " << unit.sequence << " as the host read it";
      return false;
    }
    EXPECT_EQ(RecordCrc(unit), *expected) << "a unit that is not the source's at sequence " << unit.sequence;
    return RecordCrc(unit) == *expected && !::testing::Test::HasFailure();
  }

  QvlServerImitation& imitation_;
  const MisbehavingPeer* const peer_;
  QVL_CHANNEL_HANDLE handle_ = nullptr;
  uint32_t error_ = 0xFFFFFFFF;
  int64_t last_sequence_ = 0;
  size_t read_ = 0;
  std::map<uint32_t, int64_t> last_number_;
};

// Records carry a CRC-32 and the viewer checks it (P2P-mode bit 6), for this test only.
class WithMediaCrc {
 public:
  WithMediaCrc() : saved_(CQVLSettings::GetInstance().GetP2PMode()) {
    CQVLSettings::GetInstance().SetP2PMode(saved_ | kP2PModeMediaCrc);
  }
  ~WithMediaCrc() { CQVLSettings::GetInstance().SetP2PMode(saved_); }

 private:
  const uint32_t saved_;
};

class MisbehavingParent : public ::testing::TestWithParam<Misbehaviour> {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.StartChannel(kSession));
    testsupport::qvl::MisbehavingPeerOptions options;
    options.kind = GetParam();
    peer = std::make_unique<MisbehavingPeer>(imitation.Media(), options);
    ASSERT_TRUE(peer->Start(kPeerAddress));
    ListResExBody list;
    QVL_PEER_ENTRY_EX entry;
    entry.ipv4 = kPeerAddress;
    entry.port = peer->port();
    entry.id = kPeerId;
    list.entries.push_back(entry);
    imitation.SetPeerList(list);
  }

  WithMediaCrc crc;
  QvlServerImitation imitation;
  std::unique_ptr<MisbehavingPeer> peer;
};

TEST_P(MisbehavingParent, IsDroppedAndTheViewerGoesOnFromTheServerWithOnlyTheSourcesBytes) {
  ViewerUnderTest viewer(imitation, peer.get());
  ASSERT_TRUE(viewer.acquired()) << std::hex << viewer.error();

  // The viewer takes the peer as a parent, the peer misbehaves and the viewer ends it.
  ASSERT_TRUE(viewer.ReadUntil([&] { return peer->services() >= 1; }, 120s)) << "never chose the peer";
  ASSERT_TRUE(viewer.ReadUntil([&] { return peer->dropped() >= 1; }, 120s)) << "never dropped the peer";
  EXPECT_GE(peer->misbehaved(), 1u);

  // Ten seconds of the source's media past the live edge of the drop, from the server.
  const int64_t target = imitation.Media()->last_sequence() + kSequencesAfterDrop;
  ASSERT_TRUE(viewer.ReadUntil([&] { return viewer.last_sequence() > target; }, 120s));
  EXPECT_GT(imitation.sent_records(), 0u) << "the server took over";
  for (auto delay : peer->drop_delays()) RecordProperty("drop_ms", std::to_string(delay.count()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MisbehavingParent,
                         ::testing::Values(Misbehaviour::kSlow, Misbehaviour::kSilent, Misbehaviour::kBadCrc,
                                           Misbehaviour::kWrongLength, Misbehaviour::kImpossibleSequence,
                                           Misbehaviour::kLyingPayload, Misbehaviour::kLyingWithoutCrc,
                                           Misbehaviour::kLyingExempt),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) {
                           std::string name = testsupport::qvl::MisbehaviourName(info.param);
                           std::erase(name, '-');
                           return name;
                         });

std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program a swarm run starts, as a well-behaved parent: it takes the server's media
// as a viewer would and relays it, and a viewer reads the server's bytes through it.
TEST(MisbehavingPeerProgram, RelaysTheServersMediaToAViewer) {
  WithMediaCrc crc;
  QvlServerImitation imitation;
  testsupport::qvl::MediaSourceOptions media;
  media.with_crc = true;
  imitation.SetMediaOptions(media);
  // The program fills its own history from the server's before it listens, and the viewer
  // starts behind what it claims: the server keeps a minute, so what it asks for is held.
  media.history = std::chrono::seconds(60);
  imitation.SetMediaOptions(media);
  ASSERT_TRUE(imitation.StartChannel(kSession));
  testsupport::TempDir dir("qvl-misbehaving");
  const auto output = dir.path() / "peer.out";
  const unsigned short port = testsupport::FreeLoopbackPort();
  auto program = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "qvl_misbehaving_peer").string(), "good", "127.0.0.6", imitation.address(),
       std::to_string(imitation.port()), std::to_string(kChannel), "port=" + std::to_string(port)},
      {}, output, dir.path());
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Slurp(output).find("ready ") != std::string::npos; }, 60s))
      << Slurp(output);
  ListResExBody list;
  QVL_PEER_ENTRY_EX entry;
  entry.ipv4 = "127.0.0.6";
  entry.port = port;
  entry.id = kPeerId;
  list.entries.push_back(entry);
  imitation.SetPeerList(list);

  {
    ViewerUnderTest viewer(imitation);
    ASSERT_TRUE(viewer.acquired()) << std::hex << viewer.error();
    const int64_t target = imitation.Media()->last_sequence() + kSequencesAfterDrop;
    ASSERT_TRUE(viewer.ReadUntil([&] { return viewer.last_sequence() > target; }, 120s));
  }
  program->Kill(SIGTERM);
  ASSERT_EQ(program->Wait(60s), 0) << Slurp(output);
  const std::string text = Slurp(output);
  auto value = [&](const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
  };
  EXPECT_GE(value("services"), 1) << text;
  EXPECT_EQ(value("misbehaved"), 0) << text;
  EXPECT_EQ(value("dropped"), 0) << text;
}

// The in-stream's side of the lying kinds: once its units have carried a CRC that held,
// a peer's unit without one, or marked exempt, is checked and refused; the server's word
// and a source that writes no CRC at all are taken as before.
class CrcChannel : public InStreamChannel {
 public:
  int32_t SubStreamCount() override { return 4; }
  uint32_t P2PMode() override { return kP2PModeMediaCrc; }
  bool IsPossibleSequence(int64_t) override { return true; }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string&) override { return ipv4; }
  int32_t DownloadBandwidthKbps() override { return 0; }
  void SendLogLine(std::u16string_view) override {}
};

std::unique_ptr<CQVLStreamData> LyingUnit(int64_t sequence, bool with_crc, uint32_t attributes) {
  testunits::UnitSpec spec;
  spec.sequence = sequence;
  spec.attributes = attributes;
  spec.p2p_mode = with_crc ? kP2PModeMediaCrc : 0;
  auto unit = testunits::MakeUnit(spec);
  unit->buffer().data[kMediaRecordHeadLength] ^= 0xFF;
  return unit;
}

TEST(LyingPeerUnit, IsRefusedOnceTheSubStreamHasCarriedCrcs) {
  struct Case {
    const char* name;
    bool crc_seen;
    bool from_server;
    bool with_crc;
    uint32_t attributes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"peer, CRC cleared", true, false, false, 0, kResultNoData},
      {"peer, marked exempt", true, false, true, kMediaNoCrcCheck, kResultNoData},
      {"server, CRC cleared", true, true, false, 0, kResultOk},
      {"peer, no CRC seen yet", false, false, false, 0, kResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrcChannel channel;
    CQVLInStream stream(&channel, 1);
    if (c.crc_seen) {
      testunits::UnitSpec good;
      good.sequence = 1;
      auto unit = testunits::MakeUnit(good);
      ASSERT_EQ(stream.AddData(unit.get(), false), kResultOk);
      unit.release();
    }
    auto lying = LyingUnit(5, c.with_crc, c.attributes);
    const uint32_t result = stream.AddData(lying.get(), c.from_server);
    if (result == kResultOk) lying.release();
    EXPECT_EQ(result, c.expected);
  }
}

// A genuine probe of the viewer's listener from `from`: whether an answer came.
bool ProbeAnswered(const char* from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<uint8_t> request;
  BuildMessage(QvlMsg::QVL_INFO_REQ, kChannel, InfoReqBody{}, request);
  bool answered = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    uint8_t head[kHeaderSize];
    if (recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head)) {
      answered = DecodeHeader(head)->code == QvlMsg::QVL_INFO_RES;
    }
  }
  close(fd);
  return answered;
}

TEST(ConnectionFlood, GetsAFewPendingPlacesWhileTheViewerKeepsPlayingAndAnswering) {
  WithMediaCrc crc;
  QvlServerImitation imitation;
  testsupport::qvl::MediaSourceOptions media;
  media.with_crc = true;
  imitation.SetMediaOptions(media);
  ASSERT_TRUE(imitation.StartChannel(kSession));
  ViewerUnderTest viewer(imitation);
  ASSERT_TRUE(viewer.acquired()) << std::hex << viewer.error();
  ASSERT_TRUE(viewer.ReadUntil([&] { return viewer.read() > 70; }, 120s));
  const uint16_t port = viewer.channel()->OwnListeningPort().load();
  ASSERT_NE(port, 0);

  testsupport::qvl::ConnectionFloodOptions options;
  options.source_address = "127.0.0.9";
  options.concurrent = 24;
  options.total = 96;
  ConnectionFlooder flooder(options);
  ASSERT_TRUE(flooder.Start("127.0.0.1", port));
  // Past the first round of the flood, a prober elsewhere is still answered...
  ASSERT_TRUE(viewer.ReadUntil([&] { return flooder.opened() >= options.concurrent; }, 60s));
  EXPECT_TRUE(ProbeAnswered("127.0.0.10", port));
  // ...and every flooding connection is closed: at once over the cap, the others when
  // their first message does not come or does not parse.
  ASSERT_TRUE(viewer.ReadUntil([&] { return flooder.closed_by_target() >= options.total; }, 120s));
  EXPECT_EQ(flooder.answered(), 0u);
  // The viewer's parent kept serving it all along; ten seconds more.
  const int64_t target = viewer.last_sequence() + kSequencesAfterDrop;
  EXPECT_TRUE(viewer.ReadUntil([&] { return viewer.last_sequence() > target; }, 120s));
  EXPECT_TRUE(ProbeAnswered("127.0.0.10", port));
}

}  // namespace
}  // namespace qvl
