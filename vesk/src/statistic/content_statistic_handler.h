// vesk::ContentStatisticHandler: the channel's one content record (bytes per source over
// the whole stream). A VOD channel sends it the content timeout after its content
// completed; a live channel when it ends (FinalPass). Sent at most once per channel.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "statistic/statistic_handler.h"

namespace vesk {

class ContentStatisticHandler : public StatisticHandler {
 public:
  ContentStatisticHandler(StatisticAggregatorConfig::Content* settings, ChannelConfig* channel,
                          StatisticClock clock);

  void SetStartTime(int64_t start_ns);
  // Counts bytes while the content aggregate_flag is set; other sources are ignored.
  void AddBytes(uint32_t source, uint64_t bytes);
  // The VOD content is complete: the record may go once the content timeout has passed.
  void Complete();
  void Report() override;
  // At the channel's end: a live channel's record goes now.
  void FinalPass();

 private:
  StatisticAggregatorConfig::Content* const settings_;
  uint64_t from_peer_ = 0;
  uint64_t from_origin_ = 0;
  uint64_t from_cache_ = 0;
  int64_t start_ = 0;  // steady nanoseconds, as is the completion
  std::optional<int64_t> completed_;
  uint32_t elapsed_ms_ = 0;
  std::mutex lock_;
};

}  // namespace vesk
