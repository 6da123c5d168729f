#include "core/tasker.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/logger.h"

namespace vesk {

uint32_t ResolveLaneCount(uint32_t requested, unsigned hardware_threads) {
  if (requested != 0) return requested;
  return std::clamp<uint32_t>(hardware_threads, 1, 4);
}

uint32_t ResolveLaneCount(uint32_t requested) {
  return ResolveLaneCount(requested, std::thread::hardware_concurrency());
}

namespace detail {

void ReportCallbackError(const char* where, std::exception_ptr error) noexcept try {
  // Handlers take their arguments without checking kinds, so a malformed message ends
  // here; the worker goes on with the next item.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    VLOG_ERROR << "Unhandled error in " << where << " callback: " << e.what();
  } catch (...) {
    VLOG_ERROR << "Unhandled error in " << where << " callback";
  }
} catch (...) {
  // Reporting must never take the worker down (the log may fail to allocate).
}

}  // namespace detail
}  // namespace vesk
