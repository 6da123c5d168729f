// Settings that components read live, through a pointer into the configuration holder,
// while the config service client rewrites them in place. Numbers are single atomic
// words; texts are swapped whole under a small lock so that a reader never sees a text
// being replaced. The holder owns every setting; readers keep non-owning pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

template <typename T>
using LiveNumber = std::atomic<T>;
using LiveU8 = LiveNumber<uint8_t>;
using LiveU32 = LiveNumber<uint32_t>;
using LiveU64 = LiveNumber<uint64_t>;

static_assert(sizeof(LiveU32) == sizeof(uint32_t) && alignof(LiveU32) == alignof(uint32_t) &&
              LiveU32::is_always_lock_free);
// The setting as the plain word that PeriodicWorker::Start(const uint32_t*) reads with
// atomic loads.
inline const uint32_t* RawWord(const LiveU32& setting) {
  return reinterpret_cast<const uint32_t*>(&setting);
}

// A text setting. Get() answers a copy taken under the lock.
class LiveText {
 public:
  LiveText() = default;
  explicit LiveText(std::string value) : value_(std::move(value)) {}
  LiveText(const LiveText&) = delete;
  LiveText& operator=(const LiveText&) = delete;

  std::string Get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard guard(lock_);
    value_.swap(value);
  }
  bool empty() const {
    std::lock_guard guard(lock_);
    return value_.empty();
  }
  bool operator==(std::string_view other) const {
    std::lock_guard guard(lock_);
    return value_ == other;
  }

 private:
  mutable std::mutex lock_;
  std::string value_;
};

}  // namespace vesk
