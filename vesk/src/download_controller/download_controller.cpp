/*
 * Takes the lowest pending index first, gives a segment whose context still exists a std::async
 * task that follows a SegmentDecision step by step, and sends origin requests through the
 * downloader of the channel's service. An index moves from pending_ to started_ to completed_, or
 * straight to completed_ when the segment arrives before its dispatch. lock_ guards these sets,
 * urgent_, released_ and ended_tasks_, which the two condition variables test: segment_event_
 * wakes decision tasks, work_event_ the monitoring thread. tasks_ has a lock of its own, never
 * held together with lock_. Initialize starts the thread once, and Release ends it for good.
 */
#include "download_controller/download_controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_router.h"
#include "download_controller/segment_decision.h"
#include "server/log_server.h"
#include "wex/scope_exit.h"

namespace vesk {
namespace {

constexpr const char* kLogServerName = "Log Server";
// A wait longer than this is as good as for ever, and keeps the deadline arithmetic of
// the condition variable in range.
constexpr int64_t kLongestWaitMs = int64_t{30} * 24 * 3600 * 1000;

void PostRecord(uint16_t id, const nlohmann::json& record) {
  Message message(id);
  message.to = kLogServerName;
  message.Append<Bytes>(nlohmann::json::to_msgpack(record));
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace

// config must not be null, since the address of one of its fields is taken here. timetable_ copies
// clock_, not the moved-from parameter; this relies on clock_ being declared before timetable_ in
// the class.
DownloadController::DownloadController(DownloadControllerObserver* observer, const DownloadControllerConfig* config,
                                       const ChannelConfig* channel, const SegmentContexts* contexts,
                                       const LiveText* library_version, Clock clock)
    : observer_(observer),
      config_(config),
      channel_(channel),
      contexts_(contexts),
      yarro_downloader_(&config->segment_default_size, library_version),
      clock_(std::move(clock)),
      timetable_(clock_) {}

// Only a backstop: by now the subclass part is gone and MonitoringThread is pure virtual again, so
// a subclass must call Release in its own destructor. This call then finds nothing left to join.
DownloadController::~DownloadController() { Release(); }

int64_t DownloadController::Now() const {
  return clock_ ? clock_() : wex::SteadyNowNs();
}

bool DownloadController::released() const {
  std::lock_guard guard(lock_);
  return released_;
}

void DownloadController::Initialize(uint32_t start_index) {
  try {
    std::lock_guard control(control_);
    if (initialized_) return;
    {
      std::lock_guard guard(lock_);
      if (released_) return;
    }
    // The anchor is set before the thread starts, because the first dispatch already compares its
    // index with the timetable's first index.
    timetable_.Initialize(start_index);
    monitoring_thread_ = std::thread([this] { MonitoringThread(); });
    initialized_ = true;
  } catch (const std::exception& e) {
    VLOG_FATAL << e.what();
  }
}

// Can be repeated: a second call finds no joinable thread and no tasks. It must not run on the
// monitoring thread or in a decision task, as it waits for both.
void DownloadController::Release() {
  try {
    std::lock_guard control(control_);
    {
      std::lock_guard guard(lock_);
      // Set under lock_ so that a waiter cannot test the old value and then fall asleep after the
      // notification has gone by.
      released_ = true;
    }
    segment_event_.notify_all();
    work_event_.notify_all();
    // Joined before tasks_ is emptied: once the thread is gone nothing dispatches any more, so the
    // swap below catches every task.
    if (monitoring_thread_.joinable()) monitoring_thread_.join();
    std::deque<std::future<void>> tasks;
    {
      std::lock_guard guard(tasks_lock_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      if (task.valid()) task.wait();
    }
  } catch (const std::exception& e) {
    VLOG_FATAL << e.what();
  }
}

void DownloadController::EnqueueSegment(uint32_t index) {
  {
    std::lock_guard guard(lock_);
    // A segment announced again after its dispatch or arrival gets no second task; one announced
    // twice while pending is merged by the set.
    if (started_.count(index) != 0 || completed_.count(index) != 0) return;
    pending_.insert(index);
  }
  work_event_.notify_one();
}

void DownloadController::CompleteSegment(uint32_t index) {
  {
    std::lock_guard guard(lock_);
    // Dropping it from pending_ means that a segment which arrives before its dispatch never gets
    // a task.
    pending_.erase(index);
    started_.erase(index);
    completed_.insert(index);
  }
  // All tasks share this event while each waits for its own index, so waking just one could miss
  // the right one.
  segment_event_.notify_all();
  work_event_.notify_one();
}

size_t DownloadController::task_count() const {
  std::lock_guard guard(tasks_lock_);
  return tasks_.size();
}

uint64_t DownloadController::idle_wakeups() const {
  std::lock_guard guard(lock_);
  return idle_wakeups_;
}

bool DownloadController::DispatchNext() {
  std::unique_lock guard(lock_);
  if (pending_.empty()) return false;
  const uint32_t index = *pending_.begin();
  pending_.erase(pending_.begin());
  std::shared_ptr<SegmentContext> context = contexts_->Get(index);
  // Still true: an index was used up, and the caller should go straight on to the next one.
  if (!context) return true;
  started_.insert(index);
  // Done before the task exists, so that the duration is already in the timetable when the task
  // asks for the expected time.
  timetable_.OnSegmentDispatched(index, context->duration);
  guard.unlock();
  try {
    auto task = std::async(std::launch::async, [this, context] {
      // Counted however the decision ends, so that the monitoring thread comes to collect it.
      wex::ScopeExit ended([this] {
        {
          std::lock_guard guard(lock_);
          ++ended_tasks_;
        }
        work_event_.notify_one();
      });
      StartSegmentDownloader(context);
    });
    std::lock_guard tasks(tasks_lock_);
    // The future has to be kept: the destructor of one from std::async blocks until its task ends,
    // which would stall the dispatch of every later segment.
    tasks_.push_back(std::move(task));
  } catch (const std::exception& e) {
    // No thread for the decision: the segment can still come from the peers.
    VLOG_FATAL << e.what();
  }
  return true;
}

// Forgets the lowest indexes first: with 12 completed, the two lowest go and ten stay.
void DownloadController::TrimCompleted() {
  std::lock_guard guard(lock_);
  while (completed_.size() > kCompletedKept) completed_.erase(completed_.begin());
}

void DownloadController::ReapFinishedTasks() {
  size_t collected = 0;
  {
    std::lock_guard guard(tasks_lock_);
    // Only finished tasks are collected; a running one is looked at again next pass.
    // Asking without a pause keeps a pass short however many tasks are waiting.
    for (size_t n = tasks_.size(); n > 0; --n) {
      std::future<void> task = std::move(tasks_.front());
      tasks_.pop_front();
      if (!task.valid()) continue;
      if (task.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        task.get();
        ++collected;
      } else {
        tasks_.push_back(std::move(task));
      }
    }
  }
  std::lock_guard guard(lock_);
  // Taken off only after tasks_lock_ is released. The minimum keeps the unsigned count from
  // wrapping below zero.
  ended_tasks_ -= std::min(ended_tasks_, collected);
}

// Each condition here is cleared by one step of the monitoring loop: dispatching, reaping or
// trimming. A condition that no step clears would make the loop spin.
void DownloadController::WaitForWork() {
  std::unique_lock guard(lock_);
  // A task counted as ended may not have handed back its future yet: the next pass
  // collects it.
  work_event_.wait(
      guard, [&] { return released_ || !pending_.empty() || ended_tasks_ > 0 || completed_.size() > kCompletedKept; });
  ++idle_wakeups_;
}

// True means completed, made urgent or released; callers that care must find out which. At 0 or
// below it tests once without sleeping.
bool DownloadController::WaitForSegment(uint32_t index, int64_t timeout_ms) {
  std::unique_lock guard(lock_);
  auto ready = [&] { return released_ || completed_.count(index) != 0 || urgent_.count(index) != 0; };
  if (timeout_ms <= 0) return ready();
  return segment_event_.wait_for(guard, std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs)), ready);
}

void DownloadController::StartSegmentDownloader(std::shared_ptr<SegmentContext> context) {
  const uint32_t index = context->index;
  // Whether the segment is origin-only is settled here for the whole decision, while the source is
  // read again after each wait and for the timetable.
  SegmentDecision decision(context->server_download_only || context->disputed.load(), context->source.load());
  DecisionAction action = decision.Begin(config_->prehave_waiting_timeout.load());
  int64_t start_ns = 0;
  for (;;) {
    if (!action.line.empty()) SegmentLine(index, action.line);
    if (action.request) RequestSegmentDownload(index);
    if (action.record_server_download) RecordServerDownload(index);
    if (action.record_waiting_log) {
      // The record holds 32 bits, so a wait computed from a time at the clock's end is cut to
      // 2147483647.
      const int64_t waiting = std::clamp<int64_t>(decision.waiting_ms(), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
      RecordWaitingLog(index, static_cast<int32_t>(waiting), start_ns, !decision.waiting_timed_out());
    }
    switch (action.next) {
      case DecisionAction::Next::kDone:
        return;
      case DecisionAction::Next::kWait: {
        const bool ok = WaitForSegment(index, action.wait_ms);
        action = decision.OnWaited(ok, context->source.load());
        break;
      }
      case DecisionAction::Next::kCheckUrgent:
        action = decision.OnUrgentChecked(ProcessUrgentSegment(index));
        break;
      case DecisionAction::Next::kTimetable: {
        const int64_t playback_ns = timetable_.ExpectedTime(index);
        start_ns = Now();
        const int64_t waiting = TimetableWaitMs(playback_ns, start_ns,
                                                config_->non_initial_segment_waiting_timeout.load(),
                                                context->source.load());
        action = decision.OnTimetable(waiting);
        break;
      }
    }
  }
}

bool DownloadController::ProcessUrgentSegment(uint32_t index) {
  {
    std::lock_guard guard(lock_);
    if (urgent_.count(index) == 0) return false;
    SegmentLine(index, "Urgent Request");
    // Erased before the request, because WaitForSegment also returns true for an urgent index and
    // would end the retries at once.
    urgent_.erase(index);
  }
  RequestSegmentDownload(index);
  RecordServerDownload(index);
  return true;
}

// Blocks through the retries. With a maximum of 2 and no answer, requests go at once, after one
// time-out and after two: three in all, with no wait after the last. Completion, a new seek to the
// segment or release ends it early.
void DownloadController::RequestSegmentDownload(uint32_t index) {
  QuickRequestSegmentDownload(index);
  for (uint32_t n = 1; n <= config_->segment_download_retry_max_count.load(); ++n) {
    if (WaitForSegment(index, config_->segment_download_timeout.load())) return;
    SegmentLine(index, "Server download retry (" + std::to_string(n) + "/" +
                           std::to_string(config_->segment_download_retry_max_count.load()) + ")");
    QuickRequestSegmentDownload(index);
  }
}

void DownloadController::QuickRequestSegmentDownload(uint32_t index) {
  std::shared_ptr<SegmentContext> context = contexts_->Get(index);
  if (!context) return;
  // Only the host says where a segment lives; one that peers alone announced waits for it.
  if (!context->located()) {
    int64_t none = 0;
    // Only the first request notes its time, so retries do not restart the measured wait. Zero
    // means that nobody waits, hence a clock reading of 0 is stored as 1.
    const bool first = context->location_awaited_ns.compare_exchange_strong(none, std::max<int64_t>(1, Now()));
    // Looked at again: the host may have located it before the wait was noted.
    if (!context->located()) {
      if (first) SegmentLine(index, "Server download waits for the host's location");
      return;
    }
  }
  // Whoever swaps the time out owns the waiting request. If this call takes it, OnLocated finds 0
  // and sends nothing; if OnLocated was first, this finds 0 and writes no second line.
  if (const int64_t since = context->location_awaited_ns.exchange(0); since != 0) LocationWaitEnded(index, since);
  const std::string origin = context->origin();
  observer_->OnServerDownloadRequested(index);
  const std::string& channel_id = channel_->channel_id;
  switch (channel_->service_id) {
    case kServiceYarro:
      yarro_downloader_.Download(origin, location_.Get(), channel_id, index, context->size.load());
      break;
    case kServiceFennLive: {
      // Three outcomes: no ranges means nothing is fetched, a first pair spanning everything means
      // the whole segment, and otherwise just the missing pieces are asked for.
      RangePairs ranges = observer_->GetIncompleteRange(index);
      if (ranges.empty()) {
        VLOG_WARN << "GetIncompleteRange Failed : " << index;
      } else if (ranges.front() == std::pair<uint32_t, uint32_t>(0, 0xFFFFFFFFu)) {
        fenn_live_downloader_.Download(origin, location_.Get(), channel_id, index, context->size.load());
      } else {
        fenn_live_downloader_.DownloadRanges(origin, channel_id, index, std::move(ranges));
      }
      break;
    }
    default:
      break;
  }
}

void DownloadController::OnLocated(uint32_t index) {
  std::shared_ptr<SegmentContext> context = contexts_->Get(index);
  if (!context) return;
  // Taken once: a request that goes by another way meanwhile is not sent twice.
  const int64_t since = context->location_awaited_ns.exchange(0);
  if (since == 0) return;
  LocationWaitEnded(index, since);
  QuickRequestSegmentDownload(index);
}

void DownloadController::LocationWaitEnded(uint32_t index, int64_t since_ns) {
  // The floor at 0 covers a start that was stored as 1 while the clock still reads 0.
  SegmentLine(index, "Server download goes: the host located it after " +
                         std::to_string(std::max<int64_t>(0, Now() - since_ns) / wex::kNsPerMs) + " ms");
}

void DownloadController::RecordServerDownload(uint32_t index) {
  PostRecord(LogServer::kServerDownload, {{"channel", channel_->channel_id}, {"index", index}});
}

// The measured time is the wait that was planned, the real one what has passed since start_ns. The
// record follows the request, so after a time-out the real time includes the retries too.
void DownloadController::RecordWaitingLog(uint32_t index, int32_t measured_waiting_ms, int64_t start_ns,
                                          bool waited_in_time) {
  const int64_t real_ms = (Now() - start_ns) / 1000000;
  PostRecord(LogServer::kWaitingLog, {{"channel", channel_->channel_id},
                                      {"index", index},
                                      {"measured_waiting_time", measured_waiting_ms},
                                      {"real_waiting_time", real_ms},
                                      {"waiting_timeout", !waited_in_time}});
}

void DownloadController::SegmentLine(uint32_t index, std::string_view text) const {
  VLOG_INFO << "[DC][" << channel_->channel_id << "][" << index << "] " << text;
}

}  // namespace vesk
