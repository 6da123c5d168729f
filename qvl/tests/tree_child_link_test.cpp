// The serving side of the tree over loopback: a real channel A plays from the server
// imitation and serves children that connect to its listener. A child gets the units of
// the sub-streams it asked for, contiguous and byte-identical to what the imitation sent;
// the engine's own parent link takes A as its parent and gets the same; sub-stream add
// and delete on the served connection change the mask without gap or
// duplicate; an audio-only child gets hollow video units and stays when the channel goes
// audio-only, while a child that wants video is let go; a child that stops reading is
// dropped while another keeps getting every unit; the channel's stop sends its reason's
// message and then QVL_SVC_STOP; a child slow to end holds neither admission nor the list
// while the children stop. The pure pieces (hollowing, the add and delete bodies) as
// tables.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../wex/tests/log_capture.h"
#include "admission/child_admission.h"
#include "channel_test_env.h"
#include "settings/net_capacity.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree/peer_childs.h"
#include "tree/peer_parent.h"
#include "tree_parents_test_channel.h"
#include "wire/broadcast_messages.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

constexpr uint64_t kChannel = 0x0000000100000321ull;
constexpr uint64_t kSession = 0x7373;
constexpr uint64_t kChildSession = 0x0000000A0000B0B0ull;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kSubStreams = 4;
constexpr auto kEventWait = 90s;

class GrantAll : public ChildRequestAnswers {
 public:
  uint32_t AnswerQuery(const CQVLPeerChild&, const QVL_MSG_HEADER&, std::span<const uint8_t>,
                       std::vector<uint8_t>& answer) override {
    return BuildMessage(QvlMsg::QVL_INFO_RES, kChannel, RawBody{}, answer);
  }
  Admission Admit(const CQVLPeerChild&, const SvcRequest&) override {
    return Admission{result.load(), {}, failure.load()};
  }
  std::atomic<uint32_t> result{kSvcServed};
  std::atomic<uint32_t> failure{kResultOk};
};

// Holds every service request in its admission until released: a child that cannot end
// before its answer is decided.
class HeldAdmission : public GrantAll {
 public:
  Admission Admit(const CQVLPeerChild& child, const SvcRequest& request) override {
    std::unique_lock hold(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
    return GrantAll::Admit(child, request);
  }
  bool WaitEntered() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kEventWait, [this] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard hold(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Sends `request` (none when empty) on a fresh connection and reads until the parent
// closes it: the codes that came back.
std::vector<uint16_t> OneRequest(uint16_t port, const std::vector<uint8_t>& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  std::vector<uint16_t> codes;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 4096> chunk{};
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    for (size_t at = 0; at + kHeaderSize <= bytes.size();) {
      const QVL_MSG_HEADER header = *DecodeHeader(std::span<const uint8_t>(bytes).subspan(at));
      codes.push_back(header.code);
      at += kHeaderSize + header.length;
    }
  }
  ::close(fd);
  return codes;
}

struct Received {
  QVL_MSG_HEADER header;
  std::vector<uint8_t> body;
  int64_t sequence() const { return ReadMediaRecordHead(body).value_or(MediaRecordHead{}).sequence; }
  bool media() const { return header.code == QvlMsg::QVL_VIDEO_DATA || header.code == QvlMsg::QVL_AUDIO_DATA; }
};

// A requester on a raw socket: asks to be served, acknowledges, then records everything
// the parent sends (unless told never to read).
class TestChild {
 public:
  // `source`: the loopback address (host order) it connects from; 0: the system's choice.
  TestChild(uint16_t port, uint32_t mask, uint64_t start, uint8_t param, bool reads = true, uint32_t source = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!reads) {
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopback);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    Send(QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{kChildSession, mask, start, 3}, param);
    Received answer;
    if (!ReadOne(answer) || answer.header.code != QvlMsg::QVL_SVC_RES) return;
    result_ = std::get<SvcResBody>(DecodeMessage(answer.header, answer.body).message.body).result;
    if (result_ != kSvcServed) return;
    Send(QvlMsg::QVL_SVC_ACK, SvcAckBody{kSvcAckOk});
    if (reads) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~TestChild() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  uint32_t result() const { return result_; }

  void Send(uint16_t code, const MessageBody& body, uint8_t param = 0) {
    std::vector<uint8_t> wire;
    ASSERT_EQ(BuildMessage(code, kChannel, body, wire, param), kResultOk);
    ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  }
  void SendChange(const SubStreamChange& change, uint8_t param = 0) {
    Send(change.code, RawBody{EncodeSubStreamChange(change)}, param);
  }

  // Waits until `done` holds for what arrived so far.
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kEventWait, [&] { return done(received_) || closed_; }) && done(received_);
  }
  // Waits until the parent has closed the connection.
  bool WaitClosed() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kEventWait, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard hold(lock_);
    return closed_;
  }
  std::vector<Received> Messages() {
    std::lock_guard hold(lock_);
    return received_;
  }

 private:
  bool ReadAll(uint8_t* into, size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadOne(Received& out) {
    std::array<uint8_t, kHeaderSize> header{};
    if (!ReadAll(header.data(), header.size())) return false;
    out.header = *DecodeHeader(header);
    if (out.header.length > kPayloadLimit) return false;
    out.body.resize(out.header.length);
    return out.body.empty() || ReadAll(out.body.data(), out.body.size());
  }
  void ReadLoop() {
    Received message;
    while (ReadOne(message)) {
      std::lock_guard hold(lock_);
      received_.push_back(std::move(message));
      changed_.notify_all();
    }
    std::lock_guard hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  int fd_ = -1;
  uint32_t result_ = 0xFFFFFFFF;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool closed_ = false;
};

std::vector<Received> MediaOf(const std::vector<Received>& messages, int stream = -1) {
  std::vector<Received> media;
  for (const Received& m : messages) {
    if (m.media() && (stream < 0 || m.sequence() % kSubStreams == stream)) media.push_back(m);
  }
  return media;
}

size_t CountOf(const std::vector<Received>& messages, int stream) { return MediaOf(messages, stream).size(); }

// Per sub-stream: each unit follows the previous one by the sub-stream count.
void ExpectContiguous(const std::vector<Received>& media, const char* what) {
  std::map<int64_t, int64_t> last;
  for (const Received& unit : media) {
    const int64_t s = unit.sequence();
    auto found = last.find(s % kSubStreams);
    if (found != last.end()) {
      EXPECT_EQ(s, found->second + kSubStreams) << what;
    }
    last[s % kSubStreams] = s;
  }
}

class ChildLink : public ::testing::Test {
 protected:
  void SetUp() override {
    CQVLNetCapacity::GetInstance();
    const uint16_t low = testsupport::FreeLoopbackPort();
    ASSERT_EQ(CWexSocket::SetPeerSvrPort(low, std::min<int>(low + 40, 65535)), 0u);
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.StartChannel(kSession, kSubStreams));

    a = env.Make();
    a->SetListenAddress(kLoopback);
    a->SetChildAnswers(&grant);
    ASSERT_EQ(a->Open(u"127.0.0.1", u"", imitation.port(), kChannel, 2, nullptr, nullptr, nullptr), kResultOk);
    port = a->OwnListeningPort().load();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (a) a->Stop(kStopInternal);
    a.reset();
    CWexSocket::ClearPeerSvrPort();
  }

  // A's newest queued sequence: children ask from there.
  int64_t Newest() {
    int64_t sequence = 0;
    a->MediaQueue().GetFinalSeq(&sequence);
    return sequence;
  }

  QvlServerImitation imitation;
  testing_channel::ChannelEnv env;
  GrantAll grant;
  std::unique_ptr<CQVLChannel> a;
  uint16_t port = 0;
};

TEST_F(ChildLink, AChildGetsItsSubStreamsContiguousAndIdenticalThenTheStopReason) {
  struct Case {
    uint32_t mask;
    std::vector<int> streams;
  };
  const Case cases[] = {{0xF, {0, 1, 2, 3}}, {0x5, {0, 2}}};
  std::vector<std::unique_ptr<TestChild>> children;
  for (const Case& c : cases) {
    children.push_back(std::make_unique<TestChild>(port, c.mask, static_cast<uint64_t>(Newest()), 0));
    ASSERT_EQ(children.back()->result(), kSvcServed);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(children[i]->WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 150; }));
    const std::vector<Received> media = MediaOf(children[i]->Messages());
    ExpectContiguous(media, "served");
    for (const Received& unit : media) {
      const int64_t s = unit.sequence();
      EXPECT_NE(cases[i].mask & (1u << (s % kSubStreams)), 0u) << s;
      EXPECT_EQ(imitation.SentRecordCrc(s), crc32(0, unit.body.data(), static_cast<uInt>(unit.body.size()))) << s;
      EXPECT_EQ(unit.header.chid, kChannel);
    }
    for (int stream : cases[i].streams) EXPECT_GT(CountOf(media, stream), 0u) << stream;
  }
  EXPECT_EQ(a->Children()->GetServingStreamCount(), 6);
  EXPECT_EQ(a->ChildrenServingStreamCount(), 6);
  // What the channel relays down the tree reaches every child whole.
  std::vector<uint8_t> notice;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_SYS_NOTIFY, kChannel, RawBody{{1, 2, 3, 4, 5}}, notice), kResultOk);
  ASSERT_NE(a->ChildRelayOf(), nullptr);
  EXPECT_EQ(a->ChildRelayOf()->BroadcastMsg(notice), kResultOk);
  for (auto& child : children) {
    ASSERT_TRUE(child->WaitFor([](const std::vector<Received>& m) {
      return std::any_of(m.begin(), m.end(), [](const Received& r) {
        return r.header.code == QvlMsg::QVL_SYS_NOTIFY && r.body == std::vector<uint8_t>{1, 2, 3, 4, 5};
      });
    }));
  }
  // The candidate side leaves children out: the same address and both ids.
  CQVLPeer record;
  record.ipv4 = u"127.0.0.1";
  record.channelId = kChannel;
  record.peerId = kChildSession;
  EXPECT_TRUE(a->IsChild(record));
  record.peerId = kChildSession + 1;
  EXPECT_FALSE(a->IsChild(record));

  a->Stop(kStopBroadcastStopped);
  for (auto& child : children) {
    ASSERT_TRUE(child->WaitFor([](const std::vector<Received>& m) {
      return !m.empty() && m.back().header.code == QvlMsg::QVL_SVC_STOP;
    }));
    const std::vector<Received> messages = child->Messages();
    const Received& reason = messages[messages.size() - 2];
    EXPECT_EQ(reason.header.code, QvlMsg::QVL_BROADCAST_STOP_EX);
    EXPECT_EQ(reason.body, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
}

// A child of one sub-stream in four: the units of the other three never wake its serving
// thread, each of its own units does once.
TEST_F(ChildLink, AChildIsWokenOnlyByUnitsItAskedFor) {
  TestChild child(port, 0x1, static_cast<uint64_t>(Newest()), 0);
  ASSERT_EQ(child.result(), kSvcServed);
  ASSERT_TRUE(child.WaitFor([](const std::vector<Received>& m) { return !MediaOf(m).empty(); }));
  // The first fill is queued by now: what comes after the newest unit is fanned out.
  const int64_t filled_to = Newest();
  const uint64_t fill_wake_ups = a->Children()->DataWakeUps();
  ASSERT_TRUE(child.WaitFor([filled_to](const std::vector<Received>& m) {
    return MediaOf(m).back().sequence() >= filled_to + 160;
  }));
  const uint64_t wake_ups = a->Children()->DataWakeUps() - fill_wake_ups;
  // Whatever was queued by then has a sequence up to the newest: wait until it arrived.
  const int64_t newest = Newest();
  ASSERT_TRUE(child.WaitFor([newest](const std::vector<Received>& m) {
    return MediaOf(m).back().sequence() > newest - kSubStreams;
  }));
  const std::vector<Received> media = MediaOf(child.Messages());
  EXPECT_EQ(CountOf(media, 0), media.size());
  const auto fanned = static_cast<uint64_t>(
      std::count_if(media.begin(), media.end(), [filled_to](const Received& r) { return r.sequence() > filled_to; }));
  // One of slack: a unit fanned out just before the channel's own queue showed it.
  EXPECT_LE(wake_ups, fanned + 1);
  EXPECT_GE(fanned, 40u);
}

TEST_F(ChildLink, TheEnginesParentLinkTakesAAsItsParent) {
  // Child B as the engine's requester: a parent link feeding four in-streams.
  testing_parents::ParentsChannel b(imitation.port(), CQVLSysParam::GetInstance(), kChannel, kChildSession);
  b.p2p_mode = kP2PModeMediaCrc;
  b.established = false;
  b.video_gap = 0;
  CQVLPeer parent;
  parent.ipv4 = u"127.0.0.1";
  parent.port = port;
  parent.channelId = kChannel;
  parent.peerId = kSession;
  auto link = std::make_unique<CQVLPeerParent>(parent, &b);
  for (auto& in_stream : b.in_streams) ASSERT_EQ(link->AttachSubStream(in_stream.get()), kResultOk);
  const int64_t start = Newest() - 40;
  link->reqSeq = static_cast<uint64_t>(start);
  ASSERT_EQ(link->Start(link->reqSeq), kResultOk);

  std::vector<int64_t> last(kSubStreams, 0);
  size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (taken < 200 && std::chrono::steady_clock::now() < deadline) {
    for (auto& in_stream : b.in_streams) {
      while (auto unit = in_stream->PopFront()) {
        int64_t& previous = last[static_cast<size_t>(in_stream->index())];
        if (previous == 0) {
          EXPECT_GE(unit->sequence(), start);
        } else {
          EXPECT_EQ(unit->sequence(), previous + kSubStreams) << "sub-stream " << in_stream->index();
        }
        previous = unit->sequence();
        EXPECT_EQ(imitation.SentRecordCrc(unit->sequence()),
                  crc32(0, unit->buffer().data, static_cast<uInt>(unit->buffer().length)));
        ++taken;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(taken, 200u);
  EXPECT_EQ(b.dropped, 0);
  EXPECT_EQ(a->Children()->GetServingStreamCount(), kSubStreams);

  // B's stop reaches A, which lets the child go.
  link->Stop(0);
  link->Join();
  const auto gone = std::chrono::steady_clock::now() + kEventWait;
  while (a->Children()->GetServingStreamCount() > 0 && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(a->Children()->GetServingStreamCount(), 0);
}

TEST_F(ChildLink, AddAndDeleteChangeTheMaskWithoutGapOrDuplicate) {
  TestChild child(port, 0x1, static_cast<uint64_t>(Newest()), 0);
  ASSERT_EQ(child.result(), kSvcServed);
  ASSERT_TRUE(child.WaitFor([](const std::vector<Received>& m) { return CountOf(m, 0) >= 20; }));
  const int64_t from = MediaOf(child.Messages(), 0).back().sequence() + 1;
  child.SendChange({QvlMsg::QVL_SVC_ADD_EX, kChildSession, 0x2, static_cast<uint64_t>(from)});
  ASSERT_TRUE(child.WaitFor([](const std::vector<Received>& m) { return CountOf(m, 1) >= 40; }));
  // Sub-stream 1 starts right at the asked sequence.
  EXPECT_EQ(MediaOf(child.Messages(), 1).front().sequence(), from);

  child.SendChange({QvlMsg::QVL_SVC_DEL_EX, kChildSession, 0x1, 0});
  const size_t ones = CountOf(child.Messages(), 1);
  ASSERT_TRUE(child.WaitFor([&](const std::vector<Received>& m) { return CountOf(m, 1) >= ones + 80; }));
  const std::vector<Received> media = MediaOf(child.Messages());
  ExpectContiguous(media, "add and delete");
  // Once the delete is through, sub-stream 0 stays away: nothing of it among the last units.
  const std::vector<Received> tail(media.end() - 40, media.end());
  EXPECT_EQ(CountOf(tail, 0), 0u);
  EXPECT_EQ(a->Children()->GetServingStreamCount(), 1);
}

// A child moves this node's upload estimate only by the sub-streams it really adds or
// drops: deletes of every bit refund nothing it was not charged, adds of every bit charge
// only the channel's own sub-streams, and its end refunds what is left.
TEST_F(ChildLink, RepeatedDeletesAndAddsMoveTheUploadByNoMoreThanTheChildsSubStreams) {
  // A channel of known quality, so that each sub-stream has a load.
  a->Stop(kStopInternal);
  QVL_CHANNEL_INFO description{};
  description.fps = 25;
  description.qV = 800;
  description.qA = 64;
  ASSERT_TRUE(imitation.SetSessionAnswer(kSession, "127.0.0.1", kSubStreams, description));
  a = env.Make();
  a->SetListenAddress(kLoopback);
  a->SetChildAnswers(&grant);
  ASSERT_EQ(a->Open(u"127.0.0.1", u"", imitation.port(), kChannel, 2, nullptr, nullptr, nullptr), kResultOk);
  port = a->OwnListeningPort().load();
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  const uint32_t saved = capacity.GetUpBandwidth();
  constexpr uint32_t kUp = 50000;
  capacity.AdjustUpBandwidth([](uint32_t) { return kUp; });
  const uint32_t need = PerStreamNeedKbps(a->VideoQuality(), a->AudioQuality(), env.settings.GetBwFactor(), kSubStreams);
  ASSERT_GT(need, 0u);
  ASSERT_LT(need * kSubStreams, kUp);
  const auto within_own_streams = [&](uint32_t up) { return up <= kUp && up + need * kSubStreams >= kUp; };
  const auto upload_becomes = [&](uint32_t up) {
    return testsupport::WaitUntil([&] { return capacity.GetUpBandwidth() == up; }, kEventWait);
  };
  const auto serving = [&](int streams) {
    return testsupport::WaitUntil([&] { return a->Children()->GetServingStreamCount() == streams; }, kEventWait);
  };
  {
    TestChild child(port, 0x3, static_cast<uint64_t>(Newest()), 0);
    ASSERT_EQ(child.result(), kSvcServed);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return capacity.GetUpBandwidth() == kUp - 2 * need; }, kEventWait))
        << capacity.GetUpBandwidth();
    for (int i = 0; i < 1000; ++i) child.SendChange({QvlMsg::QVL_SVC_DEL_EX, kChildSession, 0xFFFFFFFF, 0});
    // Mask 0x4 (one sub-stream) is reached only after every delete was handled.
    child.SendChange({QvlMsg::QVL_SVC_ADD_EX, kChildSession, 0x4, static_cast<uint64_t>(Newest())});
    ASSERT_TRUE(serving(1));
    // The serving count changes a moment before the estimate does.
    EXPECT_TRUE(upload_becomes(kUp - need)) << capacity.GetUpBandwidth();
    EXPECT_TRUE(within_own_streams(capacity.GetUpBandwidth())) << capacity.GetUpBandwidth();

    for (int i = 0; i < 1000; ++i) {
      child.SendChange({QvlMsg::QVL_SVC_ADD_EX, kChildSession, 0xFFFFFFFF, static_cast<uint64_t>(Newest())});
    }
    child.SendChange({QvlMsg::QVL_SVC_DEL_EX, kChildSession, 0x9, 0});  // 0xF to 0x6
    ASSERT_TRUE(serving(2));
    EXPECT_TRUE(upload_becomes(kUp - 2 * need)) << capacity.GetUpBandwidth();
    EXPECT_TRUE(within_own_streams(capacity.GetUpBandwidth())) << capacity.GetUpBandwidth();
  }
  // The child's end gives back exactly what it still held.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return a->Children()->ChildCount() == 0; }, kEventWait));
  EXPECT_TRUE(upload_becomes(kUp)) << capacity.GetUpBandwidth();
  capacity.AdjustUpBandwidth([saved](uint32_t) { return saved; });
}

TEST_F(ChildLink, AnAudioOnlyChildGetsHollowVideoUnitsAndStaysWhenTheChannelGoesAudioOnly) {
  TestChild child(port, 0xF, static_cast<uint64_t>(Newest()), kSvcParamAudioOnly);
  ASSERT_EQ(child.result(), kSvcServed);
  ASSERT_TRUE(child.WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 140; }));
  const std::vector<Received> media = MediaOf(child.Messages());
  ExpectContiguous(media, "audio only");
  size_t video = 0;
  for (const Received& unit : media) {
    const auto head = ReadMediaRecordHead(unit.body);
    ASSERT_TRUE(head.has_value());
    if (unit.header.code == QvlMsg::QVL_VIDEO_DATA) {
      ++video;
      EXPECT_EQ(unit.body.size(), kMediaRecordOverhead);
      EXPECT_EQ(head->payload_length, 0u);
      EXPECT_EQ(std::vector<uint8_t>(unit.body.end() - 4, unit.body.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
    } else {
      EXPECT_EQ(imitation.SentRecordCrc(head->sequence), crc32(0, unit.body.data(), static_cast<uInt>(unit.body.size())));
    }
  }
  EXPECT_GT(video, 0u);

  // A turning audio-only keeps this child and lets one that wants video go.
  TestChild full(port, 0xF, static_cast<uint64_t>(Newest()), 0);
  ASSERT_EQ(full.result(), kSvcServed);
  ASSERT_TRUE(full.WaitFor([](const std::vector<Received>& m) { return !MediaOf(m).empty(); }));
  EXPECT_TRUE(a->SetViewerAttr(0x8000));
  ASSERT_TRUE(full.WaitFor([](const std::vector<Received>& m) {
    return !m.empty() && m.back().header.code == QvlMsg::QVL_SVC_STOP;
  }));
  const size_t before = MediaOf(child.Messages()).size();
  ASSERT_TRUE(child.WaitFor([&](const std::vector<Received>& m) { return MediaOf(m).size() >= before + 20; }));
  for (const Received& m : child.Messages()) EXPECT_NE(m.header.code, QvlMsg::QVL_SVC_STOP);
}

// The children stop while one child's request is still being decided, so that child ends
// only when its admission answers. Meanwhile the questions admission asks of the list (a
// peer already a child? children at an address?) and the list itself answer.
TEST_F(ChildLink, AChildSlowToEndHoldsNeitherAdmissionNorTheListWhileTheChildrenStop) {
  HeldAdmission held;
  a->SetChildAnswers(&held);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<uint8_t> request;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_SVC_REQ_EX, kChannel, SvcReqExBody{kChildSession, 0xF, 0, 3}, request), kResultOk);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(held.WaitEntered());

  CQVLPeerChilds* list = a->Children();
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    a->StopChildren(kStopInternal);
    stop_returned = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return list->IsAlreadyStopped(); }, kEventWait));
  // The stop now waits for the held child to end.
  CQVLPeer someone;
  someone.ipv4 = u"127.0.0.1";
  someone.port = port;
  auto answered = std::async(std::launch::async, [&] {
    return a->Children() == list && !a->IsChild(someone) && a->Relay().ChildrenAt("127.0.0.1") == 0 &&
           a->ChildrenServingStreamCount() == 0;
  });
  const bool in_time = answered.wait_for(30s) == std::future_status::ready;
  const bool while_stopping = !stop_returned.load();
  held.Release();
  stopper.join();
  ::close(fd);
  a->SetChildAnswers(&grant);
  ASSERT_TRUE(in_time) << "the list's questions waited for the stop";
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(while_stopping);
  EXPECT_EQ(list->PendingCount(), 0u);
  EXPECT_EQ(list->ChildCount(), 0u);
}

TEST_F(ChildLink, AChildThatStopsReadingIsDroppedAndStallsNoOne) {
  TestChild silent(port, 0xF, 0, 0, /*reads=*/false);  // from the oldest unit: much to send
  ASSERT_EQ(silent.result(), kSvcServed);
  TestChild reader(port, 0xF, static_cast<uint64_t>(Newest()), 0);
  ASSERT_EQ(reader.result(), kSvcServed);
  ASSERT_TRUE(reader.WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 50; }));
  // The silent child goes; the reader keeps getting every unit meanwhile and after.
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (a->Children()->ChildCount() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a->Children()->ChildCount(), 1u);
  const size_t seen = MediaOf(reader.Messages()).size();
  ASSERT_TRUE(reader.WaitFor([&](const std::vector<Received>& m) { return MediaOf(m).size() >= seen + 70; }));
  ExpectContiguous(MediaOf(reader.Messages()), "reader");
}

// Without answers of the test's own, the channel's admission decides: no upload to spare
// refuses for bandwidth (4), enough upload serves; the queries get their answers.
// Requests from one address answered side by side, all granted, leave that address two
// child places; another address is served beside them.
TEST_F(ChildLink, OneAddressHoldsAtMostTwoChildPlaces) {
  std::vector<std::unique_ptr<TestChild>> same;
  for (int i = 0; i < 4; ++i) {
    same.push_back(std::make_unique<TestChild>(port, 0xF, static_cast<uint64_t>(Newest()), 0, true, kLoopback));
    ASSERT_EQ(same.back()->result(), kSvcServed);
  }
  TestChild other(port, 0xF, static_cast<uint64_t>(Newest()), 0, true, kLoopback + 1);
  ASSERT_EQ(other.result(), kSvcServed);
  ASSERT_TRUE(other.WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 20; }));
  // Which of them keep their places follows the order their requests were handled in,
  // not the order they connected in.
  const auto closed_count = [&] {
    size_t closed = 0;
    for (const auto& child : same) closed += child->closed() ? 1 : 0;
    return closed;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closed_count() == same.size() - kMaxChildrenPerAddress; },
                                     kEventWait))
      << closed_count();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return a->Children()->ChildrenAt("127.0.0.1") == kMaxChildrenPerAddress; },
                                     kEventWait));
  for (size_t i = 0; i < same.size(); ++i) {
    if (same[i]->closed()) continue;
    EXPECT_TRUE(same[i]->WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 20; })) << i;
  }
  EXPECT_EQ(closed_count(), same.size() - kMaxChildrenPerAddress);
  EXPECT_EQ(a->Children()->ChildrenAt("127.0.0.2"), 1u);
}

TEST_F(ChildLink, TheChannelsOwnAdmissionDecidesByUploadAndAnswersQueries) {
  a->SetChildAnswers(nullptr);
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  const uint32_t before = capacity.GetUpBandwidth();
  capacity.AdjustUpBandwidth([](uint32_t) { return 0u; });
  TestChild refused(port, 0xF, static_cast<uint64_t>(Newest()), 0);
  EXPECT_EQ(refused.result(), kSvcNoBandwidth);

  // Enough upload; a child is taken once the channel's own reception shows it can relay.
  capacity.AdjustUpBandwidth([](uint32_t) { return 100000u; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return a->Relay().IsBWAvailable(); }, kEventWait))
      << JudgeRelayBandwidth(a->CollectRelayFigures()).reason;
  TestChild served(port, 0xF, static_cast<uint64_t>(Newest()), 0);
  ASSERT_EQ(served.result(), kSvcServed) << JudgeRelayBandwidth(a->CollectRelayFigures()).reason;
  ASSERT_TRUE(served.WaitFor([](const std::vector<Received>& m) { return MediaOf(m).size() >= 20; }));
  ExpectContiguous(MediaOf(served.Messages()), "admitted");

  auto message = [](uint16_t code, const MessageBody& body) {
    std::vector<uint8_t> wire;
    BuildMessage(code, kChannel, body, wire);
    return wire;
  };
  EXPECT_EQ(OneRequest(port, message(QvlMsg::QVL_INFO_REQ, RawBody{std::vector<uint8_t>(4, 0)})),
            std::vector<uint16_t>{QvlMsg::QVL_INFO_RES});
  EXPECT_EQ(OneRequest(port, message(QvlMsg::QVL_MONITOR_REQ, RawBody{{0, 0, 0, 2, 0, 0, 0, 0}})),
            std::vector<uint16_t>{QvlMsg::QVL_MONITOR_RES});
  capacity.AdjustUpBandwidth([before](uint32_t) { return before; });
}

TEST_F(ChildLink, AOneRequestConnectionGetsItsAnswerOrNothingAndIsCollected) {
  auto message = [](uint16_t code, const MessageBody& body) {
    std::vector<uint8_t> wire;
    BuildMessage(code, kChannel, body, wire);
    return wire;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t admission;
    std::vector<uint16_t> answer;
    uint32_t failure = kResultOk;
  };
  const Case cases[] = {
      {"probe", message(QvlMsg::QVL_INFO_REQ, RawBody{std::vector<uint8_t>(12, 0)}), kSvcServed, {QvlMsg::QVL_INFO_RES}},
      {"refused service", message(QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{kChildSession, 0xF, 0, 3}), kSvcRefused,
       {QvlMsg::QVL_SVC_RES}},
      {"no mask", message(QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{kChildSession, 0, 0, 3}), kSvcServed, {QvlMsg::QVL_SVC_RES}},
      // Nothing decided (an empty media queue, a stopped channel): no answer at all.
      {"empty queue", message(QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{kChildSession, 0xF, 0, 3}), kSvcRefused, {},
       0xE0000304},
      {"stopped", message(QvlMsg::QVL_SVC_REQ, SvcReqBody{0xB0B0, 0xF, 0, 3}), kSvcRefused, {}, kResultAlreadyStopped},
      {"unexpected code", message(QvlMsg::QVL_LIST_REQ_EX, RawBody{std::vector<uint8_t>(64, 0)}), kSvcServed, {}},
      {"other channel", [] {
         std::vector<uint8_t> wire;
         BuildMessage(QvlMsg::QVL_INFO_REQ, kChannel + 1, RawBody{std::vector<uint8_t>(12, 0)}, wire);
         return wire;
       }(), kSvcServed, {}},
      {"silence", {}, kSvcServed, {}},
  };
  for (const Case& c : cases) {
    grant.result = c.admission;
    grant.failure = c.failure;
    EXPECT_EQ(OneRequest(port, c.request), c.answer) << c.name;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (a->Children()->PendingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(a->Children()->PendingCount(), 0u);
  EXPECT_EQ(a->Children()->ChildCount(), 0u);
}

// Idle connections from many addresses, more than there are pending places, keep no
// request out: each new connection takes the place of the oldest idle one, and a probe
// sent at once is answered.
TEST_F(ChildLink, IdleConnectionsFromManyAddressesKeepNoRequestOut) {
  std::vector<int> idle;
  for (uint32_t i = 0; i < static_cast<uint32_t>(kListenerPendingTotal) + 36; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F010001 + i);  // 127.1.0.1 and on
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    idle.push_back(fd);
  }
  std::vector<uint8_t> probe;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_INFO_REQ, kChannel, RawBody{std::vector<uint8_t>(12, 0)}, probe), kResultOk);
  EXPECT_EQ(OneRequest(port, probe), std::vector<uint16_t>{QvlMsg::QVL_INFO_RES});
  for (int fd : idle) ::close(fd);
}

TEST(ChildBounds, AChildPastItsMessageBoundIsStoppedNotGrown) {
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  CQVLPeerChild child(channel.get(), nullptr, AcceptedPeer{pair[0], "127.0.0.2", 4000, {}});
  const std::vector<uint8_t> message(64 * 1024, 0x11);
  size_t pushed = 0;
  while (!child.IsAlreadyStopped() && pushed < 200) {
    child.PushMsg(message);
    ++pushed;
  }
  EXPECT_TRUE(child.IsAlreadyStopped());
  EXPECT_EQ(child.stop_reason(), kChildStopFailure);
  EXPECT_EQ(pushed * message.size(), kChildMessageQueueByteLimit + message.size());
}

// The child's own stop is read and logged and stops it once; a stop from a child already
// stopped is answered "already stopped", and a short one stops nothing.
TEST(ChildBounds, AViewerStopIsReadLoggedAndTakenOnce) {
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  CQVLPeerChild child(channel.get(), nullptr, AcceptedPeer{pair[0], "127.0.0.2", 4000, {}});
  auto body = [](const MessageBody& stop) { return EncodeBody(stop); };

  EXPECT_EQ(child.ProcessViewerStop(QvlMsg::QVL_VIEWER_STOP_EX, std::vector<uint8_t>(11, 0)), kResultInvalidLength);
  EXPECT_FALSE(child.IsAlreadyStopped());
  {
    wextest::LogCapture log(kWexLogInfo);
    EXPECT_EQ(child.ProcessViewerStop(QvlMsg::QVL_VIEWER_STOP_EX, body(ViewerStopExBody{kChildSession, 2})), kResultOk);
    EXPECT_TRUE(log.Contains("sid=42949718192,reason=0x00000002")) << log.Text();
  }
  EXPECT_TRUE(child.IsAlreadyStopped());
  EXPECT_EQ(child.stop_reason(), kChildStopAsked);
  EXPECT_EQ(child.ProcessViewerStop(QvlMsg::QVL_VIEWER_STOP, body(ViewerStopBody{0xB0B0, 1})), kResultAlreadyStopped);
  EXPECT_EQ(child.stop_reason(), kChildStopAsked);
}

TEST(ChildWire, SubStreamChangesReadTheirLayouts) {
  struct Case {
    uint16_t code;
    std::vector<uint8_t> body;
    uint32_t result;
    SubStreamChange expected;
  };
  const Case cases[] = {
      {QvlMsg::QVL_SVC_ADD, {0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 1, 0}, kResultOk, {QvlMsg::QVL_SVC_ADD, 7, 2, 256}},
      {QvlMsg::QVL_SVC_ADD_EX,
       {0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 9},
       kResultOk,
       {QvlMsg::QVL_SVC_ADD_EX, 0x100000007ull, 4, 9}},
      {QvlMsg::QVL_SVC_DEL, {0, 0, 0, 7, 0, 0, 0, 1}, kResultOk, {QvlMsg::QVL_SVC_DEL, 7, 1, 0}},
      {QvlMsg::QVL_SVC_DEL_EX, {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8}, kResultOk, {QvlMsg::QVL_SVC_DEL_EX, 7, 8, 0}},
      {QvlMsg::QVL_SVC_ADD_EX, {0, 0, 0, 7}, kResultInvalidLength, {}},
      {QvlMsg::QVL_SVC_REQ, {}, kResultUnexpectedMessage, {}},
  };
  for (const Case& c : cases) {
    SubStreamChange read;
    EXPECT_EQ(ParseSubStreamChange(c.code, c.body, read), c.result) << c.code;
    if (c.result != kResultOk) continue;
    EXPECT_EQ(read, c.expected) << c.code;
    EXPECT_EQ(EncodeSubStreamChange(read), c.body) << c.code;
  }
}

TEST(ChildWire, AHollowUnitKeepsItsHeadWithAnEmptyPayload) {
  MediaRecordHead head{41, 20, kMediaKeyFrame, 1000, 1001, 640, 360, 0, 0, 0};
  std::vector<uint8_t> payload(300, 0xAB);
  CQVLStreamData unit(kMediaVideo, static_cast<uint32_t>(payload.size() + kMediaRecordOverhead));
  WriteMediaRecord(head, payload, true, {unit.buffer().data, unit.buffer().length});
  HollowUnit(unit);
  ASSERT_EQ(unit.buffer().length, kMediaRecordOverhead);
  std::span<const uint8_t> record(unit.buffer().data, unit.buffer().length);
  const auto hollow = ReadMediaRecordHead(record);
  ASSERT_TRUE(hollow.has_value());
  EXPECT_EQ(hollow->sequence, 41);
  EXPECT_EQ(hollow->number, 20);
  EXPECT_EQ(hollow->attributes, kMediaKeyFrame);
  EXPECT_EQ(hollow->payload_length, 0u);
  EXPECT_EQ(std::vector<uint8_t>(record.end() - 4, record.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qvl
