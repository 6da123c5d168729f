// The playback timetable against a hand-driven clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "download_controller/playback_timetable.h"

namespace vesk {
namespace {

constexpr int64_t kSecond = 1000000000;  // ns
constexpr uint32_t kTwoSecondsUs = 2000000;

class TimetableTest : public ::testing::Test {
 protected:
  // Declared before table_, so the clock function has a set value to read from the start. Tests
  // move time by changing it.
  int64_t now_ = 1000 * kSecond;
  PlaybackTimetable table_{[this] { return now_; }};

  std::optional<int64_t> Stored(uint32_t index) {
    // StoredTime is read with the table's mutex held by the caller, whereas the tests call
    // ExpectedTime without it.
    std::lock_guard guard(table_.mutex());
    return table_.StoredTime(index);
  }
};

TEST_F(TimetableTest, DurationsCarryTheAnchorForward) {
  const int64_t anchor = now_;
  table_.Initialize(10);
  now_ += 5 * kSecond;  // the announcements come later; the chain keeps the anchor's time
  // A segment's duration sets the start of the next one: 10 is the anchor, so its 2 s place 11 at
  // anchor + 2 s.
  for (uint32_t i : {10u, 11u, 12u}) table_.OnSegmentDispatched(i, kTwoSecondsUs);
  EXPECT_EQ(Stored(11), anchor + 2 * kSecond);
  EXPECT_EQ(Stored(12), anchor + 4 * kSecond);
  EXPECT_EQ(Stored(13), anchor + 6 * kSecond);
}

TEST_F(TimetableTest, AGapHoldsTheChainUntilItFills) {
  const int64_t anchor = now_;
  table_.Initialize(10);
  table_.OnSegmentDispatched(10, kTwoSecondsUs);
  table_.OnSegmentDispatched(12, kTwoSecondsUs);
  // The start of 13 needs that of 12, which needs the missing duration of 11.
  EXPECT_EQ(Stored(13), std::nullopt);
  table_.OnSegmentDispatched(11, kTwoSecondsUs);
  EXPECT_EQ(Stored(13), anchor + 6 * kSecond);
}

TEST_F(TimetableTest, EstimatesFromTheLatestTimeAndTheMeanDuration) {
  const int64_t anchor = now_;
  table_.Initialize(10);
  for (uint32_t i : {10u, 11u, 12u}) table_.OnSegmentDispatched(i, kTwoSecondsUs);
  // The latest known start is 13 at anchor + 6 s; 20 lies 7 segments further at a mean of 2 s,
  // hence 14 s more.
  EXPECT_EQ(table_.ExpectedTime(20), anchor + 6 * kSecond + 14 * kSecond);
  // The estimate is stored and a later read gives it back.
  now_ += 100 * kSecond;
  EXPECT_EQ(table_.ExpectedTime(20), anchor + 20 * kSecond);
}

TEST_F(TimetableTest, NothingToGoByGivesNow) {
  EXPECT_EQ(table_.ExpectedTime(5), now_);  // never anchored, nothing earlier
  PlaybackTimetable other([this] { return now_; });
  other.Initialize(3);
  now_ += kSecond;
  EXPECT_EQ(other.ExpectedTime(9), now_);  // an earlier time, but no durations
}

TEST_F(TimetableTest, LongGapsDoNotWrap) {
  const int64_t anchor = now_;
  table_.Initialize(0);
  // Puts segment 1 at anchor + 2 s, so 3001 is 3000 segments beyond the latest known start.
  table_.OnSegmentDispatched(0, kTwoSecondsUs);
  // 2 s x 3000 segments overflows 32 bits as a microsecond product; the estimate does not.
  EXPECT_EQ(table_.ExpectedTime(3001), anchor + 2 * kSecond + int64_t{3000} * 2 * kSecond);
  // Long durations sum past 32 bits too.
  PlaybackTimetable big([this] { return now_; });
  big.Initialize(0);
  // Four durations of 4000 s put segment 4 at 16000 s; segment 10 is six more of them away.
  for (uint32_t i = 0; i < 4; ++i) big.OnSegmentDispatched(i, 4000000000u);
  EXPECT_EQ(big.ExpectedTime(10), now_ + int64_t{4} * 4000 * kSecond + int64_t{6} * 4000 * kSecond);
}

TEST_F(TimetableTest, ExtremeEstimatesStayAtTheClocksEnd) {
  table_.Initialize(0);
  table_.OnSegmentDispatched(0, UINT32_MAX);
  // About 4295 s times 4.29 billion segments is near 1.8e22 ns, far above the int64_t limit of
  // about 9.2e18.
  const int64_t far = table_.ExpectedTime(UINT32_MAX);
  EXPECT_EQ(far, INT64_MAX);
}

TEST_F(TimetableTest, AnchoringDropsEarlierEntriesAndTrimKeepsTen) {
  table_.Initialize(40);
  for (uint32_t i = 40; i < 60; ++i) table_.OnSegmentDispatched(i, kTwoSecondsUs);
  {
    std::lock_guard guard(table_.mutex());
    EXPECT_LE(table_.duration_count(), PlaybackTimetable::kMaxEntries);
    EXPECT_LE(table_.time_count(), PlaybackTimetable::kMaxEntries);
  }
  // Segment 55 lies 15 durations after the first anchor, at + 30 s.
  const int64_t kept = *Stored(55);
  now_ += 7 * kSecond;
  table_.Initialize(50);
  // The duration of 50 outlived the trim and is used again from the new anchor.
  EXPECT_EQ(Stored(51), now_ + 2 * kSecond);  // carried on from the new anchor
  EXPECT_NE(Stored(55), kept);
  EXPECT_EQ(Stored(49), std::nullopt);
  // Stored locks the same mutex, so the calls to it come before this guard.
  std::lock_guard guard(table_.mutex());
  EXPECT_EQ(table_.first_index(), 50u);
  EXPECT_LE(table_.time_count(), PlaybackTimetable::kMaxEntries);
}

TEST_F(TimetableTest, DurationsBelowTheAnchorAreIgnored) {
  table_.Initialize(20);
  table_.OnSegmentDispatched(19, kTwoSecondsUs);
  std::lock_guard guard(table_.mutex());
  EXPECT_EQ(table_.duration_count(), 0u);
}

}  // namespace
}  // namespace vesk
