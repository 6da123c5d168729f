#include "peer/log_allowance.h"

namespace vesk {

std::optional<uint64_t> LogAllowance::Take(std::string_view key, int64_t now_ns) {
  std::lock_guard guard(lock_);
  auto found = windows_.find(std::string(key));
  if (found == windows_.end()) {
    if (windows_.size() >= kMaxKeys) windows_.clear();
    found = windows_.emplace(std::string(key), Window{now_ns, 0, 0}).first;
  }
  Window& window = found->second;
  if (now_ns - window.start_ns >= window_ns_) {
    window.start_ns = now_ns;
    window.written = 0;
  }
  if (window.written >= lines_) {
    ++window.left_out;
    return std::nullopt;
  }
  ++window.written;
  const uint64_t left_out = window.left_out;
  window.left_out = 0;
  return left_out;
}

}  // namespace vesk
