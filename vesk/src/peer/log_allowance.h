// vesk::LogAllowance: how many log lines one remote end (a peer, a source address) may
// cause. A remote end chooses how often it connects or asks, so lines about it are
// limited to `lines` per `window_ms`, and, with `all_lines`, the lines about all of them
// together too (remote ends from many addresses add up); the lines left out are counted
// per remote end and the count goes with its next line that is written. Time comes in as
// steady nanoseconds. Keys are bounded: when the table is full it starts afresh. Any
// thread may call it.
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
  // `all_lines` 0: no bound over all keys.
  LogAllowance(uint32_t lines, uint32_t window_ms, uint32_t all_lines = 0)
      : lines_(lines), all_lines_(all_lines), window_ns_(int64_t{window_ms} * 1'000'000) {}

  // Nothing when the line is left out; else the lines about `key` left out since its last one.
  std::optional<uint64_t> Take(std::string_view key, int64_t now_ns);

 private:
  struct Window {
    int64_t start_ns = 0;
    uint32_t written = 0;
    uint64_t left_out = 0;
  };
  // Starts the window afresh once it is over.
  void Roll(Window& window, int64_t now_ns) const;

  const uint32_t lines_;
  const uint32_t all_lines_;
  const int64_t window_ns_;
  std::mutex lock_;
  std::unordered_map<std::string, Window> windows_;  // guarded by lock_
  Window all_;                                       // guarded by lock_
};

// Lines about peers' sessions (handshakes, refusals, closes), which a channel and its
// scheduler write under the peer's id: bounded per source address, because a remote end
// that handshakes again and again under new ids is one source, and over all. A peer not
// filed under a source is bounded as its id. Any thread may call it.
class SessionLines {
 public:
  SessionLines() : lines_(10, 10000, 50) {}
  // Files `peer_id` under the address it connects from (without the port).
  void Name(std::string_view peer_id, std::string_view source);
  // As LogAllowance::Take, for the source `peer_id` is filed under.
  std::optional<uint64_t> Take(std::string_view peer_id, int64_t now_ns);

 private:
  LogAllowance lines_;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> sources_;  // guarded by lock_; bounded as LogAllowance's keys
};

// What a bounded line adds: how many of its kind were left out before it ("" for none).
std::string LeftOutText(uint64_t count);

}  // namespace vesk
