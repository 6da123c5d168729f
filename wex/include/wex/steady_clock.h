// The steady clock as the components read it: signed 64-bit nanoseconds of the
// monotonic clock, meaningful only as differences. A component that measures time
// takes a SteadyClock so that its tests can drive time by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace wex {

inline constexpr int64_t kNsPerMs = 1'000'000;

// Nanoseconds of the monotonic clock.
int64_t SteadyNowNs();

// A source of steady nanoseconds; SteadyNowNs outside tests.
using SteadyClock = std::function<int64_t()>;

// A steady clock that moves only when told to. The clocks it hands out stay valid
// after it is gone and may be read from any thread.
class ManualSteadyClock {
 public:
  explicit ManualSteadyClock(int64_t start_ns = 1'000'000'000'000) : now_(std::make_shared<std::atomic<int64_t>>(start_ns)) {}

  SteadyClock clock() const {
    return [now = now_] { return now->load(); };
  }
  int64_t now() const { return now_->load(); }
  void Advance(int64_t ns) { now_->fetch_add(ns); }
  void Set(int64_t ns) { now_->store(ns); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

}  // namespace wex
