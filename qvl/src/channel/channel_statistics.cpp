/*
 * Keeps time-stamped measurements and reduces those of a recent window to a few figures. CQVLStat
 * files events in maps keyed by the millisecond; asking for the quotient first drops the expired
 * records, then packs the sums into one 32-bit word. CQVLStreamSampling keeps three parallel
 * queues each for video and audio, trims them both when a unit arrives and when the rates are
 * asked for, and compares media time with arrival time. Each object has its own mutex, which the
 * public methods take; SumRecent, Elapsed and Rates take none and rely on the caller holding it.
 */
#include "channel/channel_statistics.h"

#include <algorithm>
#include <limits>

#include "wex/file_log.h"

namespace qvl {
namespace {

constexpr int32_t kMinSamplingTime = 3;

// Drops the records older than the period; answers the sum and the count of the others.
// Sums are 64-bit: the host reports buffering times, and a few large ones must not wrap.
uint64_t SumRecent(std::map<uint64_t, uint32_t>& records, uint64_t now, uint64_t period, const char* what,
                   uint64_t* count) {
  uint64_t sum = 0;
  *count = 0;
  for (auto it = records.begin(); it != records.end();) {
    // Written as a sum because now - period would wrap while the clock is still younger than the
    // period. A record exactly one period old stays: with now 400000 and a period of 300000, key
    // 100000 is kept and 99999 goes.
    if (it->first + period < now) {
      WEX_LOG_INFO("old_%s:%llu(%llu)", what, static_cast<unsigned long long>(it->first),
                   static_cast<unsigned long long>(now));
      // erase answers the next iterator; advancing the erased one would be undefined.
      it = records.erase(it);
    } else {
      sum += it->second;
      ++*count;
      ++it;
    }
  }
  return sum;
}

}  // namespace

CQVLStat::CQVLStat(wex::SteadyClock clock) : clock_(std::move(clock)) {}

// Milliseconds of the steady clock, 64 bits wide so that ages stay right past the point
// where a 32-bit tick wraps.
uint64_t CQVLStat::Tick() const { return static_cast<uint64_t>(clock_() / 1'000'000); }

void CQVLStat::AddBuffering(int32_t ms) {
  if (ms < 0) return;
  uint64_t now = Tick();
  std::lock_guard<std::mutex> hold(lock_);
  buffering_[now] = static_cast<uint32_t>(ms);
  WEX_LOG_INFO("buffering:%llu,%d", static_cast<unsigned long long>(now), ms);
}

// Uses the same age limit as SumRecent but erases nothing, so a short question here does not cost
// GetQualityQuotient its longer history. Negative seconds count as 0.
uint32_t CQVLStat::CountRecentBuffering(int32_t seconds) {
  const uint64_t now = Tick();
  const uint64_t period = static_cast<uint64_t>(std::max(seconds, 0)) * 1000;
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint32_t>(std::count_if(buffering_.begin(), buffering_.end(),
                                             [&](const auto& record) { return record.first + period >= now; }));
}

void CQVLStat::AddDiscontinue() {
  uint64_t now = Tick();
  std::lock_guard<std::mutex> hold(lock_);
  // The value is always 1, so the sum of the records is their number. Two discontinuities within
  // the same millisecond count as one.
  discontinuities_[now] = 1;
  WEX_LOG_INFO("discontinue:%llu", static_cast<unsigned long long>(now));
}

void CQVLStat::AddLatency(int32_t latency) {
  if (latency < 0) return;
  uint64_t now = Tick();
  std::lock_guard<std::mutex> hold(lock_);
  latencies_[now] = static_cast<uint32_t>(latency);
  WEX_LOG_INFO("latency:%llu,%d", static_cast<unsigned long long>(now), latency);
}

void CQVLStat::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  buffering_.clear();
  discontinuities_.clear();
  latencies_.clear();
}

// Dropping is permanent: after a call with a short period, a later call with a longer one finds
// only what the short one left.
uint32_t CQVLStat::GetQualityQuotient(int32_t period_seconds) {
  uint64_t now = Tick();
  uint64_t period = period_seconds > 0 ? static_cast<uint64_t>(period_seconds) * 1000 : 0;
  uint64_t buffering = 0, discontinuities = 0, latency_sum = 0, latency_count = 0, count = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    buffering = SumRecent(buffering_, now, period, "buffering", &count);
    discontinuities = SumRecent(discontinuities_, now, period, "discontinue", &count);
    latency_sum = SumRecent(latencies_, now, period, "latency", &latency_count);
  }
  // A period of 0 from the parameters would divide by zero; it reports no buffering.
  uint32_t buf = period == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(255, buffering * 100 / period));
  uint32_t discont = static_cast<uint32_t>(std::min<uint64_t>(255, discontinuities));
  // Without a latency record the mean is reported as 0, which also avoids a division by zero.
  uint32_t latency = latency_count == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(65535, latency_sum / latency_count));
  // The limits above keep each part from spilling into its neighbour. For example, 6000 ms of
  // buffering in 300 s is 2 percent; with 3 discontinuities and a mean latency of 5 the word is
  // 0x00050302.
  uint32_t result = latency << 16 | discont << 8 | buf;
  WEX_LOG_INFO("user_stat(0x%08X):buf=%u,discont=%u,latency=%u", result, buf, discont, latency);
  return result;
}

// The three queues describe the same units position by position, so they are always popped
// together. The series must not be empty.
void CQVLStreamSampling::Series::PopOldest() {
  arrivals.pop_front();
  media_times.pop_front();
  sizes.pop_front();
}

void CQVLStreamSampling::Series::Clear() {
  arrivals.clear();
  media_times.clear();
  sizes.clear();
}

// The start time is read through the member, since the parameter has been moved from by then. This
// relies on clock_ being declared before start_ns_ in the class.
CQVLStreamSampling::CQVLStreamSampling(wex::SteadyClock clock) : clock_(std::move(clock)), start_ns_(clock_()) {}

double CQVLStreamSampling::Elapsed() const { return static_cast<double>(clock_() - start_ns_) / 1e9; }

void CQVLStreamSampling::AddSample(const CQVLStreamData& unit) {
  std::lock_guard<std::mutex> hold(lock_);
  if (IsSideUnit(unit.record_attributes())) return;
  if (unit.stream_type() != kMediaVideo && unit.stream_type() != kMediaAudio) return;
  Series& series = unit.stream_type() == kMediaVideo ? video_ : audio_;
  series.media_times.push_back(unit.record_time1());
  series.arrivals.push_back(Elapsed());
  series.sizes.push_back(unit.buffer().length);
  // The age is measured against the unit just added, so that one always stays. With a window of 3
  // s and arrivals at 0.0, 1.5 and 3.2, only the first is removed.
  while (!series.arrivals.empty() && series.arrivals.back() - series.arrivals.front() > sampling_time_) {
    series.PopOldest();
  }
}

void CQVLStreamSampling::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  video_.Clear();
  audio_.Clear();
}

// Moves only the zero of the stopwatch; arrivals already stored keep values counted from the old
// zero.
void CQVLStreamSampling::Restart() {
  std::lock_guard<std::mutex> hold(lock_);
  start_ns_ = clock_();
}

void CQVLStreamSampling::SetQualitySamplingTime(int32_t seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  int32_t next = std::max(kMinSamplingTime, seconds);
  WEX_LOG_INFO("sampling time:%d===>%d", sampling_time_, next);
  // Nothing is trimmed here; a shorter window takes effect at the next sample or the next reading.
  sampling_time_ = next;
}

int32_t CQVLStreamSampling::sampling_time() {
  std::lock_guard<std::mutex> hold(lock_);
  return sampling_time_;
}

// Divides the same bytes by two spans: media time for the nominal rate, the stopwatch for the
// arrival rate. For example, 750000 bytes covering 3000 ms of media but arriving within 2.5 s give
// 2000 kbps nominal and 2400 kbps arrival. Both outputs are 0 when no span can be formed.
void CQVLStreamSampling::Rates(const Series& series, bool video, double now, double* nominal, double* arrival) const {
  *nominal = 0;
  *arrival = 0;
  if (series.sizes.size() <= 1) return;
  uint64_t bytes = 0;
  for (uint32_t size : series.sizes) bytes += size;
  double arrival_gap = series.arrivals.back() - series.arrivals.front();
  int64_t media_span;
  // Media times come from the stream and may lie arbitrarily far apart. An overflowing difference
  // becomes 0 and is then rejected below as no gap.
  if (__builtin_sub_overflow(series.media_times.back(), series.media_times.front(), &media_span)) media_span = 0;
  int64_t media_gap_ms = media_span / 10'000;
  // This also catches media times that run backwards; a negative gap would turn into a huge
  // divisor in the unsigned division below.
  if (media_gap_ms <= 0 || arrival_gap <= 0) {
    WEX_LOG_ERROR("error:no %s time gap(%lld,%f)", video ? "video" : "audio", static_cast<long long>(media_gap_ms),
                  arrival_gap);
    return;
  }
  *nominal = static_cast<double>(bytes * 8 / static_cast<uint64_t>(media_gap_ms));
  *arrival = now - series.arrivals.back() >= sampling_time_ ? 0 : static_cast<double>(bytes) * 8.0 / arrival_gap / 1000.0;
}

uint32_t CQVLStreamSampling::GetCurQuality(double* nominal_kbps, double* arrival_kbps) {
  std::lock_guard<std::mutex> hold(lock_);
  if (video_.sizes.size() <= 1 && audio_.sizes.size() <= 1) return kResultTooFewSamples;
  double now = Elapsed();
  // Trimmed against the present moment, unlike in AddSample, so a stream that has stopped arriving
  // loses its old samples too.
  for (Series* series : {&video_, &audio_}) {
    while (!series->arrivals.empty() && now - series->arrivals.front() > sampling_time_) series->PopOldest();
  }
  double video_nominal, video_arrival, audio_nominal, audio_arrival;
  Rates(video_, true, now, &video_nominal, &video_arrival);
  Rates(audio_, false, now, &audio_nominal, &audio_arrival);
  if (nominal_kbps != nullptr) *nominal_kbps = video_nominal + audio_nominal;
  if (arrival_kbps != nullptr) *arrival_kbps = video_arrival + audio_arrival;
  return 0;
}

}  // namespace qvl
