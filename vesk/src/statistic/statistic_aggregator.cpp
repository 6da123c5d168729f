/*
 * Byte counts go straight to the content and segment handlers on the caller's thread, while the
 * monitoring thread ticks all three handlers until Release stops it. lock_ guards the start and
 * stop flags; the handlers do their own locking.
 */
#include "statistic/statistic_aggregator.h"

#include <chrono>

namespace vesk {

namespace {
constexpr uint32_t kPausedRecheckMs = 1000;
}

StatisticAggregator::StatisticAggregator(StatisticAggregatorConfig* settings, ChannelConfig* channel,
                                         StatisticClock clock)
    : settings_(settings),
      content_(&settings->content, channel, clock),
      segment_(&settings->segment, channel, clock),
      peer_(&settings->peer, channel, clock) {}

StatisticAggregator::~StatisticAggregator() {
  // The join comes first, so no tick of the thread can overlap the final passes.
  Release();
  // The peer statistic goes without a report; segments and content get a last pass.
  segment_.FinalPass();
  content_.FinalPass();
}

void StatisticAggregator::Initialize(int64_t created_at_ns) {
  content_.SetStartTime(created_at_ns);
  std::lock_guard guard(lock_);
  // After Release this starts no thread, even if none ever ran.
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { MonitoringThread(); });
}

void StatisticAggregator::Release() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined outside the lock, since the thread must take it again to see stop_ and leave.
  if (thread_.joinable()) thread_.join();
}

void StatisticAggregator::AddDownloadSize(uint32_t index, uint32_t source, uint32_t bytes) {
  content_.AddBytes(source, bytes);
  segment_.AddBytes(index, source, bytes);
}

void StatisticAggregator::Tick() {
  content_.Report();
  segment_.Report();
  peer_.Report();
}

void StatisticAggregator::MonitoringThread() {
  std::unique_lock guard(lock_);
  for (;;) {
    const uint32_t interval = settings_->monitoring_interval.load();
    // An interval of 0 pauses the ticks (instead of spinning) until a new value comes.
    const auto wait = std::chrono::milliseconds(interval != 0 ? interval : kPausedRecheckMs);
    // The wait frees lock_, but Tick runs with it held, so Release waits for a running tick.
    if (wake_.wait_for(guard, wait, [this] { return stop_; })) return;
    if (interval != 0) Tick();
  }
}

}  // namespace vesk
