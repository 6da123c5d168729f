// vesk::SegmentStatisticHandler: one record per segment (bytes per source, starts,
// retries, completion, timings) from its first event until it is reported, plus the
// per-pass summary. Passes run every segment report_interval ticks; a completed segment
// is reported once it is older than the segment timeout (late peer bytes still count),
// one that is still incomplete on its third pass is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

#include "statistic/statistic_handler.h"

namespace vesk {

struct SegmentStatistic {
  uint32_t size = 0;
  uint32_t download_peer = 0;
  uint32_t download_origin = 0;
  uint32_t download_cache = 0;
  uint16_t count_download = 0;
  uint16_t count_complete = 0;
  uint16_t count_retry = 0;
  int64_t start = 0;  // steady nanoseconds, as are the two ends
  std::optional<int64_t> end;
  int64_t real_end = 0;
  uint64_t end_epoch = 0;  // µs since 1970, server clock
  uint32_t state = 0;      // 0 new, 1 download started
  uint32_t elapsed = 0;
  uint32_t real_elapsed = 0;
  uint32_t misses = 0;
};

class SegmentStatisticHandler : public StatisticHandler {
 public:
  enum Event : uint32_t { kDownloadStarted = 1, kRetried = 2, kCompleted = 3 };

  SegmentStatisticHandler(StatisticAggregatorConfig::Segment* settings, ChannelConfig* channel,
                          StatisticClock clock);

  // `value` is the segment's size for kCompleted, unused otherwise.
  void Update(uint32_t index, uint32_t event, uint32_t value);
  void AddBytes(uint32_t index, uint32_t source, uint32_t bytes);
  // Whether the record of `index` counts origin bytes.
  bool HasOriginBytes(uint32_t index) const;
  void Report() override;
  // At the channel's end: one more pass, retention off, that also reports segments
  // completed within the timeout (no later bytes can come).
  void FinalPass();

  size_t record_count() const;

 private:
  void Pass(bool final_pass);
  SegmentStatistic& Find(uint32_t index);  // under lock_, exclusive

  StatisticAggregatorConfig::Segment* const settings_;
  std::map<uint32_t, SegmentStatistic> segments_;
  uint64_t sum_size_ = 0;
  uint64_t sum_peer_ = 0;
  uint64_t sum_origin_ = 0;
  uint64_t sum_cache_ = 0;
  uint32_t sum_count_ = 0;
  mutable std::shared_mutex lock_;
};

}  // namespace vesk
