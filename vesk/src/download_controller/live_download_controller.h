// vesk::LiveDownloadController: the live channel's download controller (the only kind):
// the monitoring loop and the seek rule.
#pragma once

#include "download_controller/download_controller.h"

namespace vesk {

class LiveDownloadController : public DownloadController {
 public:
  using DownloadController::DownloadController;
  ~LiveDownloadController() override;

  // The seek target and the next seeking_consecutive_count − 1 segments become urgent
  // (replacing any earlier urgent set) and the timetable is anchored at the target.
  void NotifySeeked(uint32_t index) override;

 protected:
  void MonitoringThread() override;
};

}  // namespace vesk
