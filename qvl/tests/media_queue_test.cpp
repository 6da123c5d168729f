// The media queue on its own: units from a hand-moved media clock, no threads.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "channel/media_queue.h"
#include "media_test_units.h"

namespace qvl {
namespace {

using testunits::MediaFeed;
using testunits::UnitSpec;

constexpr int64_t kSecond = 10'000'000;

// Reads one unit and answers its sequence, or -code when there was none.
int64_t Take(CQVLMediaQueue& queue, uint32_t type) {
  QVL_MEDIA_DATA_EX out{};
  uint32_t rc = queue.GetData(type, &out);
  int64_t sequence = rc == 0 ? out.sequence : -static_cast<int64_t>(rc);
  QVL_FreeMediaDataEx(&out);
  return sequence;
}

int64_t FirstSeq(CQVLMediaQueue& queue) {
  int64_t sequence = -1;
  queue.GetFirstSeq(&sequence);
  return sequence;
}

int64_t FinalSeq(CQVLMediaQueue& queue) {
  int64_t sequence = -1;
  queue.GetFinalSeq(&sequence);
  return sequence;
}

// One video unit per second, a key frame every `gop` units.
void AddSeconds(CQVLMediaQueue& queue, MediaFeed& feed, int count, int gop = 1) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(queue.AddData(feed.Video((feed.next_sequence() - 1) % gop == 0)), 0u);
    feed.Advance(1000);
  }
}

TEST(MediaQueue, TimeLimitFloorsAndCeiling) {
  struct Case {
    uint32_t op_mode;
    int32_t initial;  // the limit at construction
    int32_t asked;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 60, 10, 60},     {kOpModeRelay, 30, 10, 30},   {kOpModeNoFloors, 60, 10, 10},
      {kOpModeRelay | kOpModeNoFloors, 30, 10, 10},       {0, 60, 5000, 1800},
      {0, 60, 120, 120},   {kOpModeRelay, 30, 45, 45},   {kOpModeNoFloors, 60, 1801, 1800},
  };
  for (const Case& c : cases) {
    CQVLMediaQueue queue(c.op_mode);
    EXPECT_EQ(queue.time_limit(), c.initial) << c.op_mode;
    queue.SetTimeLimit(c.asked);
    EXPECT_EQ(queue.time_limit(), c.expected) << c.op_mode << " asked " << c.asked;
  }
}

TEST(MediaQueue, ByteLimitFloorsAndCeiling) {
  struct Case {
    uint32_t op_mode;
    int64_t asked;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 1, kMediaByteLimitFloor},
      {kOpModeRelay, 1, kMediaByteLimitRelayFloor},
      {kOpModeNoFloors, 1000, 1000},
      {0, int64_t{1} << 40, kMediaByteLimitCeiling},
      {0, 100 << 20, 100 << 20},
      {kOpModeNoFloors, -5, 0},
  };
  for (const Case& c : cases) {
    CQVLMediaQueue queue(c.op_mode);
    EXPECT_EQ(queue.byte_limit(), kMediaByteLimitDefault);
    queue.SetDataLimit(c.asked);
    EXPECT_EQ(queue.byte_limit(), c.expected) << c.op_mode << " asked " << c.asked;
  }
}

TEST(MediaQueue, AppendTrimsOneUnitOnceTheVideoSpanReachesTheTimeLimit) {
  // Units one second apart from time 0: after n appends the queue has spanned n - 1 s.
  struct Case {
    int appended;
    int64_t first;
  };
  const Case cases[] = {{60, 1}, {61, 1}, {62, 2}, {70, 10}, {200, 140}};
  for (const Case& c : cases) {
    CQVLMediaQueue queue;
    MediaFeed feed;
    AddSeconds(queue, feed, c.appended);
    EXPECT_EQ(FirstSeq(queue), c.first) << c.appended;
    EXPECT_EQ(FinalSeq(queue), c.appended);
    EXPECT_LE(queue.GetQueueTimeGap(kMediaVideo), 60 * kSecond);
  }
}

TEST(MediaQueue, AppendTrimsByBytesAndCountsPayloadsOnly) {
  CQVLMediaQueue queue(kOpModeNoFloors);
  queue.SetDataLimit(1000);
  MediaFeed feed(100);
  struct Step {
    int appended;  // in all so far
    int64_t first;
    int64_t bytes;
  };
  const Step steps[] = {{10, 1, 1000}, {11, 2, 1000}, {15, 6, 1000}};
  int done = 0;
  for (const Step& s : steps) {
    for (; done < s.appended; ++done) {
      ASSERT_EQ(queue.AddData(feed.Video(true)), 0u);
      feed.Advance(40);
    }
    EXPECT_EQ(FirstSeq(queue), s.first) << s.appended;
    EXPECT_EQ(queue.byte_count(), s.bytes) << s.appended;
  }
  // A lower byte limit removes from the front at once.
  queue.SetDataLimit(450);
  EXPECT_EQ(queue.byte_count(), 400);
  EXPECT_EQ(FirstSeq(queue), 12);
}

TEST(MediaQueue, AudioOnlyQueueIsNeverTrimmedByTimeButStaysWithinItsBytes) {
  CQVLMediaQueue queue(kOpModeNoFloors);
  MediaFeed feed(100);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(queue.AddData(feed.Audio()), 0u);
    feed.Advance(1000);
  }
  EXPECT_EQ(FirstSeq(queue), 1);  // 200 s of audio under a 60 s limit
  queue.SetDataLimit(5000);
  EXPECT_EQ(queue.byte_count(), 5000);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(queue.AddData(feed.Audio()), 0u);
  EXPECT_EQ(queue.byte_count(), 5000);
  EXPECT_EQ(FinalSeq(queue), 210);
}

TEST(MediaQueue, LowerTimeLimitCutsThePastAndPutsTheReadersOnAKeyFrame) {
  CQVLMediaQueue queue;
  queue.SetTimeLimit(120);
  MediaFeed feed;
  AddSeconds(queue, feed, 100, 10);  // times 0..99 s, key frames at 0, 10, 20, ...
  ASSERT_EQ(FirstSeq(queue), 1);

  queue.SetTimeLimit(60);
  // span 99 s, excess 39 s: units go until the oldest lies at least 38 s after the old first.
  EXPECT_EQ(queue.time_limit(), 60);
  EXPECT_EQ(FirstSeq(queue), 39);
  // The readers were not started, so the time base moved them 40 s past the old first
  // unit, back to the key frame at 40 s.
  EXPECT_EQ(Take(queue, kMediaVideo), 41);
  EXPECT_EQ(Take(queue, kMediaVideo), 42);

  // A further lowering below the floor is held at the floor.
  queue.SetTimeLimit(10);
  EXPECT_EQ(queue.time_limit(), 60);
  EXPECT_EQ(FirstSeq(queue), 39);
}

TEST(MediaQueue, ClearPastDropsWhatEveryReaderHasPassed) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  for (int i = 0; i < 10; ++i) {
    queue.AddData(i % 2 == 0 ? feed.Video(i == 0) : feed.Audio());  // odd sequences video
    feed.Advance(20);
  }
  queue.ClearPast();  // no reader has started
  EXPECT_EQ(FirstSeq(queue), 1);

  EXPECT_EQ(Take(queue, kMediaVideo), 1);
  EXPECT_EQ(Take(queue, kMediaVideo), 3);
  EXPECT_EQ(Take(queue, kMediaVideo), 5);  // video cursor on 6
  queue.ClearPast();                       // the audio reader has not started
  EXPECT_EQ(FirstSeq(queue), 1);

  EXPECT_EQ(Take(queue, kMediaAudio), 2);
  EXPECT_EQ(Take(queue, kMediaAudio), 4);  // audio cursor on 5
  queue.ClearPast();
  EXPECT_EQ(FirstSeq(queue), 5);
  EXPECT_EQ(queue.byte_count(), 6 * 16);

  EXPECT_EQ(Take(queue, kMediaAny), 5);  // the any reader joins: its cursor on 6
  EXPECT_EQ(Take(queue, kMediaAudio), 6);
  EXPECT_EQ(Take(queue, kMediaVideo), 7);
  queue.ClearPast();
  EXPECT_EQ(FirstSeq(queue), 6);
}

TEST(MediaQueue, SequenceOrderOnAppend) {
  struct Case {
    const char* name;
    int64_t next;
    uint32_t result;
    int64_t final;
    size_t size;
  };
  const Case cases[] = {
      {"the next sequence", 6, 0, 6, 2},
      {"a gap is appended all the same", 7, 0, 7, 2},
      {"the same sequence is dropped", 5, kMediaUnitDropped, 5, 1},
      {"an older sequence is dropped", 2, kMediaUnitDropped, 5, 1},
  };
  for (const Case& c : cases) {
    CQVLMediaQueue queue;
    UnitSpec spec;
    spec.sequence = 5;
    ASSERT_EQ(queue.AddData(testunits::MakeUnit(spec).release()), 0u);
    spec.sequence = c.next;
    spec.time1 = kSecond;
    EXPECT_EQ(queue.AddData(testunits::MakeUnit(spec).release()), c.result) << c.name;
    EXPECT_EQ(FinalSeq(queue), c.final) << c.name;
    EXPECT_EQ(queue.size(), c.size) << c.name;
  }
  CQVLMediaQueue queue;
  EXPECT_EQ(queue.AddData(nullptr), kResultInvalidArgument);
}

TEST(MediaQueue, ReaderPastTheNewestStandsOnAPlaceholderThatIsNeverReturned) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  queue.AddData(feed.Video(true));
  EXPECT_EQ(Take(queue, kMediaAny), 1);
  EXPECT_EQ(queue.size(), 2u);  // the unit and the any reader's placeholder
  EXPECT_EQ(Take(queue, kMediaAny), -static_cast<int64_t>(kResultQueueEmpty));
  EXPECT_EQ(Take(queue, kMediaVideo), 1);  // the video reader has its own cursor
  EXPECT_EQ(queue.size(), 2u);             // ... and stands on the same placeholder

  feed.Advance(40);
  queue.AddData(feed.Audio());
  EXPECT_EQ(Take(queue, kMediaVideo), -static_cast<int64_t>(kResultQueueEmpty));
  EXPECT_EQ(Take(queue, kMediaAny), 2);
  EXPECT_EQ(queue.size(), 4u);
  int64_t sequence = 0;
  EXPECT_EQ(queue.GetFirstSeq(&sequence), 0u);
  EXPECT_EQ(sequence, 1);
  EXPECT_EQ(queue.GetFinalSeq(&sequence), 0u);
  EXPECT_EQ(sequence, 2);  // placeholders count for nothing
  EXPECT_EQ(queue.byte_count(), 32);
  EXPECT_EQ(queue.last_sequence(kMediaAny), 2);
  EXPECT_EQ(queue.last_number(kMediaAny), 1);  // the first audio unit
}

// A switched channel's queue, whose reader goes on after sequence 4: the new parents
// send 3 to 7, part of it before the switch completes and part after.
TEST(MediaQueue, AReaderThatContinuesAfterASequencePassesOverUnitsUpToIt) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  for (int i = 0; i < 2; ++i) queue.AddData(feed.Video(i == 0));  // 1, 2: the old parents' past
  queue.ContinueAfter(kMediaAny, 4, 2);
  queue.ContinueAfter(kMediaVideo, 4, 2);
  EXPECT_EQ(queue.last_sequence(kMediaAny), 4);
  EXPECT_EQ(queue.last_number(kMediaAny), 2);
  EXPECT_EQ(Take(queue, kMediaAny), -static_cast<int64_t>(kResultQueueEmpty));
  for (int i = 0; i < 2; ++i) queue.AddData(feed.Video());  // 3, 4: arrive after the switch
  EXPECT_EQ(Take(queue, kMediaAny), -static_cast<int64_t>(kResultQueueEmpty));
  queue.AddData(feed.Audio());  // 5
  queue.AddData(feed.Video());  // 6
  QVL_MEDIA_DATA_EX peeked{};
  ASSERT_EQ(queue.PeekAnyData(&peeked), 0u);
  EXPECT_EQ(peeked.sequence, 5);
  QVL_FreeMediaDataEx(&peeked);
  EXPECT_EQ(Take(queue, kMediaAny), 5);
  EXPECT_EQ(Take(queue, kMediaAny), 6);
  EXPECT_EQ(Take(queue, kMediaVideo), 6);
  EXPECT_EQ(Take(queue, kMediaAny), -static_cast<int64_t>(kResultQueueEmpty));
  // Past the floor the readers read as before; the audio reader never had one.
  queue.AddData(feed.Video());  // 7
  EXPECT_EQ(Take(queue, kMediaAny), 7);
  EXPECT_EQ(Take(queue, kMediaAudio), 5);
}

TEST(MediaQueue, ReadsHandOutByteIdenticalPayloadsAndPeeksMoveNothing) {
  CQVLMediaQueue queue;
  MediaFeed feed(1000);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; ++i) {
    CQVLStreamData* unit = i % 2 == 0 ? feed.Video(i == 0) : feed.Audio();
    const BIN& b = unit->buffer();
    sent.emplace_back(b.data + kMediaRecordHeadLength, b.data + b.length - 4);
    queue.AddData(unit);
  }
  QVL_MEDIA_DATA_EX peeked{};
  ASSERT_EQ(queue.PeekAudioData(&peeked), 0u);
  EXPECT_EQ(peeked.sequence, 2);
  QVL_FreeMediaDataEx(&peeked);
  ASSERT_EQ(queue.PeekVideoData(&peeked), 0u);
  EXPECT_EQ(peeked.sequence, 1);
  QVL_FreeMediaDataEx(&peeked);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(queue.PeekAnyData(&peeked), 0u);
    QVL_MEDIA_DATA_EX out{};
    ASSERT_EQ(queue.GetData(kMediaAny, &out), 0u);
    EXPECT_EQ(out.sequence, peeked.sequence);
    EXPECT_EQ(out.sequence, i + 1);
    EXPECT_EQ(out.type, i % 2 == 0 ? kMediaVideo : kMediaAudio);
    ASSERT_EQ(out.length, sent[i].size());
    EXPECT_EQ(std::memcmp(out.data, sent[i].data(), out.length), 0);
    QVL_FreeMediaDataEx(&out);
    QVL_FreeMediaDataEx(&peeked);
  }
  EXPECT_EQ(queue.PeekAnyData(&peeked), kResultQueueEmpty);
  EXPECT_EQ(queue.GetData(4, &peeked), kResultInvalidArgument);
  EXPECT_EQ(queue.GetData(kMediaAny, nullptr), kResultInvalidArgument);
  CQVLMediaQueue empty;
  EXPECT_EQ(empty.GetData(kMediaVideo, &peeked), kResultQueueEmpty);
}

// One script of appends (K key frame, V video, A audio) and reads (the type's digit, 0
// and 4 refused) run on two queues: one read as a peer-tree caller reads, one with the
// lock held by the caller, as the host's export reads. Both hand out the same records
// and leave the readers in the same places.
TEST(MediaQueue, AReadUnderTheCallersLockTakesWhatAnUnlockedReadWould) {
  const std::string script = "3K1A2V33A3VVA1111222333K3304A2";
  CQVLMediaQueue unlocked;
  CQVLMediaQueue held;
  MediaFeed feed_unlocked(700);
  MediaFeed feed_held(700);
  for (char step : script) {
    if (step == 'K' || step == 'V' || step == 'A') {
      const bool video = step != 'A';
      ASSERT_EQ(unlocked.AddData(video ? feed_unlocked.Video(step == 'K') : feed_unlocked.Audio()), 0u);
      ASSERT_EQ(held.AddData(video ? feed_held.Video(step == 'K') : feed_held.Audio()), 0u);
      feed_unlocked.Advance(20);
      feed_held.Advance(20);
      continue;
    }
    const auto type = static_cast<uint32_t>(step - '0');
    QVL_MEDIA_DATA_EX a{};
    QVL_MEDIA_DATA_EX b{};
    const uint32_t rc_unlocked = unlocked.GetData(type, &a);
    held.Lock();
    const uint32_t rc_held = held._GetData(type, &b);
    held.Unlock();
    ASSERT_EQ(rc_held, rc_unlocked) << "read of type " << step;
    EXPECT_EQ(b.sequence, a.sequence) << step;
    EXPECT_EQ(b.number, a.number) << step;
    EXPECT_EQ(b.type, a.type) << step;
    ASSERT_EQ(b.length, a.length) << step;
    if (a.length > 0) EXPECT_EQ(std::memcmp(b.data, a.data, a.length), 0) << step;
    if (type >= 1 && type <= 3) EXPECT_EQ(held.last_sequence(type), unlocked.last_sequence(type)) << step;
    EXPECT_EQ(held.size(), unlocked.size()) << step;
    QVL_FreeMediaDataEx(&a);
    QVL_FreeMediaDataEx(&b);
  }
  QVL_MEDIA_DATA_EX out{};
  held.Lock();
  ASSERT_EQ(held._GetData(kMediaAny, &out), 0u);
  EXPECT_EQ(out.sequence, 9) << "the last unit appended";
  QVL_FreeMediaDataEx(&out);
  EXPECT_EQ(held._GetData(kMediaAny, &out), kResultQueueEmpty);
  held.Unlock();
}

TEST(MediaQueue, CursorsOnARemovedOldestNodeMoveToValidNodes) {
  CQVLMediaQueue queue;
  MediaFeed feed(100);
  // Sequences 1..12 half a second apart: audio at 3, 6, 9, 12, video key frames at 1 and 7.
  for (int i = 0; i < 12; ++i) {
    queue.AddData(i % 3 == 2 ? feed.Audio() : feed.Video(i % 6 == 0));
    feed.Advance(500);
  }
  EXPECT_EQ(Take(queue, kMediaVideo), 1);
  EXPECT_EQ(Take(queue, kMediaAny), 1);  // both readers now stand on sequence 2
  queue.Lock();
  queue._RemoveFront();  // sequence 1: no reader on it
  queue._RemoveFront();  // sequence 2, under both readers
  queue.Unlock();
  EXPECT_EQ(FirstSeq(queue), 3);
  // The any reader goes to the oldest unit; the video reader went to the oldest video
  // unit, and since it moved the time base put the video and audio readers 3.5 s on
  // (all the video there is), back to the key frame at 7.
  EXPECT_EQ(Take(queue, kMediaAny), 3);
  EXPECT_EQ(Take(queue, kMediaVideo), 7);
  EXPECT_EQ(Take(queue, kMediaAudio), 9);
}

TEST(MediaQueue, TimeInfoAndRates) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  queue.Lock();
  int64_t first = 0, current = 0, final = 0;
  EXPECT_EQ(queue._GetTimeInfo(kMediaVideo, &first, nullptr, &final), kResultQueueEmpty);
  queue.Unlock();
  // 25 video frames and 12.5 audio units a second for 4 s.
  for (int tick = 0; tick < 200; ++tick) {
    if (tick % 2 == 0) queue.AddData(feed.Video(tick % 50 == 0));
    if (tick % 4 == 0) queue.AddData(feed.Audio());
    feed.Advance(20);
  }
  queue.Lock();
  EXPECT_EQ(queue._GetTimeInfo(kMediaAudio, nullptr, &current, nullptr), kResultNoData);  // no reader yet
  ASSERT_EQ(queue._GetTimeInfo(kMediaVideo, &first, nullptr, &final), 0u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(queue.frame_rate(), 25);     // 99 frames over 3.96 s
  EXPECT_EQ(queue.sequence_rate(), 37);  // 149 sequences over 3.96 s
  EXPECT_EQ(queue._GetTimeInfo(kMediaAny, &first, nullptr, nullptr), kResultInvalidArgument);
  queue.Unlock();
  EXPECT_EQ(queue.GetQueueTimeGap(kMediaVideo), final - first);

  Take(queue, kMediaVideo);
  Take(queue, kMediaVideo);
  EXPECT_EQ(queue.GetValidCount(kMediaVideo), 97u);  // from the third frame to the 100th
  EXPECT_EQ(queue.GetValidCount(4), 0u);
}

TEST(MediaQueue, TypeChecksOfTheTimeGetters) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  queue.AddData(feed.Video(true));
  feed.Advance(40);
  queue.AddData(feed.Audio());
  Take(queue, kMediaAny);
  EXPECT_EQ(queue.GetCurTime(kMediaAudio), 0);
  EXPECT_EQ(queue.GetFinalTime(kMediaVideo), 0);
  EXPECT_EQ(queue.GetCurTime(kMediaAny), 40 * testunits::kTicksPerMs);
  EXPECT_EQ(queue.GetFinalTime(kMediaAudio), 40 * testunits::kTicksPerMs);
  int64_t sequence = 0;
  EXPECT_EQ(queue.GetCurSeq(kMediaAny, &sequence, 0), 1);  // the audio unit's per-type number
  EXPECT_EQ(sequence, 2);
  EXPECT_EQ(queue.GetCurSeq(5, &sequence, 0), 0);
}

TEST(MediaQueue, CurrentSequenceWithAnAttributeMaskFindsTheNextKeyFrame) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  AddSeconds(queue, feed, 25, 10);
  Take(queue, kMediaVideo);
  Take(queue, kMediaVideo);
  int64_t sequence = 0;
  EXPECT_EQ(queue.GetCurSeq(kMediaVideo, &sequence, 0), 3);
  EXPECT_EQ(sequence, 3);
  EXPECT_EQ(queue.GetCurSeq(kMediaVideo, &sequence, kMediaKeyFrame), 11);
  EXPECT_EQ(sequence, 11);
}

std::vector<int64_t> Sequences(const CQVLMediaQueue::UnitDeque& units) {
  std::vector<int64_t> out;
  for (const CQVLStreamData* unit : units) out.push_back(unit->sequence());
  return out;
}

struct DequeOwner {
  ~DequeOwner() {
    for (CQVLStreamData* unit : units) delete unit;
  }
  CQVLMediaQueue::UnitDeque units;
};

TEST(MediaQueue, SupplyCopiesForChildren) {
  CQVLMediaQueue queue;
  MediaFeed feed;
  for (int i = 0; i < 12; ++i) {  // sequences 1..12, key frames at 1 and 7
    queue.AddData(i % 3 == 2 ? feed.Audio() : feed.Video(i % 6 == 0));
    feed.Advance(100);
  }
  Take(queue, kMediaAny);  // a placeholder is never copied: none here, the reader is not at the end
  struct Case {
    const char* name;
    int64_t start;
    uint32_t mask;
    uint32_t maximum;
    bool from_key_frame;
    bool result;
    std::vector<int64_t> copied;
  };
  const std::vector<Case> cases = {
      {"start beyond the newest copies nothing", 20, 0xF, 100, false, true, {}},
      {"start before the oldest copies the whole queue", 0, 0xF, 100, false, true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"within the bound", 0, 0xF, 3, false, true, {1, 2, 3}},
      {"sub-streams 1 and 3 of 4", 5, 0xA, 100, false, true, {5, 7, 9, 11}},
      {"back to the key frame", 9, 0xF, 100, true, true, {7, 8, 9, 10, 11, 12}},
      {"no unit of the mask", 12, 0x2, 100, false, false, {}},
  };
  for (const Case& c : cases) {
    DequeOwner back;
    EXPECT_EQ(queue.SupplementQueueEx(c.start, c.mask, &back.units, c.maximum, 4, c.from_key_frame), c.result)
        << c.name;
    EXPECT_EQ(Sequences(back.units), c.copied) << c.name;
  }
  // The head form puts its copies in front of what the child already queued.
  DequeOwner head;
  head.units.push_back(new CQVLStreamData(*testunits::MakeUnit(UnitSpec{kMediaVideo, 99, 1, 0, 0, 16, 0})));
  EXPECT_TRUE(queue.AddHeadQueueList(10, 0xF, &head.units, 3, 4, false));
  EXPECT_EQ(Sequences(head.units), (std::vector<int64_t>{10, 11, 99}));
  EXPECT_FALSE(queue.AddHeadQueueList(1, 0xF, nullptr, 3, 4, false));
  EXPECT_FALSE(queue.SupplementQueueEx(1, 0xF, &head.units, 10, 0, false));  // no sub-streams

  CQVLMediaQueue second;
  EXPECT_TRUE(queue.SupplementMediaQueue(4, &second, 4));
  EXPECT_EQ(FirstSeq(second), 4);
  EXPECT_EQ(FinalSeq(second), 12);
  EXPECT_FALSE(queue.SupplementMediaQueue(4, &queue, 4));
  CQVLMediaQueue empty;
  EXPECT_FALSE(empty.SupplementMediaQueue(4, &second, 4));
}

TEST(MediaQueue, MediaTimesFromAPeerCannotOverflowTheArithmetic) {
  CQVLMediaQueue queue;
  const int64_t times[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0,
                           std::numeric_limits<int64_t>::max()};
  int64_t sequence = 1;
  for (int64_t t : times) {
    UnitSpec spec;
    spec.sequence = sequence;
    spec.number = sequence++;
    spec.time1 = t;
    spec.attributes = kMediaKeyFrame;
    EXPECT_EQ(queue.AddData(testunits::MakeUnit(spec).release()), 0u);
  }
  // The saturated span of the first two trimmed the oldest; the others stayed.
  EXPECT_EQ(FirstSeq(queue), 2);
  EXPECT_EQ(FinalSeq(queue), 4);
  EXPECT_EQ(queue.GetQueueTimeGap(kMediaVideo), 0);
  queue.SetTimeLimit(60);
  queue.Lock();
  queue._SetTimeBase(1000);
  queue.Unlock();
  EXPECT_GE(queue.frame_rate(), 0);
}

}  // namespace
}  // namespace qvl
