// vesk::SchedulerConfig: the "scheduler" block of a channel's configuration (with its
// inner "executor" object). The channel owns it and parses it; the scheduler, its job
// store and its peer table keep a pointer and read every field at each use, so an
// update takes effect on the next decision. Defaults are a live channel's.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk {

struct SchedulerConfig {
  // executor: announced-set size, request capacity and its update rule
  std::atomic<uint32_t> have_count_threshold{10};  // 0 keeps every announced segment
  std::atomic<uint32_t> request_capacity_base{2};
  std::atomic<uint32_t> request_capacity_min{1};
  std::atomic<uint32_t> request_capacity_max{16};
  std::atomic<uint32_t> request_capacity_update_interval{10};
  std::atomic<uint32_t> request_capacity_update_threshold{9};
  // piece requests: time-out (ms) and how many issues restart that time-out
  std::atomic<uint32_t> piece_download_timeout{300};
  std::atomic<uint32_t> piece_download_timeout_max_count{10};
  std::atomic<bool> enable_end_game_protocol{false};
  // HAVE fan-out: so many peers at once, the rest after the time-out (ms)
  std::atomic<uint32_t> have_transfer_immediate_count{2};
  std::atomic<uint32_t> have_transfer_timeout{100};
  // read by the channel when it queues PHAVE jobs
  std::atomic<uint32_t> prehave_default_lifetime{2};
};

}  // namespace vesk
