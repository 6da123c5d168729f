// The churn schedule both swarm drivers follow, from traces: at each time the step due.
#include "testing/churn_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Step = ChurnSchedule::Step;
using Kind = ChurnEvent::Kind;

// One call to Next and the step it must return. Ticks run in order against one schedule, so each
// expectation depends on the steps that earlier ticks already took.
struct Tick {
  int64_t at_ms;
  int agent;
  Step expected;
  // What the driver would report about the agent's process. The traces set it to false by hand
  // after a kill, since no real process runs here.
  bool running = true;
  // False holds back a restart that is already due: killed at 1'000 for 1 s, the agent is still
  // down at 5'000 and restarts at 5'100, once this is true.
  bool may_start = true;
};

struct Case {
  const char* name;
  std::vector<ChurnEvent> events;
  // Index 0 is agent 1. An agent beyond the end of the list is never started, so its events never
  // come due.
  std::vector<int64_t> starts_ms;  // agent 1, 2, ...: its first start
  std::vector<Tick> ticks;
  // Expected from Done() after the last tick. It is false while an event has not fired, or while a
  // kill still awaits its restart or a stop its continue.
  bool done;
};

// Event times are relative to the agent's first start: with a start at 1'000 and a kill at 5 s for
// 3 s, nothing is due at 5'999, the kill comes at 6'000 and the restart at 9'000.
TEST(ChurnScheduleTest, Traces) {
  const Case cases[] = {
      {"no churn", {}, {0, 0}, {{10'000, 1, Step::kNone}, {10'000, 2, Step::kNone}}, true},
      {"a kill, then the restart after its length",
       {{Kind::kKill, 1, 5s, 3s}},
       {1000},
       {{5'999, 1, Step::kNone}, {6'000, 1, Step::kKill}, {6'000, 1, Step::kNone}, {8'999, 1, Step::kNone, false},
        {9'000, 1, Step::kRestart, false}, {20'000, 1, Step::kNone}},
       true},
      {"a restart waits until the driver may start",
       {{Kind::kKill, 1, 1s, 1s}},
       {0},
       {{1'000, 1, Step::kKill}, {5'000, 1, Step::kNone, false, false}, {5'100, 1, Step::kRestart, false, true}},
       true},
      {"a stop, then the continue after its length",
       {{Kind::kStop, 2, 2s, 4s}},
       {0, 500},
       {{2'499, 2, Step::kNone}, {2'500, 2, Step::kStop}, {2'500, 1, Step::kNone}, {6'499, 2, Step::kNone},
        {6'500, 2, Step::kContinue}, {7'000, 2, Step::kNone}},
       true},
      {"an agent that is not running is neither killed nor stopped",
       {{Kind::kKill, 1, 1s, 1s}, {Kind::kStop, 1, 1s, 1s}},
       {0},
       {{5'000, 1, Step::kNone, false}},
       false},
      {"a run that ended while stopped is not continued",
       {{Kind::kStop, 1, 1s, 1s}},
       {0},
       {{1'000, 1, Step::kStop}, {3'000, 1, Step::kNone, false}, {4'000, 1, Step::kNone, false}},
       true},
      {"a kill while stopped ends the stop",
       {{Kind::kStop, 1, 1s, 10s}, {Kind::kKill, 1, 2s, 1s}},
       {0},
       {{1'000, 1, Step::kStop}, {2'000, 1, Step::kKill}, {3'000, 1, Step::kRestart, false}, {12'000, 1, Step::kNone}},
       true},
      {"two events due at once come one after the other",
       {{Kind::kStop, 1, 1s, 5s}, {Kind::kKill, 1, 1s, 1s}},
       {0},
       {{9'000, 1, Step::kStop}, {9'000, 1, Step::kKill}, {9'000, 1, Step::kNone}},
       false},
      {"times count from the first start, not from a restart",
       {{Kind::kKill, 1, 1s, 1s}, {Kind::kStop, 1, 10s, 1s}},
       {0},
       {{1'000, 1, Step::kKill}, {2'000, 1, Step::kRestart, false}, {9'999, 1, Step::kNone}, {10'000, 1, Step::kStop}},
       false},
      {"an agent never started has nothing due", {{Kind::kKill, 2, 0s, 1s}}, {0}, {{50'000, 2, Step::kNone}}, false},
  };
  // The hour's offset keeps a start at 0 ms distinct from a default-constructed time point.
  const auto origin = ChurnSchedule::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    ChurnSchedule schedule(c.events, 2);
    for (size_t a = 0; a < c.starts_ms.size(); ++a) {
      schedule.Started(static_cast<int>(a + 1), origin + std::chrono::milliseconds(c.starts_ms[a]));
    }
    for (const Tick& tick : c.ticks) {
      const auto now = origin + std::chrono::milliseconds(tick.at_ms);
      // Next changes the schedule: a step it returns counts as taken, so asking again at the same
      // time gives the following step or kNone. Call it once per tick.
      const Step step = schedule.Next(tick.agent, now, tick.running, tick.may_start).step;
      EXPECT_EQ(static_cast<int>(step), static_cast<int>(tick.expected)) << c.name << " at " << tick.at_ms;
      // Reports the restart as a driver would. This second start must not shift later events: in
      // the trace restarted at 2'000, the stop set for 10 s still comes at 10'000, not 12'000.
      if (step == Step::kRestart) schedule.Started(tick.agent, now);
    }
    EXPECT_EQ(schedule.Done(), c.done) << c.name;
  }
}

// Two agents' events overlap here, to check that each agent's pending state is kept apart and that
// Done() waits for both.
TEST(ChurnScheduleTest, LengthsAndPendingStates) {
  ChurnSchedule schedule({{Kind::kKill, 1, 1s, 3s}, {Kind::kStop, 2, 1s, 4s}}, 2);
  const auto origin = ChurnSchedule::Clock::time_point{} + 1h;
  schedule.Started(1, origin);
  schedule.Started(2, origin);
  // An event is due at exactly its time, and the returned length tells the driver how long the
  // agent stays down or stopped.
  const ChurnSchedule::Due kill = schedule.Next(1, origin + 1s, true);
  EXPECT_EQ(kill.step, Step::kKill);
  EXPECT_EQ(kill.length, 3s);
  EXPECT_TRUE(schedule.RestartPending(1));
  const ChurnSchedule::Due stop = schedule.Next(2, origin + 1s, true);
  EXPECT_EQ(stop.step, Step::kStop);
  EXPECT_EQ(stop.length, 4s);
  EXPECT_TRUE(schedule.Stopped(2));
  EXPECT_FALSE(schedule.Done());
  // Killed at 1 s for 3 s, so the restart is due at 4 s. Returning it clears the pending state,
  // even before Started is called.
  EXPECT_EQ(schedule.Next(1, origin + 4s, false).step, Step::kRestart);
  EXPECT_FALSE(schedule.RestartPending(1));
  schedule.Started(1, origin + 4s);
  // Stopped at 1 s for 4 s, so the continue is due at 5 s; with it nothing is outstanding and
  // Done() turns true.
  EXPECT_EQ(schedule.Next(2, origin + 5s, true).step, Step::kContinue);
  EXPECT_FALSE(schedule.Stopped(2));
  EXPECT_TRUE(schedule.Done());
  EXPECT_EQ(schedule.Next(7, origin + 5s, true).step, Step::kNone);  // no such agent
}

TEST(ChurnScheduleTest, ParsesKillAndStopOnly) {
  struct ParseCase {
    const char* text;
    bool good;
    Kind kind;
    int agent;
    int64_t at_ms;
    int64_t length_ms;
  };
  // Agents count from 1, times may be fractions but not negative, and trailing characters, a
  // missing field or an overly large time reject the whole text.
  const ParseCase cases[] = {
      {"kill:3:45:5", true, Kind::kKill, 3, 45'000, 5'000},
      {"stop:1:0.5:1.25", true, Kind::kStop, 1, 500, 1'250},
      {"kill:0:1:1", false, Kind::kKill, 0, 0, 0},
      {"kill:1:-1:1", false, Kind::kKill, 0, 0, 0},
      {"kill:1:1:1x", false, Kind::kKill, 0, 0, 0},
      {"pause:1:1:1", false, Kind::kKill, 0, 0, 0},
      {"kill:1:1", false, Kind::kKill, 0, 0, 0},
      {"kill:1:2000000:1", false, Kind::kKill, 0, 0, 0},
      {"", false, Kind::kKill, 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    ChurnEvent event;
    EXPECT_EQ(ParseChurn(c.text, event), c.good) << c.text;
    // A rejected row's remaining values are fillers, so the event's contents are not checked after
    // a failed parse.
    if (!c.good) continue;
    EXPECT_EQ(event.kind, c.kind) << c.text;
    EXPECT_EQ(event.agent, c.agent) << c.text;
    // The text gives seconds and the event holds milliseconds: 0.5 becomes 500 and 1.25 becomes
    // 1'250.
    EXPECT_EQ(event.at.count(), c.at_ms) << c.text;
    EXPECT_EQ(event.length.count(), c.length_ms) << c.text;
  }
}

}  // namespace
}  // namespace testsupport
