// vesk::DownloadController: decides for each segment a live channel learns of whether it
// comes from the peers or from the media origin, and when. A monitoring thread hands
// every announced segment, in index order, to a decision task of its own; the task waits
// for the peers while the segment can still arrive before it is played, and asks the
// origin (through the downloaders, as router messages) when that time runs out, when
// the segment is origin-only, or when a seek made it urgent. It repeats unanswered
// requests as configured and reports its decisions to "Log Server" (records 8 and 9).
//
// Owned by the live channel, which calls EnqueueSegment, CompleteSegment and
// NotifySeeked from its message lanes. Everything the controller points at belongs to
// the channel and outlives it. The clock is injectable for tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "channel/channel_config.h"
#include "download_controller/download_controller_observer.h"
#include "download_controller/playback_timetable.h"
#include "segment/segment_context.h"
#include "segment/segment_contexts.h"
#include "server/fennlive_downloader.h"
#include "server/live_setting.h"
#include "server/yarro_downloader.h"
#include "wex/steady_clock.h"

namespace vesk {

class DownloadController {
 public:
  using Clock = wex::SteadyClock;
  // Completed indexes kept while idle.
  static constexpr size_t kCompletedKept = 10;

  // `channel` gives the channel id and service id; `library_version` (may be null) goes
  // to the music-service downloader. No clock: the steady clock.
  DownloadController(DownloadControllerObserver* observer, const DownloadControllerConfig* config,
                     const ChannelConfig* channel, const SegmentContexts* contexts,
                     const LiveText* library_version = nullptr, Clock clock = {});
  virtual ~DownloadController();
  DownloadController(const DownloadController&) = delete;
  DownloadController& operator=(const DownloadController&) = delete;

  // The first call anchors the timetable at `start_index` and starts the monitoring
  // thread; later calls do nothing.
  void Initialize(uint32_t start_index);
  // Ends every wait, joins the monitoring thread and waits for every decision task.
  void Release();

  void EnqueueSegment(uint32_t index);
  void CompleteSegment(uint32_t index);
  virtual void NotifySeeked(uint32_t index) = 0;

  void set_location(std::string location) { location_.Set(std::move(location)); }

  // One origin request for the segment (none when its context is gone, when the
  // generator does not hold it, or for another service). Before the host located the
  // segment the request waits for it.
  void QuickRequestSegmentDownload(uint32_t index);
  // The host said where the segment lives: a request that waited for it goes now.
  void OnLocated(uint32_t index);

  // For tests and status.
  PlaybackTimetable& timetable() { return timetable_; }
  size_t task_count() const;
  // How often the monitoring thread's idle wait has ended.
  uint64_t idle_wakeups() const;

 protected:
  virtual void MonitoringThread() = 0;

  // Pieces the monitoring thread and the seek handling are made of.
  bool DispatchNext();  // one pending segment handed to a task; false when none was pending
  void TrimCompleted();
  void ReapFinishedTasks();
  // The idle pause: returns once there is something to dispatch, trim or reap, or on release.
  void WaitForWork();
  void StartSegmentDownloader(std::shared_ptr<SegmentContext> context);
  bool ProcessUrgentSegment(uint32_t index);
  void RequestSegmentDownload(uint32_t index);
  bool WaitForSegment(uint32_t index, int64_t timeout_ms);
  void RecordServerDownload(uint32_t index);
  void RecordWaitingLog(uint32_t index, int32_t measured_waiting_ms, int64_t start_ns, bool waited_in_time);
  void SegmentLine(uint32_t index, std::string_view text) const;
  // The line that ends a request's wait for the host's location (begun at `since_ns`).
  void LocationWaitEnded(uint32_t index, int64_t since_ns);
  int64_t Now() const;
  bool released() const;

  mutable std::mutex lock_;  // before the contexts' lock and the timetable's mutex
  std::condition_variable segment_event_;
  // Wakes the monitoring thread: a segment announced or completed, a task ended, release.
  std::condition_variable work_event_;
  bool released_ = false;
  size_t ended_tasks_ = 0;  // tasks that ended and are not collected yet
  uint64_t idle_wakeups_ = 0;
  std::set<uint32_t> pending_;
  std::set<uint32_t> started_;
  std::set<uint32_t> completed_;
  std::set<uint32_t> urgent_;

  DownloadControllerObserver* const observer_;
  const DownloadControllerConfig* const config_;
  const ChannelConfig* const channel_;
  const SegmentContexts* const contexts_;
  YarroDownloader yarro_downloader_;
  FennLiveDownloader fenn_live_downloader_;
  LiveText location_;
  Clock clock_;
  PlaybackTimetable timetable_;

 private:
  std::mutex control_;  // Initialize against Release
  std::thread monitoring_thread_;
  bool initialized_ = false;  // under control_
  mutable std::mutex tasks_lock_;
  std::deque<std::future<void>> tasks_;
};

}  // namespace vesk
