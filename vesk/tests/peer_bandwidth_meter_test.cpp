/*
 * Drives a bandwidth meter with built packets and, except in the threaded test, a clock moved by
 * hand, then checks its byte sums, speeds, last-traffic times and response rate. Sizes count the
 * 12-byte header as well as the payload, so a 988-byte payload is 1000 bytes. A request passed to
 * OnSent opens a batch, type 6 packets passed to OnReceived answer batches oldest first, and a
 * batch enters the rate when its last piece arrives. The final test covers the text form of a
 * rate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "peer/bandwidth_meter.h"
#include "peer/peer_message.h"
#include "wex/steady_clock.h"

namespace vesk {
namespace {

// Clock steps are in nanoseconds, while the windows passed to the meter are in microseconds and
// its speeds come back in bits per second.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

using FakeClock = wex::ManualSteadyClock;

Packet OfSize(uint16_t type, std::size_t payload) { return BuildPacket(type, Bytes(payload, 0)); }

// The number of indexes sets how many type 6 packets the meter must receive before the batch
// counts as answered.
Packet Request(std::size_t pieces) {
  std::vector<uint32_t> indexes(pieces);
  for (std::size_t i = 0; i < pieces; ++i) indexes[i] = static_cast<uint32_t>(i);
  return FrameMessage(*BuildMultiPieceRequest(indexes, 7));
}

TEST(PeerBandwidthMeter, LastTrafficTimesStartAtCreation) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  const int64_t created = clock.now();
  clock.Advance(5 * kSec);
  EXPECT_EQ(meter.LastUploadTime(), created);
  EXPECT_EQ(meter.LastDownloadTime(), created);
  meter.OnReceived(OfSize(12, 0));
  EXPECT_EQ(meter.LastDownloadTime(), created + 5 * kSec);
  EXPECT_EQ(meter.LastUploadTime(), created);
}

TEST(PeerBandwidthMeter, SumsAndSpeedsOverAWindowCappedAtTenSeconds) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  meter.OnSent(OfSize(6, 988));  // 1000 bytes at t0
  clock.Advance(5 * kSec);
  meter.OnSent(OfSize(6, 1988));  // 2000 bytes at t0+5s
  clock.Advance(4 * kSec);        // now t0+9s
  struct Case {
    uint64_t window_us;
    uint64_t bytes;
    double speed;
  };
  // At t0+9s the samples are 9 s and 4 s old. A window of 4.000001 s catches just the 2000-byte
  // one, giving 16000 bits / 4.000001 s. The zero window must yield 0.0 instead of dividing by
  // zero.
  const Case cases[] = {
      {1'000'000, 0, 0.0},
      {4'000'001, 2000, 2000 * 8 / 4.000001},
      {9'000'000, 2000, 2000 * 8 / 9.0},  // the sample exactly at the edge is out
      {9'000'001, 3000, 3000 * 8 / 9.000001},
      {30'000'000, 3000, 3000 * 8 / 10.0},  // 30 s counts as 10 s, also in the divisor
      {0, 0, 0.0},
  };
  // All windows query the same meter, so a short window must not discard samples that a longer one
  // still needs: the 3000-byte rows come after the narrow ones.
  for (const Case& c : cases) {
    EXPECT_EQ(meter.UploadedBytes(c.window_us), c.bytes) << c.window_us;
    EXPECT_DOUBLE_EQ(meter.UploadSpeed(c.window_us), c.speed) << c.window_us;
  }
  EXPECT_EQ(meter.DownloadedBytes(10'000'000), 0u);
  clock.Advance(2 * kSec);  // the first sample is now 11 s old
  EXPECT_EQ(meter.UploadedBytes(30'000'000), 2000u);
}

TEST(PeerBandwidthMeter, OldSamplesAreTrimmedInBursts) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  // At t0+25s the samples from t0+16s to t0+24s are 9 s to 1 s old, which makes nine of 100 bytes.
  // The one from t0+15s is exactly 10 s old and already out.
  for (int i = 0; i < 25; ++i) {
    meter.OnReceived(OfSize(6, 88));  // 100 bytes a second
    clock.Advance(kSec);
  }
  // Samples at t0..t0+24; now t0+25: sums never reach past 10 s whatever the trim did.
  EXPECT_EQ(meter.DownloadedBytes(10'000'000), 900u);
  EXPECT_EQ(meter.LastDownloadTime(), clock.now() - kSec);
}

TEST(PeerBandwidthMeter, ResponseRateFromAnsweredBatches) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  meter.OnSent(Request(4));
  for (int i = 0; i < 4; ++i) {
    clock.Advance(125 * kMs);
    meter.OnReceived(OfSize(6, 65536));  // 65548 bytes each
    if (i < 3) {
      EXPECT_EQ(meter.ResponseRate(), 0.0) << i;
    }
  }
  // The time runs from sending the request to receiving the fourth piece, 4 * 125 ms = 0.5 s.
  // Until then the rate stays 0.0, since a partly answered batch contributes nothing.
  const double first = 4.0 * 65548 * 8 / 0.5;
  EXPECT_DOUBLE_EQ(meter.ResponseRate(), first);
  EXPECT_DOUBLE_EQ(first, 4195072.0);

  // A second batch, twice as fast, moves the rate a fifth of the way.
  meter.OnSent(Request(2));
  clock.Advance(125 * kMs);
  meter.OnReceived(OfSize(6, 65536));
  meter.OnReceived(OfSize(6, 65536));
  const double second = 2.0 * 65548 * 8 / 0.125;
  // The new batch weighs 0.2 against 0.8 for the old rate: 0.8 * 4195072 + 0.2 * 8390144 =
  // 5034086.4.
  EXPECT_DOUBLE_EQ(meter.ResponseRate(), 0.8 * first + 0.2 * second);

  // Other packets do not count as responses.
  meter.OnSent(Request(1));
  clock.Advance(10 * kMs);
  meter.OnReceived(OfSize(12, 0));
  EXPECT_DOUBLE_EQ(meter.ResponseRate(), 0.8 * first + 0.2 * second);
}

TEST(PeerBandwidthMeter, UnansweredBatchesAreDroppedAfterTwoSeconds) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  meter.OnSent(Request(3));  // never fully answered
  // One nanosecond past two seconds makes the next request drop the old batch. If it stayed, the
  // single piece below would be credited to it and the rate would remain 0.0.
  clock.Advance(2 * kSec + 1);
  meter.OnSent(Request(1));
  clock.Advance(100 * kMs);
  meter.OnReceived(OfSize(6, 988));
  EXPECT_DOUBLE_EQ(meter.ResponseRate(), 1000.0 * 8 / 0.1);

  // Exactly two seconds is not yet given up.
  BandwidthMeter kept(clock.clock());
  kept.OnSent(Request(2));
  clock.Advance(2 * kSec);
  kept.OnSent(Request(1));
  clock.Advance(500 * kMs);
  kept.OnReceived(OfSize(6, 988));
  EXPECT_EQ(kept.ResponseRate(), 0.0);  // answers the 2-piece batch first
  // The second piece completes the older batch, timed from its own request: 2 s + 0.5 s = 2.5 s
  // for 2000 bytes, or 6400 bits per second.
  kept.OnReceived(OfSize(6, 988));
  EXPECT_DOUBLE_EQ(kept.ResponseRate(), 2000.0 * 8 / 2.5);
}

TEST(PeerBandwidthMeter, RateResetsAfterTenSecondsWithoutResponses) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  meter.OnSent(Request(1));
  clock.Advance(100 * kMs);
  meter.OnReceived(OfSize(6, 988));
  ASSERT_GT(meter.ResponseRate(), 0.0);
  clock.Advance(10 * kSec);
  // A type 12 packet gives the meter traffic without counting as a response, so the idle time
  // still runs from the piece received 10 s earlier.
  meter.OnReceived(OfSize(12, 0));
  EXPECT_GT(meter.ResponseRate(), 0.0);  // exactly 10 s: kept
  clock.Advance(1);
  meter.OnReceived(OfSize(12, 0));
  EXPECT_EQ(meter.ResponseRate(), 0.0);
}

TEST(PeerBandwidthMeter, BatchAnsweredWithinOneTickLeavesTheRateFinite) {
  FakeClock clock;
  BandwidthMeter meter(clock.clock());
  meter.OnSent(Request(1));
  // The clock has not moved since the request, so the elapsed time is zero and a plain division
  // would give infinity.
  meter.OnReceived(OfSize(6, 988));
  EXPECT_TRUE(std::isfinite(meter.ResponseRate()));
  EXPECT_EQ(meter.ResponseRate(), 0.0);
}

TEST(PeerBandwidthMeter, ConcurrentUseIsSafe) {
  BandwidthMeter meter;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)meter.UploadSpeed(1'000'000);
      (void)meter.DownloadedBytes(1'000'000);
      (void)meter.LastDownloadTime();
      (void)meter.ResponseRate();
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < 2000; ++i) meter.OnSent(i % 10 == 0 ? Request(2) : OfSize(6, 100));
  });
  for (int i = 0; i < 2000; ++i) meter.OnReceived(OfSize(6, 100));
  sender.join();
  // The reader loops until this flag is set, so it must come before the join. Setting it after
  // both writers finish keeps reads overlapping them throughout.
  stop = true;
  reader.join();
  EXPECT_EQ(meter.DownloadedBytes(10'000'000), 2000u * 112);
}

TEST(PeerRateText, UnitFirstThenOneDecimalInFiveColumns) {
  struct Case {
    double rate;
    const char* text;
  };
  // The unit is chosen before rounding, so 999.96 stays in bps and prints as 1000.0, one column
  // wider than usual. Steps are 1000, not 1024: 1536 gives 1.5 kbps. Negative values keep the
  // first unit whatever their size, as -infinity shows, while NaN ends in the last one.
  const Case cases[] = {
      {0.0, "  0.0  bps"},
      {512, "512.0  bps"},
      {999.96, "1000.0  bps"},
      {1000, "  1.0 kbps"},
      {1536, "  1.5 kbps"},
      {12'000'000, " 12.0 Mbps"},
      {1'747'626, "  1.7 Mbps"},
      {2.5e9, "  2.5 Gbps"},
      {3e12, "  3.0 Tbps"},
      {-5, " -5.0  bps"},
      {std::numeric_limits<double>::infinity(), "  inf Tbps"},
      {-std::numeric_limits<double>::infinity(), " -inf  bps"},
      {std::numeric_limits<double>::quiet_NaN(), "  nan Tbps"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan(ind) Tbps"},
      {std::numeric_limits<double>::signaling_NaN(), "nan(snan) Tbps"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRate(c.rate), c.text) << c.rate;
}

}  // namespace
}  // namespace vesk
