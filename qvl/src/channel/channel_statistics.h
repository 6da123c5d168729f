// Two small measuring objects of the media path. CQVLStat belongs to a channel and packs
// the buffering, discontinuities and latencies of the last period into the user
// statistic that peer notifications carry. CQVLStreamSampling belongs to an incoming
// sub-stream and turns the units of the last few seconds into the stream's nominal rate
// and the rate at which it actually arrives.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "wex/steady_clock.h"
#include "wire/media_record.h"

namespace qvl {

inline constexpr int32_t kUserStatPeriodDefault = 300;  // seconds, system parameter QVL_PERIOD_USER_STAT

class CQVLStat {
 public:
  explicit CQVLStat(wex::SteadyClock clock = wex::SteadyNowNs);

  // Negative values are ignored. One record per millisecond: a second one replaces it.
  void AddBuffering(int32_t ms);
  void AddDiscontinue();
  void AddLatency(int32_t latency);

  // Bits 0-7 buffering share of the period in percent, bits 8-15 discontinuities, bits
  // 16-31 mean latency, each saturated; records older than the period are dropped.
  uint32_t GetQualityQuotient(int32_t period_seconds = kUserStatPeriodDefault);
  // Buffering records of the last `seconds`; none is dropped.
  uint32_t CountRecentBuffering(int32_t seconds);
  // Drops every record.
  void Clear();

 private:
  uint64_t Tick() const;

  wex::SteadyClock clock_;
  std::map<uint64_t, uint32_t> buffering_;
  std::map<uint64_t, uint32_t> discontinuities_;
  std::map<uint64_t, uint32_t> latencies_;
  std::mutex lock_;
};

class CQVLStreamSampling {
 public:
  explicit CQVLStreamSampling(wex::SteadyClock clock = wex::SteadyNowNs);

  // Samples a video or audio unit that has a media time.
  void AddSample(const CQVLStreamData& unit);
  // Empties every series; arrival times taken afterwards count from the restart.
  void Clear();
  void Restart();
  // The window becomes the larger of 3 s and `seconds`.
  void SetQualitySamplingTime(int32_t seconds);
  int32_t sampling_time();

  // Nominal and arrival rate in kbps, video and audio summed. 0, or kResultTooFewSamples when
  // neither type holds two samples.
  uint32_t GetCurQuality(double* nominal_kbps, double* arrival_kbps);

 private:
  struct Series {
    std::deque<double> arrivals;  // seconds on the stopwatch
    std::deque<int64_t> media_times;
    std::deque<uint32_t> sizes;
    void PopOldest();
    void Clear();
  };

  double Elapsed() const;
  void Rates(const Series& series, bool video, double now, double* nominal, double* arrival) const;

  std::mutex lock_;
  Series video_;
  Series audio_;
  wex::SteadyClock clock_;
  int64_t start_ns_;
  int32_t sampling_time_ = 3;
};

}  // namespace qvl
