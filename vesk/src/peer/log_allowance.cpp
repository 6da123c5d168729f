/*
 * Counts log lines in windows that start with a key's first line and restart when a line comes
 * after their end. LogAllowance::Take rolls the key's window and the shared one, then charges both
 * or counts the line as left out. SessionLines turns a peer id into its source first and charges
 * that.
 */
#include "peer/log_allowance.h"

namespace vesk {

void LogAllowance::Roll(Window& window, int64_t now_ns) const {
  if (now_ns - window.start_ns < window_ns_) return;
  window.start_ns = now_ns;
  // left_out stays, so the count reaches the first line written in a later window.
  window.written = 0;
}

std::optional<uint64_t> LogAllowance::Take(std::string_view key, int64_t now_ns) {
  std::lock_guard guard(lock_);
  auto found = windows_.find(std::string(key));
  if (found == windows_.end()) {
    if (windows_.size() >= kMaxKeys) windows_.clear();
    found = windows_.emplace(std::string(key), Window{now_ns, 0, 0}).first;
  }
  Window& window = found->second;
  Roll(window, now_ns);
  Roll(all_, now_ns);
  if (window.written >= lines_ || (all_lines_ != 0 && all_.written >= all_lines_)) {
    ++window.left_out;
    return std::nullopt;
  }
  ++window.written;
  ++all_.written;
  const uint64_t left_out = window.left_out;
  window.left_out = 0;
  return left_out;
}

void SessionLines::Name(std::string_view peer_id, std::string_view source) {
  std::lock_guard guard(lock_);
  if (sources_.size() >= LogAllowance::kMaxKeys) sources_.clear();
  sources_.insert_or_assign(std::string(peer_id), std::string(source));
}

std::optional<uint64_t> SessionLines::Take(std::string_view peer_id, int64_t now_ns) {
  std::string key(peer_id);
  {
    // Released before lines_ takes its own lock, so the two are not held together.
    std::lock_guard guard(lock_);
    if (auto found = sources_.find(key); found != sources_.end()) key = found->second;
  }
  return lines_.Take(key, now_ns);
}

std::string LeftOutText(uint64_t count) {
  return count > 0 ? " / " + std::to_string(count) + " lines left out" : std::string();
}

}  // namespace vesk
