// The feed's unit gate and its pacing, from traces: one row per unit, the unit written as
// "V7k" (video 7, a key frame), "V8" (video 8), "A3" (audio frame 3) or "a4" (audio unit
// without a frame), "described" for an audio description found by sniffing, and
// "started" for a new muxing context; beside it the decision expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/delivery_pacer.h"
#include "feed/unit_gate.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

constexpr PictureSize kSmall{320, 180};
constexpr PictureSize kLarge{480, 272};

UnitFacts Parse(const std::string& unit, PictureSize picture) {
  UnitFacts facts;
  facts.video = unit[0] == 'V';
  facts.side_unit = unit[0] == 'a';
  facts.key = unit.back() == 'k';
  facts.number = std::stoll(unit.substr(1));
  facts.picture = picture;
  return facts;
}

// The decision in words, without the picture (the size watch has its own table).
std::string Describe(const GateDecision& decision) {
  std::string words;
  auto add = [&](bool on, const std::string& word) {
    if (on) words += (words.empty() ? "" : " ") + word;
  };
  add(decision.video_break, "break after " + std::to_string(decision.previous_number));
  add(decision.audio_gap, "gap after " + std::to_string(decision.previous_number));
  add(decision.sniff_audio, "sniff");
  add(decision.write, "write");
  add(decision.deliver, "deliver");
  return words;
}

struct Step {
  const char* unit;
  const char* expected;
};

struct TraceCase {
  const char* name;
  bool audio_described;
  std::vector<Step> steps;
};

const TraceCase kTraces[] = {
    {"video waits for a key frame; audio before it goes to the muxer, which holds it",
     true,
     {{"V1", ""}, {"A1", "write"}, {"V2k", "write deliver"}, {"A2", "write deliver"}, {"V3", "write deliver"}}},
    {"undescribed audio: sniffed, and the video opens at the second key frame",
     false,
     {{"V1k", ""}, {"A1", "sniff write"}, {"V2", ""}, {"V3k", "write deliver"}, {"A2", "sniff write deliver"}}},
    {"audio described by sniffing: the first key frame opens",
     false,
     {{"a1", ""}, {"A2", "sniff write"}, {"described", ""}, {"V1k", "write deliver"}, {"A3", "write deliver"}}},
    {"a video numbering break holds both back to the next key frame",
     true,
     {{"V1k", "write deliver"},
      {"V2", "write deliver"},
      {"A1", "write deliver"},
      {"V4", "break after 2"},
      {"A5", ""},
      {"V5", ""},
      {"V6k", "write deliver"},
      {"A9", "write deliver"},  // the audio held back is no gap
      {"V7", "write deliver"},
      {"V9k", "break after 7"}}},
    {"an audio numbering gap is counted and the unit still written",
     true,
     {{"V1k", "write deliver"}, {"A1", "write deliver"}, {"A3", "gap after 1 write deliver"}, {"A4", "write deliver"}}},
    {"units without a frame are not numbered, except the very first",
     false,
     {{"a1", ""}, {"a5", ""}, {"A2", "sniff write"}, {"a9", ""}, {"A4", "gap after 2 sniff write"}}},
};

TEST(UnitGateTest, Traces) {
  for (const TraceCase& trace : kTraces) {
    SCOPED_TRACE(trace.name);
    UnitGate gate(trace.audio_described);
    for (const Step& step : trace.steps) {
      const std::string unit = step.unit;
      if (unit == "described") {
        gate.AudioDescribed();
        continue;
      }
      EXPECT_EQ(Describe(gate.Decide(Parse(unit, kSmall))), step.expected) << unit;
    }
  }
}

// The size watch: a new size is in force after it held for 30 units, or at once when a
// new context starts while the watch counts down for it.
struct SizeStep {
  const char* unit;  // a video unit or "started"
  PictureSize seen;
  PictureSize picture;  // what a new context would take
  bool changed;
  PictureSize in_force;
};

struct SizeCase {
  const char* name;
  std::vector<SizeStep> steps;
  int repeat_last = 0;  // the last unit comes this many times more, the same answer each time
};

TEST(UnitGateTest, SizeWatch) {
  const SizeCase cases[] = {
      {"the first unit's size is in force at once",
       {{"V1k", kSmall, kSmall, false, kSmall}, {"V2", kSmall, kSmall, false, kSmall}}},
      {"a new size counts down for 30 units; a new context would take it meanwhile",
       {{"V1k", kSmall, kSmall, false, kSmall}, {"V2", kLarge, kLarge, false, kSmall}}},
      {"a new context settles a size counted down for: it raises no change later",
       {{"V1k", kSmall, kSmall, false, kSmall},
        {"V2", kLarge, kLarge, false, kSmall},
        {"started", {}, {}, false, kLarge},
        {"V3", kLarge, kLarge, false, kLarge}},
       40},
      {"a new context without a change pending changes nothing",
       {{"V1k", kSmall, kSmall, false, kSmall}, {"started", {}, {}, false, kSmall}}},
      {"a unit without a size during the count-down: a new context keeps the size in force",
       {{"V1k", kSmall, kSmall, false, kSmall},
        {"V2", {0, 0}, kSmall, false, kSmall},
        {"started", {}, {}, false, kSmall}}},
      {"units before the key frame are not watched", {{"V1", kLarge, {}, false, {1, 1}}}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    UnitGate gate(true);
    std::vector<SizeStep> steps = c.steps;
    for (int i = 0; i < c.repeat_last; ++i) steps.push_back(c.steps.back());
    int64_t number = 0;
    for (const SizeStep& step : steps) {
      if (std::string(step.unit) == "started") {
        gate.ContextStarted();
      } else {
        UnitFacts unit = Parse(step.unit, step.seen);
        unit.number = ++number;
        const GateDecision decision = gate.Decide(unit);
        EXPECT_EQ(decision.picture, step.picture) << step.unit << " #" << number;
        EXPECT_EQ(decision.picture_changed, step.changed) << step.unit << " #" << number;
      }
      EXPECT_EQ(gate.picture(), step.in_force) << step.unit << " #" << number;
    }
  }
}

TEST(UnitGateTest, ANewSizeIsInForceAfterThirtyUnitsAndAFlickerStartsTheCountAgain) {
  for (int flicker_at : {0, 10}) {
    SCOPED_TRACE(flicker_at);
    UnitGate gate(true);
    int64_t number = 0;
    auto video = [&](PictureSize seen) { return gate.Decide({true, ++number, number == 1, false, seen}); };
    video(kSmall);
    std::vector<int> changed_at;
    for (int i = 1; i <= 60; ++i) {
      // The units after the change carry the new size, one of them the old one again.
      if (video(flicker_at != 0 && i == flicker_at ? kSmall : kLarge).picture_changed) changed_at.push_back(i);
    }
    EXPECT_EQ(changed_at, std::vector<int>{flicker_at == 0 ? 30 : flicker_at + 1 + 29});
    EXPECT_EQ(gate.picture(), kLarge);
  }
}

TEST(DeliveryPacerTest, WaitsAsLongAsTheVideoLasts) {
  constexpr int64_t kMs = 10000;  // engine ticks
  constexpr int64_t kBase = 1'000'000 * kMs;
  struct Row {
    int64_t video_time;
    std::optional<std::chrono::milliseconds> wait;
  };
  const Row rows[] = {
      {kBase, std::nullopt},                 // the first unit sets the base
      {kBase + 5000 * kMs, std::nullopt},    // the first 5 s go at once
      {kBase + 5001 * kMs, 100ms},           // then a wait, 100 ms at most
      {kBase + 5011 * kMs, std::nullopt},    // 10 ms are due nothing
      {kBase + 5022 * kMs + kMs / 2, 21ms},  // over 10 ms: the time since the last wait
      {kBase + 5033 * kMs, 11ms},            // 10.5 ms: the half milliseconds add up
  };
  DeliveryPacer pacer;
  for (const Row& row : rows) EXPECT_EQ(pacer.Step(row.video_time), row.wait) << row.video_time - kBase;
  EXPECT_FALSE(DeliveryPacer::CatchingUp(5000 * kMs - 1));
  EXPECT_TRUE(DeliveryPacer::CatchingUp(5000 * kMs));
}

}  // namespace
}  // namespace halvane
