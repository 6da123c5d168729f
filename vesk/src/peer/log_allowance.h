// vesk::LogAllowance: how many log lines one remote end (a peer, a source address) may
// cause. A remote end chooses how often it connects or asks, so lines about it are
// limited to `lines` per `window_ms`; the lines left out are counted and the count goes
// with the next line that is written. Time comes in as steady nanoseconds. Keys are
// bounded: when the table is full it starts afresh. Any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

class LogAllowance {
 public:
  static constexpr std::size_t kMaxKeys = 1000;
  LogAllowance(uint32_t lines, uint32_t window_ms) : lines_(lines), window_ns_(int64_t{window_ms} * 1'000'000) {}

  // Nothing when the line is left out; else the lines left out since the last one.
  std::optional<uint64_t> Take(std::string_view key, int64_t now_ns);

 private:
  struct Window {
    int64_t start_ns = 0;
    uint32_t written = 0;
    uint64_t left_out = 0;
  };
  const uint32_t lines_;
  const int64_t window_ns_;
  std::mutex lock_;
  std::unordered_map<std::string, Window> windows_;  // guarded by lock_
};

}  // namespace vesk
