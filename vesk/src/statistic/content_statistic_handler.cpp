/*
 * Byte counts per source add up under one lock until Complete or FinalPass sets a completion time;
 * Report then builds and sends the record. Clearing aggregate_flag at that point turns later
 * AddBytes, Complete and Report calls into no-ops.
 */
#include "statistic/content_statistic_handler.h"

#include <utility>

namespace vesk {

ContentStatisticHandler::ContentStatisticHandler(StatisticAggregatorConfig::Content* settings,
                                                 ChannelConfig* channel, StatisticClock clock)
    : StatisticHandler(kContent, channel, std::move(clock), nlohmann::json::object()), settings_(settings) {}

void ContentStatisticHandler::SetStartTime(int64_t start_ns) {
  std::lock_guard guard(lock_);
  start_ = start_ns;
}

void ContentStatisticHandler::AddBytes(uint32_t source, uint64_t bytes) {
  if (!settings_->aggregate_flag) return;
  std::lock_guard guard(lock_);
  switch (source) {
    case kFromPeer:
      from_peer_ += bytes;
      break;
    case kFromOrigin:
      from_origin_ += bytes;
      break;
    case kFromCache:
      from_cache_ += bytes;
      break;
    default:
      break;
  }
}

void ContentStatisticHandler::Complete() {
  if (!settings_->aggregate_flag) return;
  std::lock_guard guard(lock_);
  completed_ = clock_.steady();
}

void ContentStatisticHandler::Report() {
  if (!settings_->aggregate_flag) return;
  std::lock_guard guard(lock_);
  if (!completed_) return;
  const int64_t now = clock_.steady();
  // VOD waits in nanoseconds: a timeout of 5000 ms holds the record until 5,000,000,000 ns after
  // completion. Live channels skip the wait.
  if (channel_->service_type != ServiceType::kLive &&
      now - *completed_ < static_cast<int64_t>(settings_->timeout.load()) * wex::kNsPerMs) {
    return;
  }
  // Measured up to this report, so for VOD it includes the wait after completion.
  elapsed_ms_ = ElapsedMs(start_, now);
  record_["channel"] = channel_->channel_id;
  record_["size"] = channel_->content_bytes.load();
  record_["download_peer"] = from_peer_;
  record_["download_origin"] = from_origin_;
  record_["download_cache"] = from_cache_;
  record_["elapsed_time"] = elapsed_ms_;
  const int64_t epoch_ms = clock_.epoch_us() / 1000;
  // Without a positive wall-clock time the field is left out.
  if (epoch_ms > 0) record_["epoch_time"] = epoch_ms;
  settings_->aggregate_flag = false;  // once per channel
  Send();
}

void ContentStatisticHandler::FinalPass() {
  if (channel_->service_type != ServiceType::kLive) return;
  {
    // The inner scope frees the lock before Report takes it again; std::mutex is not recursive, so
    // holding it would deadlock.
    std::lock_guard guard(lock_);
    completed_ = clock_.steady();
  }
  Report();
}

}  // namespace vesk
