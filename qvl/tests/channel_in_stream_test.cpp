// The incoming sub-stream on its own: what AddData lets through, the log lines of a
// refusal, the readiness of its quality figure and its notification queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/in_stream.h"
#include "media_test_units.h"
#include "result_codes.h"
#include "settings/text_codec.h"

namespace qvl {
namespace {

using testunits::MakeUnit;
using testunits::UnitSpec;

// Stands in for the owning channel. With 4 sub-streams and the stream under test built as number
// 1, the sequences that belong to it are 1, 5, 9, 13 and so on, those that leave 1 when divided by
// 4.
class FakeChannel : public InStreamChannel {
 public:
  int32_t SubStreamCount() override { return 4; }
  uint32_t P2PMode() override { return p2p_mode; }
  // The default limit of 1000 lets through every sequence these tests use. A test lowers
  // possible_up_to to make a jump impossible.
  bool IsPossibleSequence(int64_t sequence) override { return sequence <= possible_up_to; }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string&) override { return ipv4; }
  int32_t DownloadBandwidthKbps() override { return 3000; }
  void SendLogLine(std::u16string_view line) override { lines.push_back(WideToUTF8(line)); }

  uint32_t p2p_mode = kP2PModeMediaCrc;
  int64_t possible_up_to = 1000;
  std::vector<std::string> lines;
};

std::unique_ptr<CQVLStreamData> Unit(int64_t sequence, uint32_t attributes = 0) {
  UnitSpec spec;
  spec.sequence = sequence;
  spec.attributes = attributes;
  return MakeUnit(spec);
}

// A unit whose payload changed after its CRC was written.
std::unique_ptr<CQVLStreamData> CorruptUnit(int64_t sequence, uint32_t attributes = 0) {
  auto unit = Unit(sequence, attributes);
  // XOR with a nonzero constant cannot leave the byte as it was, so the first payload byte surely
  // differs while the CRC stored with the unit stays the old one.
  unit->buffer().data[kMediaRecordHeadLength] ^= 0x5A;
  return unit;
}

// AddData with the caller's side of the ownership rule: a refused unit stays the caller's.
uint32_t Add(CQVLInStream& stream, std::unique_ptr<CQVLStreamData> unit, bool from_server = false) {
  uint32_t rc = stream.AddData(unit.get(), from_server);
  // kResultOk also covers units that were consumed but not queued, so the pointer is given up for
  // those too. On a refusal the unique_ptr still owns the unit and frees it on return.
  if (rc == kResultOk) unit.release();
  return rc;
}

class InStreamTest : public ::testing::Test {
 protected:
  InStreamTest() : stream(&channel, 1, clock.clock()) {
    CQVLPeer parent;
    parent.ipv4 = u"127.0.0.5";
    parent.port = 4000;
    parent.channelId = 77;
    parent.peerId = 9;
    stream.SetParent(parent);
  }

  // Drains the unit queue and answers the sequences it held.
  std::vector<int64_t> Drain() {
    std::vector<int64_t> out;
    while (auto unit = stream.PopFront()) out.push_back(unit->sequence());
    return out;
  }

  // The clock and the channel must be declared before the stream, because its constructor receives
  // them. Members are destroyed in reverse order, so both also outlive it.
  wex::ManualSteadyClock clock;
  FakeChannel channel;
  CQVLInStream stream;
};

TEST_F(InStreamTest, ChecksEachUnitAfterFinalSequenceNine) {
  ASSERT_EQ(Add(stream, Unit(9)), kResultOk);
  struct Case {
    int64_t sequence;
    bool from_server;
    uint32_t result;
    int64_t final_after;
  };
  // The rows share one stream and depend on their order, each starting from the final sequence the
  // row before left. After 13 the next unit would be 17, so 21 is a gap; after 21, the jump to 33
  // skips 25 and 29.
  const Case cases[] = {
      {13, false, kResultOk, 13},      // the next one of sub-stream 1
      {14, false, kResultNoData, 13},  // sub-stream 2
      {21, true, kResultOk, 21},       // a gap the server sent: accepted
      {21, false, kResultOk, 21},      // not after the final one: consumed, not kept
      {9, false, kResultOk, 21},       // behind: consumed
      {33, false, kResultOk, 33},      // a possible gap from a peer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(Add(stream, Unit(c.sequence), c.from_server), c.result);
    EXPECT_EQ(stream.final_sequence(), c.final_after);
  }
  // The second 21 and the late 9 answered kResultOk above but are missing here, which tells
  // consumed units from kept ones.
  EXPECT_EQ(Drain(), (std::vector<int64_t>{9, 13, 21, 33}));
}

TEST_F(InStreamTest, FirstUnitIsCheckedForSubStreamAndCrc) {
  EXPECT_EQ(Add(stream, Unit(8)), kResultNoData);
  EXPECT_EQ(Add(stream, CorruptUnit(5)), kResultNoData);
  // Neither refusal moved the starting point: 8 belongs to sub-stream 0, and 5 was damaged. An
  // intact 5 is therefore still accepted as the first unit.
  EXPECT_EQ(stream.final_sequence(), 0);
  EXPECT_EQ(Add(stream, Unit(5)), kResultOk);
  EXPECT_EQ(Drain(), (std::vector<int64_t>{5}));
}

TEST_F(InStreamTest, CrcMismatchIsRefusedAndReported) {
  ASSERT_EQ(Add(stream, Unit(1)), kResultOk);
  auto bad = CorruptUnit(5);
  // Both CRC values are read before Add, which takes the unit over and destroys it when it is
  // refused.
  uint32_t field = bad->crc();
  uint32_t computed = MediaRecordCrc({bad->buffer().data, bad->buffer().length});
  EXPECT_EQ(Add(stream, std::move(bad)), kResultNoData);
  ASSERT_EQ(channel.lines.size(), 1u);
  EXPECT_EQ(channel.lines[0], "Type=C&ChID=77&NetDelay=" + std::to_string(field) +
                                  "&AVDelay=" + std::to_string(computed) + "&ConnectIP=127.0.0.5&Gap=0&Index=9&DnBw=0");
  EXPECT_EQ(stream.final_sequence(), 1);
}

TEST_F(InStreamTest, CrcCheckIsSkippedWhenNotAskedFor) {
  struct Case {
    const char* name;
    uint32_t p2p_mode;
    uint32_t attributes;
  };
  const Case cases[] = {
      {"P2P bit clear", 0, 0},
      {"unit exempt", kP2PModeMediaCrc, kMediaNoCrcCheck},
  };
  // Steps of 4 keep the units in sub-stream 1: the two rows use 1 and 5, and the unit without a
  // CRC below gets 9.
  int64_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel.p2p_mode = c.p2p_mode;
    EXPECT_EQ(Add(stream, CorruptUnit(sequence, c.attributes)), kResultOk);
    sequence += 4;
  }
  UnitSpec no_crc;
  no_crc.sequence = sequence;
  no_crc.p2p_mode = 0;  // trailer 0
  channel.p2p_mode = kP2PModeMediaCrc;
  auto unit = MakeUnit(no_crc);
  unit->buffer().data[kMediaRecordHeadLength] ^= 1;
  EXPECT_EQ(Add(stream, std::move(unit)), kResultOk);
  EXPECT_TRUE(channel.lines.empty());
}

TEST_F(InStreamTest, ImpossibleJumpFromPeerIsRefusedAndReported) {
  ASSERT_EQ(Add(stream, Unit(9)), kResultOk);
  // With the limit at 20 the jump from 9 to 41 is refused for a peer. The log line carries the
  // offered sequence 41 as NetDelay and the final sequence 9 as AVDelay. The same unit from the
  // server passes despite the limit.
  channel.possible_up_to = 20;
  EXPECT_EQ(Add(stream, Unit(41)), kResultNoData);
  ASSERT_EQ(channel.lines.size(), 1u);
  EXPECT_EQ(channel.lines[0], "Type=I&ChID=77&NetDelay=41&AVDelay=9&ConnectIP=127.0.0.5&Gap=0&Index=9&DnBw=3000");
  EXPECT_EQ(Add(stream, Unit(41), /*from_server=*/true), kResultOk);
  EXPECT_EQ(stream.final_sequence(), 41);
}

TEST_F(InStreamTest, QualityIsReadyAfterTwoSamples) {
  // The starting value -1 lets the test see that a call without a result leaves the outputs alone.
  double nominal = -1, arrival = -1;
  EXPECT_EQ(stream.GetCurQuality(&nominal, &arrival), kResultNotReady);  // nothing yet
  ASSERT_EQ(Add(stream, Unit(1)), kResultOk);
  clock.Advance(100'000'000);
  EXPECT_EQ(stream.GetCurQuality(&nominal, &arrival), kResultNotReady);
  clock.Advance(200'000'000);
  EXPECT_EQ(stream.GetCurQuality(&nominal, &arrival), kResultTooFewSamples);
  EXPECT_EQ(nominal, -1);  // untouched
  UnitSpec spec;
  // Adds sequences 5 and 9 with unit numbers 2 and 3 and times of 100 and 200 ms. The clock moves
  // after each one, so the arrivals are spread out as well.
  for (int64_t i = 0; i < 2; ++i) {
    spec.sequence = 5 + 4 * i;
    spec.number = 2 + i;
    spec.time1 = (i + 1) * 100 * testunits::kTicksPerMs;
    spec.payload = 1000;
    ASSERT_EQ(Add(stream, MakeUnit(spec)), kResultOk);
    clock.Advance(100'000'000);
  }
  EXPECT_EQ(stream.GetCurQuality(&nominal, &arrival), kResultOk);
  EXPECT_GT(nominal, 0);
}

TEST_F(InStreamTest, NotificationsQueueInOrder) {
  for (int event : {0, 3, 6, 7, -1}) stream.NotifyFromPeer(nullptr, event);
  EXPECT_TRUE(stream.HasRestorePending());
  // A wait of 0 polls the event, so the test cannot block whichever way the event stands.
  EXPECT_EQ(stream.notification_event().Wait(0), kWexWaitAcquired);
  stream.RemoveNotifications(kNotifyRestore);
  EXPECT_FALSE(stream.HasRestorePending());
  stream.Stop();
  std::vector<int> codes;
  int code;
  while (stream.TakeNotification(&code)) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<int>{kNotifyNoData, kNotifySequenceJump, kNotifyStop}));
  // Once the queue is drained the event must be unset, or a waiting thread would wake for nothing.
  // A notification that arrives after Stop does not set it again.
  EXPECT_EQ(stream.notification_event().Wait(0), kWexWaitTimedOut);

  stream.NotifyFromPeer(nullptr, 7);
  EXPECT_EQ(stream.notification_event().Wait(0), kWexWaitTimedOut);
}

TEST_F(InStreamTest, PreviousParentIsRecordedOncePerParty) {
  CQVLPeer peer;
  peer.ipv4 = u"127.0.0.6";
  peer.channelId = 77;
  peer.peerId = 10;
  stream.AddPrevParent(peer);
  stream.AddPrevParent(peer);
  // Changing the peer id alone makes another party, so the three calls leave two entries.
  peer.peerId = 11;
  stream.AddPrevParent(peer);
  EXPECT_EQ(stream.PrevParentCount(), 2u);
  EXPECT_EQ(stream.Parent().description, "9@[127.0.0.5()]:4000");
}

}  // namespace
}  // namespace qvl
