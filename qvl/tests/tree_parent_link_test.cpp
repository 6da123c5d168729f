// The parent link against the server imitation over loopback, with a test channel that
// owns four real in-streams: units arrive contiguous per sub-stream and byte-identical to
// what the imitation sent; a parent that lies (wrong length, negative sequence, bad CRC)
// or falls silent is dropped, its in-streams are told to restore and the parent hears the
// stop with reason 5; the monitor's server-connected rule and the stop reasons as tables.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media_test_units.h"
#include "settings/text_codec.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "testing/qvl/scripted_peer.h"
#include "tree/peer_parent.h"
#include "tree_parents_test_channel.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::ParentFault;
using testsupport::qvl::QvlServerImitation;

using testing_parents::kChannel;
using testing_parents::kSession;
using testing_parents::kSubStreams;
using testing_parents::ParentsChannel;
using testing_parents::WaitUntil;

// The channel as a starting viewer's link reads it: CRC-checked media, no parent set.
std::unique_ptr<ParentsChannel> StartingChannel(const QvlServerImitation& server) {
  // The server's port goes into the channel, whose `server` record the tests then hand to the link
  // as its parent, so the imitation must be started before this is called.
  auto channel = std::make_unique<ParentsChannel>(server.port());
  // Goes with `with_crc` on the imitation's media: both ends have to agree that records carry a
  // CRC, or the bad CRC case would have nothing to check.
  channel->p2p_mode = kP2PModeMediaCrc;
  channel->starting = true;
  channel->established = false;
  channel->video_gap = 0;
  return channel;
}

// A zlib CRC-32, started at 0, over the whole buffer of the unit. Compared with the imitation's
// CRC for the same sequence, it stands in for a byte-by-byte comparison without keeping the sent
// records.
uint32_t Crc(const CQVLStreamData& unit) {
  return static_cast<uint32_t>(crc32(0, unit.buffer().data, unit.buffer().length));
}

// Holds one imitation and one channel for each test. Links are locals of the test bodies and point
// into the channel and its in-streams, so they are destroyed before these members. Keep it that
// way: a link must not outlive its channel.
class ParentLinkTest : public ::testing::Test {
 protected:
  // Media options go in before Start, and the channel is built last because it takes the port the
  // imitation listens on.
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.Start());
    channel = StartingChannel(imitation);
  }

  // A link to `parent` carrying every sub-stream, asked from a little behind the live edge.
  std::unique_ptr<CQVLPeerParent> StartLink(const CQVLPeer& parent) {
    // In-streams are attached before Start because the request's stream mask is built from them:
    // four attached give 0xF. The checks here are EXPECT, as gtest's ASSERT needs a function
    // returning void; a caller that depends on a served link has to check its state.
    auto link = std::make_unique<CQVLPeerParent>(parent, channel.get());
    for (auto& in_stream : channel->in_streams) EXPECT_EQ(link->AttachSubStream(in_stream.get()), kResultOk);
    // At 70 sequences a second, 100 back is about 1.4 s of history, or 25 units for each
    // sub-stream. The value is kept in the fixture because DrainAndCheck and the request check
    // compare against it.
    start = imitation.Media()->last_sequence() - 100;
    link->reqSeq = static_cast<uint64_t>(start);
    EXPECT_EQ(link->Start(link->reqSeq), kResultOk);
    return link;
  }

  // Takes what each in-stream holds: every unit continues its sub-stream and is the
  // record the imitation sent under its sequence.
  void DrainAndCheck(std::vector<int64_t>& last_per_stream, size_t& taken) {
    // A unit belongs to the sub-stream given by its sequence modulo 4, so neighbours within one
    // sub-stream are 4 apart. With a start of 1000, sub-stream 1 begins at 1001 and goes on with
    // 1005 and 1009.
    for (auto& in_stream : channel->in_streams) {
      while (auto unit = in_stream->PopFront()) {
        int64_t& last = last_per_stream[static_cast<size_t>(in_stream->index())];
        // Zero marks a sub-stream that has delivered nothing yet, which works because sequences
        // count from 1. The caller keeps the vector between calls, so continuity is also checked
        // across separate drains.
        if (last == 0) {
          EXPECT_GE(unit->sequence(), start);
          EXPECT_EQ(unit->sequence() % kSubStreams, in_stream->index());
        } else {
          EXPECT_EQ(unit->sequence(), last + kSubStreams) << "sub-stream " << in_stream->index();
        }
        // Moves on even when the expectation above failed, so one gap is reported once and not
        // again for each later unit.
        last = unit->sequence();
        // The lookup is by sequence, so an intact record delivered under the wrong number fails
        // too.
        EXPECT_EQ(imitation.SentRecordCrc(unit->sequence()), Crc(*unit)) << unit->sequence();
        ++taken;
      }
    }
  }

  QvlServerImitation imitation;
  std::unique_ptr<ParentsChannel> channel;
  int64_t start = 0;
};

TEST_F(ParentLinkTest, ServerParentFeedsEverySubStreamContiguousAndIntact) {
  auto link = StartLink(channel->server);
  // No wait is needed: Start goes through request, answer and acknowledgement before it returns.
  ASSERT_EQ(link->state(), CQVLPeerParent::kServing);

  std::vector<int64_t> last(kSubStreams, 0);
  size_t taken = 0;
  // The drain runs inside the polled condition, on the test's own thread. Only about 100 of the
  // 200 units existed when the start was chosen, so the rest must arrive live. The second
  // condition keeps three busy sub-streams from hiding a fourth that delivers nothing.
  ASSERT_TRUE(WaitUntil([&] {
    DrainAndCheck(last, taken);
    return taken >= 200 && std::all_of(last.begin(), last.end(), [](int64_t s) { return s != 0; });
  }));
  for (auto& in_stream : channel->in_streams) EXPECT_EQ(in_stream->Parent().port, imitation.port());

  link->Stop(0);
  link->Join();
  // The imitation reads the connection in its own time, so the stop may be recorded a little after
  // Join returns.
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 10s));
  auto stop = std::get<ViewerStopExBody>(imitation.Messages(QvlMsg::QVL_VIEWER_STOP_EX).front().message);
  EXPECT_EQ(stop.session_id, kSession);
  EXPECT_EQ(stop.reason, 0u);
  EXPECT_EQ(channel->dropped, 0);

  auto request = imitation.Messages(QvlMsg::QVL_SVC_REQ_EX).front();
  EXPECT_EQ(request.header.chid, kChannel);
  // Mask 0xF has bits 0 to 3 set, one for each attached in-stream, and the start sequence is the
  // one given to Start.
  EXPECT_EQ(std::get<SvcReqExBody>(request.message), (SvcReqExBody{kSession, 0xF, static_cast<uint64_t>(start), 1}));
  EXPECT_EQ(std::get<SvcAckBody>(imitation.Messages(QvlMsg::QVL_SVC_ACK).front().message).ack_code, kSvcAckOk);
  // A plain stop is no failure: no restore notice.
  int code = 0;
  for (auto& in_stream : channel->in_streams) EXPECT_FALSE(in_stream->TakeNotification(&code));
}

TEST_F(ParentLinkTest, LyingOrStoppingParentIsDroppedBeforeAnyBadByteArrives) {
  struct Case {
    const char* name;
    ParentFault::Kind fault;
    bool counted;  // a failure of the parent, not its own stop
  };
  const Case cases[] = {
      {"wrong length", ParentFault::Kind::kWrongLength, true},
      {"negative sequence", ParentFault::Kind::kNegativeSequence, true},
      {"bad CRC", ParentFault::Kind::kBadCrc, true},
      {"service stop", ParentFault::Kind::kServiceStop, false},
  };
  // Each case gets its own imitation, channel and link. The link of the previous pass is gone by
  // the time the channel is replaced, which matters because it holds a plain pointer to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvlServerImitation parent;
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    parent.SetMediaOptions(media);
    // The parent serves 40 good units before the fault, which is the number the end of the loop
    // expects to find.
    parent.SetParentFault({c.fault, 40});
    ASSERT_TRUE(parent.Start());
    channel = StartingChannel(parent);
    auto link = std::make_unique<CQVLPeerParent>(channel->server, channel.get());
    for (auto& in_stream : channel->in_streams) link->AttachSubStream(in_stream.get());
    link->reqSeq = static_cast<uint64_t>(parent.Media()->last_sequence() - 100);
    ASSERT_EQ(link->Start(link->reqSeq), kResultOk);

    // The test does not call Stop, so the link has to end by itself. After Join its state, the
    // drop count and the in-stream queues no longer change and can be read.
    ASSERT_TRUE(parent.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
    link->Join();
    EXPECT_EQ(link->state(), CQVLPeerParent::kDead);
    EXPECT_EQ(std::get<ViewerStopExBody>(parent.Messages(QvlMsg::QVL_VIEWER_STOP_EX).front().message).reason, 5u);
    // A service stop ends the link with the same reason 5 and the same restore notices, but it
    // leaves the drop count at 0 and the receive result at 0.
    EXPECT_EQ(channel->dropped, c.counted ? 1 : 0);
    EXPECT_EQ(link->receive_result() != 0, c.counted);
    size_t taken = 0;
    for (auto& in_stream : channel->in_streams) {
      int code = 0;
      EXPECT_TRUE(in_stream->TakeNotification(&code));
      EXPECT_EQ(code, kNotifyRestore);
      // Units queued before the drop stay in the in-streams. Finding exactly 40 shows both that
      // the faulty one was held back and that no good one was lost with the link.
      while (auto unit = in_stream->PopFront()) {
        EXPECT_EQ(parent.SentRecordCrc(unit->sequence()), Crc(*unit)) << unit->sequence();
        ++taken;
      }
    }
    EXPECT_EQ(taken, 40u);
    EXPECT_EQ(link->GetStreamMask(), 0u);
  }
}

TEST_F(ParentLinkTest, SilentPeerParentTimesOut) {
  imitation.SetParentFault({ParentFault::Kind::kSilent, 10});
  CQVLPeer peer(channel->server);
  peer.peerId = 42;  // a viewer peer: the monitor leaves its receive time-out alone
  peer.port = imitation.port();
  // With the channel's own server recorded at another port, the link takes this address for a peer
  // parent. The peer record was copied earlier and keeps the real port.
  channel->server.port = 1;
  auto link = StartLink(peer);
  ASSERT_TRUE(WaitUntil([&] { return channel->dropped.load() == 1; }));
  // A socket code shows that the receive itself ran out of time; a malformed record would leave a
  // protocol result such as kResultInvalidLength.
  EXPECT_EQ(CWexSocket::IsSocketCode(channel->drop_result), true) << std::hex << channel->drop_result;
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 10s));
  EXPECT_EQ(std::get<ViewerStopExBody>(imitation.Messages(QvlMsg::QVL_VIEWER_STOP_EX).front().message).reason, 5u);
}

TEST_F(ParentLinkTest, AudioOnlyViewerFedFullVideoDropsTheParent) {
  // Set before the link starts, since the flag travels in the header of the service request. The
  // imitation sends full video all the same, and the link refuses it by its length.
  channel->audio_only = true;
  auto link = StartLink(channel->server);
  ASSERT_TRUE(WaitUntil([&] { return channel->dropped.load() == 1; }));
  EXPECT_EQ(channel->drop_result, kResultInvalidLength);
  EXPECT_EQ(imitation.Messages(QvlMsg::QVL_SVC_REQ_EX).front().header.param & kSvcParamAudioOnly, kSvcParamAudioOnly);
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 10s));
}

TEST_F(ParentLinkTest, RestoreStartOfAnEstablishedSubStreamDiscardsTheConnection) {
  // StartingChannel leaves this false. With it true, the sub-stream being restored needs no new
  // parent, so Start answers the service with a discard acknowledgement, returns that same code
  // and clears `restoreStream`.
  channel->established = true;
  CQVLPeerParent link(channel->server, channel.get());
  link.AttachSubStream(channel->in_streams[1].get());
  link.restoreStream = channel->in_streams[1].get();
  EXPECT_EQ(link.Start(0), kSvcAckDiscard);
  EXPECT_EQ(link.ack_code(), -1);
  EXPECT_EQ(link.state(), CQVLPeerParent::kDead);
  EXPECT_EQ(link.restoreStream, nullptr);
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 10s));
  EXPECT_EQ(std::get<SvcAckBody>(imitation.Messages(QvlMsg::QVL_SVC_ACK).front().message).ack_code, kSvcAckDiscard);
}

TEST_F(ParentLinkTest, LittleQueuedCutsAPeerParentsTimeouts) {
  struct Case {
    const char* name;
    bool peer;
    uint64_t open_tick;
    int64_t video_gap;
    int32_t receive_timeout_ms;
  };
  // The gap is in units of 100 ns, so 40'000'000 is 4 s. The short time-out needs all three: a
  // peer parent, an open channel and little queued. The limit lies above 4 s and at or below 5 s;
  // a gap of 0 on a channel not yet open does not count as little.
  const Case cases[] = {
      {"peer, 4 s queued", true, 1, 40'000'000, 250},
      {"peer, 5 s queued", true, 1, 50'000'000, 3000},
      {"peer, not yet open", true, 0, 0, 3000},
      {"server, 4 s queued", false, 1, 40'000'000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel->open_tick = c.open_tick;
    channel->video_gap = c.video_gap;
    CQVLPeer record(channel->server);
    // Set explicitly because an earlier peer case leaves the channel's server port at 1, and the
    // record was just copied from it.
    record.port = imitation.port();
    if (c.peer) record.peerId = 42;
    channel->server.port = c.peer ? 1 : imitation.port();  // a peer is not the own server
    CQVLPeerParent link(record, channel.get());
    link.AttachSubStream(channel->in_streams[0].get());
    link.reqSeq = static_cast<uint64_t>(imitation.Media()->last_sequence());
    ASSERT_EQ(link.Start(link.reqSeq), kResultOk);
    EXPECT_EQ(link.receive_timeout_ms(), c.receive_timeout_ms);
    link.Stop(0);
    link.Join();
  }
}

TEST_F(ParentLinkTest, StartFailuresLeaveTheLinkDead) {
  CQVLPeer nobody(channel->server);
  nobody.port = 1;  // nothing listens there
  CQVLPeerParent link(nobody, channel.get());
  EXPECT_EQ(link.AttachSubStream(channel->in_streams[0].get()), kResultOk);
  // A failed Start also detaches what was attached, so the mask falls back to 0 and the in-stream
  // is free for another parent.
  EXPECT_NE(link.Start(0), kResultOk);
  EXPECT_EQ(link.state(), CQVLPeerParent::kDead);
  EXPECT_EQ(link.GetStreamMask(), 0u);
  EXPECT_EQ(link.AttachSubStream(channel->in_streams[0].get()), kResultParentUnavailable);
  // The link is already dead here, yet the result is the argument error: null is checked before
  // the link's state.
  EXPECT_EQ(link.AttachSubStream(nullptr), kResultInvalidArgument);
}

TEST_F(ParentLinkTest, AnswersOtherThanServiceEndTheStart) {
  struct Case {
    const char* name;
    uint16_t code;
    uint64_t chid;
    MessageBody body;
    uint32_t last_error;  // what the channel's alert handling left
    uint32_t expected;
  };
  // Only a served answer with the right channel and full length lets Start go on. A redirection
  // counts as no bandwidth. An alert ends with the error the channel holds afterwards, or with
  // kResultInvalidLength when it holds none. The wrong channel is refused although its body says
  // served, and two bytes are too short for a service result.
  const Case cases[] = {
      {"an unexpected code", QvlMsg::QVL_VIEWER_STOP, kChannel, ViewerStopBody{1, 2}, 0, kResultUnexpectedMessage},
      {"refused", QvlMsg::QVL_SVC_RES, kChannel, SvcResBody{kSvcRefused}, 0, kSvcRefused},
      {"no bandwidth", QvlMsg::QVL_SVC_RES, kChannel, SvcResBody{kSvcNoBandwidth}, 0, kSvcNoBandwidth},
      {"a redirection", QvlMsg::QVL_REDIRECT_INFO_EX, kChannel, RedirectInfoExBody{}, 0, kSvcNoBandwidth},
      {"an alert with an error", QvlMsg::ALERT, kChannel, AlertBody{0xE0000101}, 0xE0000101, 0xE0000101},
      {"an alert leaving none", QvlMsg::ALERT, kChannel, AlertBody{0xE0000101}, 0, kResultInvalidLength},
      {"another channel", QvlMsg::QVL_SVC_RES, 0x55, SvcResBody{kSvcServed}, 0, kResultInvalidHeader},
      {"a short answer", QvlMsg::QVL_SVC_RES, kChannel, RawBody{{0, 0}}, 0, kResultInvalidLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::qvl::ScriptedPeer peer;
    ASSERT_TRUE(peer.Start("127.0.0.1"));
    std::vector<uint8_t> answer;
    ASSERT_EQ(BuildMessage(c.code, c.chid, c.body, answer), kResultOk);
    peer.SetRawAnswer(QvlMsg::QVL_SVC_REQ_EX, answer);
    channel->last_error = c.last_error;
    CQVLPeer record(channel->server);
    record.port = peer.port();
    record.peerId = 42;
    CQVLPeerParent link(record, channel.get());
    link.AttachSubStream(channel->in_streams[2].get());
    EXPECT_EQ(link.Start(0), c.expected);
    EXPECT_EQ(link.state(), CQVLPeerParent::kDead);
    EXPECT_EQ(link.GetStreamMask(), 0u);
    // A link that was not served sends no acknowledgement and does not repeat its request. The
    // mask 0x4 is bit 2, for the one attached in-stream.
    EXPECT_TRUE(peer.Messages(QvlMsg::QVL_SVC_ACK).empty());
    ASSERT_EQ(peer.Messages(QvlMsg::QVL_SVC_REQ_EX).size(), 1u);
    EXPECT_EQ(std::get<SvcReqExBody>(peer.Messages(QvlMsg::QVL_SVC_REQ_EX).front().message).stream_mask, 0x4u);
  }
}

TEST_F(ParentLinkTest, UnitOfAnUnattachedSubStreamIsFreed) {
  CQVLPeerParent link(channel->server, channel.get());
  link.AttachSubStream(channel->in_streams[0].get());
  EXPECT_EQ(link.GetStreamMask(), 0x1u);
  testunits::UnitSpec spec;
  spec.sequence = 5;  // sub-stream 1
  // PushData takes ownership of the released unit whether or not an in-stream wants it. Sequence 5
  // belongs to sub-stream 1, which is not attached; the result is still kResultOk, so such a unit
  // is no error. Sequence 8 belongs to sub-stream 0 and is queued.
  EXPECT_EQ(link.PushData(testunits::MakeUnit(spec).release()), kResultOk);
  EXPECT_EQ(channel->in_streams[0]->PopFront(), nullptr);
  spec.sequence = 8;
  EXPECT_EQ(link.PushData(testunits::MakeUnit(spec).release()), kResultOk);
  auto unit = channel->in_streams[0]->PopFront();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->sequence(), 8);
}

TEST(ServerImitationMedia, OneSequenceAcrossTypesWithKeyFramesAndHistory) {
  testsupport::qvl::MediaSource source;
  // About 20 s of history at 70 sequences a second; the oldest go as new ones come.
  const std::vector<testsupport::qvl::MediaSource::Unit> units = source.UnitsFrom(0, 700);
  ASSERT_EQ(units.size(), 700u);
  const int64_t first = units.front().sequence;
  ASSERT_GE(first, 1);
  // Twenty seconds at 70 a second are 1400 sequences; the bound leaves ten of them as slack.
  ASSERT_GE(source.last_sequence() - first, 1390);
  int64_t expected = first;
  // Indexed by type, 1 for video and 2 for audio, with slot 0 unused. Sequences run across both
  // types, while numbers and times are followed for each type alone. A number of 0 means no unit
  // of that type has been seen, and a time of -1 lets a first time of 0 pass.
  int64_t numbers[3] = {0, 0, 0};
  int64_t last_time[3] = {-1, -1, -1};
  int counts[3] = {0, 0, 0};
  for (const auto& unit : units) {
    auto head = ReadMediaRecordHead(*unit.record);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->sequence, expected++);
    int type = unit.code == QvlMsg::QVL_VIDEO_DATA ? 1 : 2;
    if (numbers[type] != 0) {
      EXPECT_EQ(head->number, numbers[type] + 1);
    }
    numbers[type] = head->number;
    EXPECT_GT(head->time1, last_time[type]);
    last_time[type] = head->time1;
    ++counts[type];
    EXPECT_EQ(head->attributes & kMediaSideUnitMask, 0u);
    // A key frame at every GOP start (30 frames), numbers counted from 1.
    if (type == 1) {
      // Key frames therefore carry the numbers 1, 31, 61 and so on, wherever in a GOP the history
      // begins.
      EXPECT_EQ((head->attributes & kMediaKeyFrame) != 0, (head->number - 1) % 30 == 0);
    }
  }
  // 30 fps and 40 audio packets a second.
  EXPECT_NEAR(counts[1], 300, 1);
  // 700 units at 70 a second cover 10 s, hence 300 and 400. The window can begin anywhere between
  // two units, so each count may be off by one.
  EXPECT_NEAR(counts[2], 400, 1);
  // New units come at real time.
  int64_t last = source.last_sequence();
  EXPECT_TRUE(source.WaitFor(last + 5, 10s));
}

// A short history at the start, a longer one kept: a restoring viewer that asks from
// further back than the start's history still finds its units.
TEST(ServerImitationMedia, KeepsMoreThanTheStartsHistoryWhenAsked) {
  for (const auto kept : {std::chrono::seconds(0), std::chrono::seconds(3)}) {
    SCOPED_TRACE(kept.count());
    testsupport::qvl::MediaSourceOptions options;
    options.history = std::chrono::seconds(1);
    options.kept = kept;
    testsupport::qvl::MediaSource source(options);
    const int64_t first = source.first_sequence();
    // 70 sequences a second: another second and a half.
    ASSERT_TRUE(source.WaitFor(source.last_sequence() + 105, 10s));
    // With nothing extra kept, the history stays at 1 s, about 70 units, and 105 new ones push out
    // as many old ones. With 3 s kept there is room for 210; 70 plus 105 make 175, so the first
    // unit is still there.
    if (kept.count() == 0) {
      EXPECT_GE(source.first_sequence(), first + 105);
    } else {
      EXPECT_EQ(source.first_sequence(), first);
    }
  }
}

TEST(ServerImitationMedia, PeerNotificationIsAnsweredWithThePeerInformation) {
  QvlServerImitation imitation;
  ASSERT_TRUE(imitation.Start());
  CWexSocket socket;
  ASSERT_EQ(socket.ConnectHost("127.0.0.1", imitation.port()), 0u);
  BodyWriter notice;
  notice.U64(kSession);
  notice.U32(0x80);
  // The count equals the four bytes of text that follow.
  notice.U32(4);
  notice.Bytes(std::string_view("A=1;"));
  std::vector<uint8_t> wire;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_PEER_NOTIFY_EX, kChannel, RawBody{notice.Take()}, wire), kResultOk);
  ASSERT_EQ(socket.SendData(wire.data(), static_cast<int>(wire.size())), 0u);
  // Sized for the header and the whole 84-byte body, so a single receive takes the complete
  // answer. The address text starts 4 bytes into the body and is read up to its terminating zero.
  std::array<uint8_t, kHeaderSize + 84> answer{};
  ASSERT_EQ(socket.RecvData(answer.data(), static_cast<int>(answer.size())), 0u);
  auto header = DecodeHeader(answer);
  EXPECT_EQ(header->code, QvlMsg::QVL_PEER_INFO);
  EXPECT_EQ(header->length, 84u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kHeaderSize + 4)), "127.0.0.1");
  close(socket.m_socket);
}

TEST(ParentLinkRules, ServerConnectedNotice) {
  struct Case {
    const char* name;
    ServerNoticeInput input;
    bool due;
  };
  // Cooling 30 s; P2P-mode bit 3 halves it, bit 4 allows the push when children take all.
  const Case cases[] = {
      {"before the cooling time", {29'999, 30, 0x00, 0, 4, false, 7, 8, 2}, false},
      {"at the cooling time", {30'000, 30, 0x00, 0, 4, false, 7, 8, 2}, true},
      {"halved", {15'000, 30, 0x08, 0, 4, false, 7, 8, 2}, true},
      {"children take all, no bit 4", {30'000, 30, 0x00, 4, 4, true, 7, 8, 2}, false},
      {"children take all, ids apart", {30'000, 30, 0x10, 4, 4, true, 7, 8, 2}, true},
      {"children take all, ids together", {30'000, 30, 0x10, 4, 4, true, 7, 9, 2}, false},
      {"children take all, other link has some", {30'000, 30, 0x00, 4, 4, false, 7, 9, 2}, true},
      {"modulus 0", {30'000, 30, 0x10, 4, 4, true, 7, 8, 0}, false},
  };
  // The cooling limit is inclusive: 30 s are due at 30'000 ms, and at 15'000 when halved. Ids are
  // compared by remainder: modulo 2, 7 and 8 differ, so the notice is due, while 7 and 9 agree and
  // it is not. A modulus of 0 gives no notice. With the flag false, neither the mode bit nor the
  // ids matter.
  for (const Case& c : cases) EXPECT_EQ(ServerNoticeDue(c.input), c.due) << c.name;
  // A quarter of the argument, rounded down, but at least 1: 3 gives 1, 8 gives 2 and 32 gives 8.
  EXPECT_EQ(ServerNoticeCount(1), 1);
  EXPECT_EQ(ServerNoticeCount(3), 1);
  EXPECT_EQ(ServerNoticeCount(4), 1);
  EXPECT_EQ(ServerNoticeCount(8), 2);
  EXPECT_EQ(ServerNoticeCount(32), 8);
}

TEST(ParentLinkRules, ViewerStopReasons) {
  // Stop code 3 becomes the reason 5 that the dropped parents above receive, and the plain Stop(0)
  // stays 0. A code without a reason of its own, such as 4, is sent as 0 too.
  const std::pair<int, uint32_t> cases[] = {{3, 5}, {7, 1}, {15, 1}, {16, 2}, {0, 0}, {4, 0}};
  for (const auto& [stop, sent] : cases) EXPECT_EQ(ViewerStopReason(stop), sent) << stop;
}

}  // namespace
}  // namespace qvl
