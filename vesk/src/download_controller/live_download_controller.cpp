/*
 * Runs the loop that dispatches pending segments before any housekeeping and sleeps once nothing
 * is left, and turns a seek into a run of urgent segments with a new timetable anchor.
 */
#include "download_controller/live_download_controller.h"

#include <limits>

#include "core/logger.h"

namespace vesk {

LiveDownloadController::~LiveDownloadController() {
  // The monitoring thread runs this class's loop: end it while the object is whole.
  Release();
}

void LiveDownloadController::NotifySeeked(uint32_t index) {
  SegmentLine(index, "Seek");
  {
    std::lock_guard guard(lock_);
    urgent_.clear();
    const uint32_t count = config_->seeking_consecutive_count.load();
    // Counted in 64 bits so that a seek near the top stops there instead of wrapping to 0: target
    // 4294967294 with count 4 marks two segments.
    for (uint64_t i = index; i < uint64_t{index} + count && i <= std::numeric_limits<uint32_t>::max(); ++i) {
      urgent_.insert(static_cast<uint32_t>(i));
    }
    timetable_.Initialize(index);
  }
  segment_event_.notify_all();
}

void LiveDownloadController::MonitoringThread() {
  VLOG_INFO << "[Initialize] DownloadController::MonitoringThread ";
  while (!released()) {
    if (DispatchNext()) continue;
    TrimCompleted();
    ReapFinishedTasks();
    WaitForWork();
  }
  VLOG_INFO << "[Release] DownloadController::MonitoringThread ";
}

}  // namespace vesk
