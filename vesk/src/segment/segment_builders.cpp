/*
 * Keeps the builders of one channel in a map by segment index and drops the idle ones from a
 * background thread. Lookups share lock_, while creating, sweeping and starting take it
 * exclusively, and the monitor sleeps on that same lock. Callers get shared pointers, so a builder
 * dropped by a sweep lives on for whoever still holds it. Initialize starts the thread, Release
 * ends it, and the destructor calls Release.
 */
#include "segment/segment_builders.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "core/logger.h"

namespace vesk {

namespace {
// With an interval of 0 the monitor makes no passes; it looks at the setting again after this.
constexpr uint32_t kIdleRecheckMs = 1000;
}  // namespace

SegmentBuilders::SegmentBuilders(std::string channel_id, MemoryPool* pool, const SegmentGeneratorSettings* settings,
                                 wex::SteadyClock clock)
    : pool_(pool), settings_(settings), channel_id_(std::move(channel_id)), clock_(std::move(clock)) {}

SegmentBuilders::~SegmentBuilders() {
  Release();
}

void SegmentBuilders::Initialize() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (monitor_.joinable()) return;
  // Release leaves the flag true; without this reset a thread started after a Release would end at
  // once.
  stop_ = false;
  try {
    monitor_ = std::thread([this] { MonitoringThread(); });
  } catch (const std::exception& error) {
    VLOG_FATAL_C({}, channel_id_) << error.what();
  }
}

void SegmentBuilders::Release() {
  {
    std::unique_lock<std::shared_mutex> hold(lock_);
    // Set under the lock, so the monitor cannot test the flag, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  wake_.notify_all();
  try {
    // Joined with lock_ free: the monitor must take it again to leave its wait, so holding it here
    // would deadlock.
    if (monitor_.joinable()) monitor_.join();
  } catch (const std::exception& error) {
    VLOG_FATAL_C({}, channel_id_) << error.what();
  }
}

std::shared_ptr<SegmentBuilder> SegmentBuilders::Create(uint32_t index, std::shared_ptr<SegmentContext> context) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto found = builders_.find(index);
  // An existing builder wins, and the `context` passed in is then ignored.
  if (found != builders_.end()) return found->second;
  auto builder =
      std::make_shared<SegmentBuilder>(std::move(context), pool_, settings_->checksum_timeout, clock_, proven_.get());
  builders_.emplace(index, builder);
  return builder;
}

bool SegmentBuilders::Has(uint32_t index) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return builders_.count(index) != 0;
}

std::shared_ptr<SegmentBuilder> SegmentBuilders::Get(uint32_t index, bool allocate) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto found = builders_.find(index);
  if (found == builders_.end()) {
    VLOG_ERROR_C({}, channel_id_) << "There is no builder : " << index;
    return nullptr;
  }
  if (allocate && !found->second->AllocateIfEmpty()) {
    VLOG_ERROR_C({}, channel_id_) << "Allocate Failed : " << index;
    return nullptr;
  }
  return found->second;
}

std::vector<std::shared_ptr<SegmentBuilder>> SegmentBuilders::All() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  std::vector<std::shared_ptr<SegmentBuilder>> all;
  all.reserve(builders_.size());
  for (const auto& [index, builder] : builders_) all.push_back(builder);
  return all;
}

void SegmentBuilders::SweepIdle() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  SweepIdleLocked();
}

void SegmentBuilders::SweepIdleLocked() {
  uint32_t timeout = settings_->builder_timeout;
  for (auto it = builders_.begin(); it != builders_.end();) {
    if (it->second->IsAlive(timeout)) {
      ++it;
      continue;
    }
    // Read for the warning before the erase, which may destroy the builder.
    const SegmentBuilder& builder = *it->second;
    if (builder.state() == BuilderState::Checking && !builder.context()->located())
      VLOG_WARN_C({}, channel_id_) << "[" << it->first << "] peers' bytes dropped after " << timeout
                                   << " ms idle: the host never said where the segment lives";
    it = builders_.erase(it);
  }
}

size_t SegmentBuilders::size() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return builders_.size();
}

void SegmentBuilders::MonitoringThread() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  while (!stop_) {
    uint32_t interval = settings_->builder_monitoring_interval;
    // The wait gives up lock_ while it sleeps. An interval of 0 sleeps 1000 ms and sweeps nothing;
    // a changed setting counts from the next round.
    wake_.wait_for(hold, std::chrono::milliseconds(interval != 0 ? interval : kIdleRecheckMs), [this] { return stop_; });
    if (stop_) break;
    // lock_ is held again here, so SweepIdle, which locks it itself, must not be called.
    if (interval != 0) SweepIdleLocked();
  }
}

}  // namespace vesk
