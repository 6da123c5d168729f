// Channel statistics and stream sampling, driven by a hand-moved clock.
#include <gtest/gtest.h>

#include <functional>

#include "channel/channel_statistics.h"
#include "media_test_units.h"
#include "wex/steady_clock.h"

namespace qvl {
namespace {

// Feeds buffering, discontinuity and latency reports to CQVLStat, and units to CQVLStreamSampling,
// then compares the computed figures with values worked out by hand. Both objects read time from a
// ManualSteadyClock, so a record's age depends only on the Advance calls between the adds. The
// order of adds, advances and queries is therefore part of each case.
constexpr int64_t kMs = 1'000'000;  // steady clock nanoseconds

TEST(ChannelStatistics, UserStatisticWord) {
  struct Case {
    const char* name;
    std::function<void(CQVLStat&, wex::ManualSteadyClock&)> feed;
    int32_t period;
    uint32_t expected;
  };
  // Moves the clock after each add because a second record in the same millisecond replaces the
  // first. Without it, three reports of 10 s would count as one and give 3 % instead of 10 %.
  auto each_ms = [](wex::ManualSteadyClock& clock, int count, const std::function<void()>& add) {
    for (int i = 0; i < count; ++i) {
      add();
      clock.Advance(kMs);
    }
  };
  // The expected word holds the buffering percentage in its low byte, the discontinuities from bit
  // 8 and the mean latency in the top 16 bits. 0x00C80300 is a mean of 200, three discontinuities
  // and no buffering.
  const Case cases[] = {
      {"nothing recorded", [](CQVLStat&, wex::ManualSteadyClock&) {}, 300, 0},
      {"30 s of buffering in 300 s is 10 %",
       [&](CQVLStat& s, wex::ManualSteadyClock& c) { each_ms(c, 3, [&] { s.AddBuffering(10'000); }); }, 300, 10},
      {"900 s of buffering saturates at 255",
       [&](CQVLStat& s, wex::ManualSteadyClock& c) { each_ms(c, 9, [&] { s.AddBuffering(100'000); }); }, 300, 255},
      {"huge buffering reports do not wrap",
       [&](CQVLStat& s, wex::ManualSteadyClock& c) { each_ms(c, 3, [&] { s.AddBuffering(0x7FFFFFFF); }); }, 300,
       255},
      {"three discontinuities, latencies 100 and 300",
       [&](CQVLStat& s, wex::ManualSteadyClock& c) {
         each_ms(c, 3, [&] { s.AddDiscontinue(); });
         s.AddLatency(100);
         c.Advance(kMs);
         s.AddLatency(300);
       },
       300, 0x00C80300},
      {"a mean latency above 65535 saturates",
       [&](CQVLStat& s, wex::ManualSteadyClock& c) { each_ms(c, 2, [&] { s.AddLatency(70'000); }); }, 300,
       0xFFFF0000},
      {"negative values are ignored",
       [](CQVLStat& s, wex::ManualSteadyClock&) {
         s.AddBuffering(-1);
         s.AddLatency(-1);
       },
       300, 0},
      {"a second record in the same millisecond replaces the first",
       [](CQVLStat& s, wex::ManualSteadyClock&) {
         s.AddBuffering(30'000);
         // Only these 3 s count, 1 % of 300 s; adding both would give 11 %.
         s.AddBuffering(3'000);
       },
       300, 1},
      {"records older than the period are dropped",
       [](CQVLStat& s, wex::ManualSteadyClock& c) {
         s.AddBuffering(30'000);
         s.AddDiscontinue();
         s.AddLatency(5);
         // 301 s is just past the 300 s period, so the three earlier records fall out and the last
         // 3 s leave 1 %.
         c.Advance(301'000 * kMs);
         s.AddBuffering(3'000);
       },
       300, 1},
      {"a period of 0 reports no buffering", [](CQVLStat& s, wex::ManualSteadyClock&) { s.AddBuffering(3'000); }, 0,
       0},
  };
  for (const Case& c : cases) {
    wex::ManualSteadyClock clock;
    CQVLStat stat(clock.clock());
    c.feed(stat, clock);
    EXPECT_EQ(stat.GetQualityQuotient(c.period), c.expected) << c.name;
  }
}

// A payload of 1000 makes a unit of 1052 bytes, since the rates count the record's head and
// trailer too.
CQVLStreamData Unit(uint32_t type, int64_t time1, uint32_t attributes = 0, uint32_t payload = 1000) {
  testunits::UnitSpec spec;
  spec.type = type;
  spec.time1 = time1;
  spec.attributes = attributes;
  spec.payload = payload;
  return *testunits::MakeUnit(spec);
}

TEST(StreamSampling, NominalAndArrivalRates) {
  wex::ManualSteadyClock clock;
  CQVLStreamSampling sampling(clock.clock());
  double nominal = -1, arrival = -1;
  EXPECT_EQ(sampling.GetCurQuality(&nominal, &arrival), kResultTooFewSamples);
  // Ten video units of 1052 bytes, 40 ms apart in media time, arriving 20 ms apart.
  for (int i = 0; i < 10; ++i) {
    sampling.AddSample(Unit(kMediaVideo, i * 40 * testunits::kTicksPerMs));
    clock.Advance(20 * kMs);
  }
  // Units that are not sampled: side units, placeholders.
  sampling.AddSample(Unit(kMediaVideo, 0, 0x00020000));
  sampling.AddSample(CQVLStreamData(kMediaPlaceholder, 0));
  ASSERT_EQ(sampling.GetCurQuality(&nominal, &arrival), 0u);
  // Ten units of 1052 bytes are 84160 bits, and media times run from 0 to 360 ms. The integer
  // division is intended: the nominal rate is the whole number 233.
  EXPECT_EQ(nominal, 84160 / 360);                      // bits per media millisecond
  // Nine gaps of 20 ms make the 180 ms; this rate keeps its fraction, about 467.56.
  EXPECT_NEAR(arrival, 84160 / 0.18 / 1000.0, 1e-6);  // over 180 ms of arrivals

  // Audio adds to both.
  for (int i = 0; i < 2; ++i) {
    sampling.AddSample(Unit(kMediaAudio, i * 100 * testunits::kTicksPerMs, 0, 148));
    clock.Advance(100 * kMs);
  }
  ASSERT_EQ(sampling.GetCurQuality(&nominal, &arrival), 0u);
  // Each type is divided by its own media span before the sum: 233 + 32 = 265.
  EXPECT_EQ(nominal, 84160 / 360 + 3200 / 100);  // two audio units of 200 bytes over 100 ms
}

TEST(StreamSampling, SamplesAgeOutOfTheWindow) {
  wex::ManualSteadyClock clock;
  CQVLStreamSampling sampling(clock.clock());
  for (int i = 0; i < 5; ++i) {
    sampling.AddSample(Unit(kMediaVideo, i * 40 * testunits::kTicksPerMs));
    clock.Advance(40 * kMs);
  }
  // The newest sample came at 160 ms and the clock now reads 4200 ms, so even that one is 4040 ms
  // old and outside the window.
  clock.Advance(4000 * kMs);
  double nominal = -1, arrival = -1;
  // The count test runs before the ageing: the first late call answers 0 with both 0.
  EXPECT_EQ(sampling.GetCurQuality(&nominal, &arrival), 0u);
  EXPECT_EQ(nominal, 0);
  EXPECT_EQ(arrival, 0);
  // The call before removed the aged samples, so this one fails the count test.
  EXPECT_EQ(sampling.GetCurQuality(&nominal, &arrival), kResultTooFewSamples);
}

TEST(StreamSampling, WindowOfAtLeastThreeSecondsAndEqualMediaTimes) {
  wex::ManualSteadyClock clock;
  CQVLStreamSampling sampling(clock.clock());
  sampling.SetQualitySamplingTime(1);
  EXPECT_EQ(sampling.sampling_time(), 3);
  sampling.SetQualitySamplingTime(10);
  EXPECT_EQ(sampling.sampling_time(), 10);

  for (int i = 0; i < 3; ++i) {
    // Equal media times give a span of 0 to divide by; both rates then come out as 0, although the
    // arrivals are 10 ms apart.
    sampling.AddSample(Unit(kMediaVideo, 5 * testunits::kTicksPerMs));
    clock.Advance(10 * kMs);
  }
  double nominal = -1, arrival = -1;
  ASSERT_EQ(sampling.GetCurQuality(&nominal, &arrival), 0u);
  EXPECT_EQ(nominal, 0);
  EXPECT_EQ(arrival, 0);

  sampling.Clear();
  EXPECT_EQ(sampling.GetCurQuality(&nominal, &arrival), kResultTooFewSamples);
}

}  // namespace
}  // namespace qvl
