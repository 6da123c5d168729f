// vesk::Tasker: the engine's work queue. Items are pushed from any thread and handed,
// one at a time per lane, to a callback fixed at construction. Every message handler and
// the router own one; so do the request pools, the peer send and receive queues and the
// key store.
//
// A queue has one to four lanes, each a FIFO with its own lock and its own worker thread.
// Pushes spread over the lanes by rotation; an idle worker takes work from the other
// lanes. With one lane items run one at a time in push order; with several, no order
// holds between items and up to one item per lane runs at a time.
//
// Stop (also run by the destructor) delivers every item queued before it began and drops
// items pushed afterwards. An error thrown by the callback is contained in the worker:
// it neither ends the lane nor reaches the thread that stops the queue.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {

// Lane count for a requested count: 0 means the hardware thread count, clamped to 1..4.
uint32_t ResolveLaneCount(uint32_t requested, unsigned hardware_threads);
// ResolveLaneCount with the count the system reports.
uint32_t ResolveLaneCount(uint32_t requested);

namespace detail {
// Reports an error that escaped a queue or worker callback (to the log).
void ReportCallbackError(const char* where, std::exception_ptr error) noexcept;
}  // namespace detail

// One FIFO of a queue. Public because the worker's two takes are its interface.
template <typename T>
struct TaskLane {
  bool finished = false;  // set once when the queue stops
  std::deque<T> queue;
  std::mutex lock;
  std::condition_variable wake;
  // Set while the lane's own worker sleeps on `wake`; a push to a busy lane nudges an
  // idle worker so that it comes and takes the item.
  std::atomic<bool> waiting{false};
  bool nudged = false;  // guarded by lock

  // Non-waiting take: serves the lane even after it finished.
  std::optional<T> TryPop(bool& skipped) {
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
      skipped = true;
      return std::nullopt;
    }
    if (queue.empty()) return std::nullopt;
    return TakeFrontLocked();
  }
  // Like TryPop, but waits for the lock (it is only ever held for an append or a take).
  std::optional<T> LockedPop() {
    std::lock_guard guard(lock);
    if (queue.empty()) return std::nullopt;
    return TakeFrontLocked();
  }
  T TakeFrontLocked() {
    T item = std::move(queue.front());
    queue.pop_front();
    return item;
  }
};

template <typename T, bool kSingle = false>
class Tasker {
 public:
  using Callback = std::function<void(T)>;

  // Multi-lane queue; `lanes` 0 means hardware threads clamped to 1..4. Workers start at once.
  Tasker(Callback callback, uint32_t lanes)
    requires(!kSingle)
      : Tasker(std::move(callback), ResolveLaneCount(lanes), 0) {}
  // Single-lane queue.
  explicit Tasker(Callback callback)
    requires(kSingle)
      : Tasker(std::move(callback), 1, 0) {}
  // Queues of callables: the item itself is the work.
  explicit Tasker(uint32_t lanes)
    requires(!kSingle && std::invocable<T&>)
      : Tasker([](T item) { item(); }, lanes) {}
  Tasker()
    requires(kSingle && std::invocable<T&>)
      : Tasker([](T item) { item(); }) {}

  Tasker(const Tasker&) = delete;
  Tasker& operator=(const Tasker&) = delete;
  ~Tasker();

  // Queues the item; never waits longer than another push's append. Dropped after Stop began.
  void Push(T item);

  // Marks every lane finished and waits until the workers have delivered what was queued.
  // From inside the queue's own callback it cannot wait for itself: it only marks the
  // lanes finished, and the workers end after draining. Later calls return at once.
  void Stop();

  uint32_t lane_count() const { return lane_count_; }

 private:
  // What the workers use lives here, so that a worker that outlives its Tasker (the
  // queue was destroyed from inside its own callback) still finds it.
  struct Shared {
    Shared(Callback cb, uint32_t n) : callback(std::move(cb)), lanes(n), lane_count(n) {
      for (auto& lane : lanes) lane = std::make_unique<TaskLane<T>>();
    }
    Callback callback;
    std::vector<std::unique_ptr<TaskLane<T>>> lanes;
    const uint32_t lane_count;
    std::atomic<uint32_t> rotation{0};
    // Counts pushes into lanes whose worker was busy; a worker that is about to sleep
    // sees a change and looks at the other lanes once more instead.
    std::atomic<uint64_t> busy_pushes{0};
  };
  enum class Wait { kItem, kRetry, kEnd };

  Tasker(Callback callback, uint32_t lanes, int);
  static void Process(std::shared_ptr<Shared> shared, uint32_t own);
  static void NudgeIdle(Shared& shared, uint32_t busy_index);
  static Wait WaitOwn(TaskLane<T>& lane, const std::atomic<uint64_t>& busy_pushes,
                      uint64_t seen, std::optional<T>& out, bool& pass_on_nudge);
  static void Deliver(Shared& shared, T item);
  bool OnOwnWorker() const;

  const uint32_t lane_count_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;  // one per lane, in lane order
  std::mutex stop_lock_;              // serialises the joins of concurrent Stop calls
};

// ---------------------------------------------------------------------------------------
// Implementation.

namespace detail {
// The queue whose worker runs on this thread (null elsewhere).
inline thread_local const void* current_tasker = nullptr;
}  // namespace detail

template <typename T, bool kSingle>
Tasker<T, kSingle>::Tasker(Callback callback, uint32_t lanes, int)
    : lane_count_(lanes), shared_(std::make_shared<Shared>(std::move(callback), lanes)) {
  workers_.reserve(lanes);
  for (uint32_t i = 0; i < lanes; ++i) workers_.emplace_back(&Tasker::Process, shared_, i);
}

template <typename T, bool kSingle>
Tasker<T, kSingle>::~Tasker() {
  Stop();
  // Only left joinable when destroyed from inside the queue's own callback; those
  // workers keep the shared state alive until they end.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.detach();
  }
}

template <typename T, bool kSingle>
void Tasker<T, kSingle>::Push(T item) {
  Shared& shared = *shared_;
  const uint32_t n = shared.lane_count;
  const uint32_t r = shared.rotation.fetch_add(1, std::memory_order_relaxed);
  uint32_t chosen = n;
  bool owner_waiting = false;
  bool crowded = false;
  if (!kSingle && n > 1) {
    for (uint32_t k = 0; k < n && chosen == n; ++k) {
      const uint32_t index = (r + k) % n;
      TaskLane<T>& lane = *shared.lanes[index];
      std::unique_lock guard(lane.lock, std::try_to_lock);
      if (!guard.owns_lock() || lane.finished) continue;
      lane.queue.push_back(std::move(item));
      chosen = index;
      owner_waiting = lane.waiting.load();
      crowded = lane.queue.size() > 1;
    }
  }
  if (chosen == n) {
    const uint32_t index = kSingle ? 0 : r % n;
    TaskLane<T>& lane = *shared.lanes[index];
    std::lock_guard guard(lane.lock);
    if (lane.finished) return;  // stopped: dropped
    lane.queue.push_back(std::move(item));
    chosen = index;
    owner_waiting = lane.waiting.load();
    crowded = lane.queue.size() > 1;
  }
  TaskLane<T>& lane = *shared.lanes[chosen];
  if (owner_waiting) lane.wake.notify_one();
  // The lane's own worker is busy (or has a backlog): let an idle worker steal.
  if (n > 1 && (!owner_waiting || crowded)) NudgeIdle(shared, chosen);
}

template <typename T, bool kSingle>
void Tasker<T, kSingle>::NudgeIdle(Shared& shared, uint32_t busy_index) {
  // Pairs with WaitOwn: either the sleeper sees the new count, or we see it waiting.
  shared.busy_pushes.fetch_add(1);
  const uint32_t n = shared.lane_count;
  for (uint32_t k = 1; k < n; ++k) {
    TaskLane<T>& lane = *shared.lanes[(busy_index + k) % n];
    if (!lane.waiting.load()) continue;
    {
      std::lock_guard guard(lane.lock);
      // A worker with items of its own was already woken for them, and one already
      // nudged will look anyway: find one that is truly idle.
      if (!lane.waiting.load() || lane.nudged || !lane.queue.empty()) continue;
      lane.nudged = true;
    }
    lane.wake.notify_one();
    return;
  }
}

template <typename T, bool kSingle>
typename Tasker<T, kSingle>::Wait Tasker<T, kSingle>::WaitOwn(
    TaskLane<T>& lane, const std::atomic<uint64_t>& busy_pushes, uint64_t seen,
    std::optional<T>& out, bool& pass_on_nudge) {
  std::unique_lock guard(lane.lock);
  for (;;) {
    if (!lane.queue.empty()) {
      out.emplace(lane.TakeFrontLocked());
      // A nudge that arrived together with an item of our own must not be lost: the
      // caller hands it on to another idle worker.
      pass_on_nudge = lane.nudged;
      lane.nudged = false;
      return Wait::kItem;
    }
    if (lane.nudged) {
      lane.nudged = false;
      return Wait::kRetry;
    }
    if (lane.finished) return Wait::kEnd;
    lane.waiting.store(true);
    if (busy_pushes.load() != seen) {
      lane.waiting.store(false);
      return Wait::kRetry;
    }
    lane.wake.wait(guard, [&] { return !lane.queue.empty() || lane.nudged || lane.finished; });
    lane.waiting.store(false);
  }
}

template <typename T, bool kSingle>
void Tasker<T, kSingle>::Deliver(Shared& shared, T item) {
  try {
    shared.callback(std::move(item));
  } catch (...) {
    detail::ReportCallbackError("task queue", std::current_exception());
  }
}

template <typename T, bool kSingle>
void Tasker<T, kSingle>::Process(std::shared_ptr<Shared> shared_ptr, uint32_t own) {
  Shared& shared = *shared_ptr;
  detail::current_tasker = &shared;
  const uint32_t n = shared.lane_count;
  TaskLane<T>& own_lane = *shared.lanes[own];
  bool careful = false;  // after a nudge, wait for busy lane locks instead of skipping them
  for (;;) {
    const uint64_t seen = shared.busy_pushes.load();
    std::optional<T> item;
    bool skipped = false;
    for (uint32_t k = 0; k < n && !item; ++k) {
      TaskLane<T>& lane = *shared.lanes[(own + k) % n];
      if (careful) {
        item = lane.LockedPop();
      } else {
        item = lane.TryPop(skipped);
      }
    }
    // Before going to sleep, look into the lanes that were busy: an item left there may
    // have no other worker coming for it.
    for (uint32_t k = 0; k < n && !item && skipped && !careful; ++k) {
      item = shared.lanes[(own + k) % n]->LockedPop();
    }
    careful = false;
    if (!item) {
      bool pass_on_nudge = false;
      const Wait result = WaitOwn(own_lane, shared.busy_pushes, seen, item, pass_on_nudge);
      if (result == Wait::kEnd) break;
      if (result == Wait::kRetry) {
        careful = true;
        continue;
      }
      if (pass_on_nudge) NudgeIdle(shared, own);
    }
    Deliver(shared, std::move(*item));
  }
  detail::current_tasker = nullptr;
}

template <typename T, bool kSingle>
bool Tasker<T, kSingle>::OnOwnWorker() const {
  return detail::current_tasker == shared_.get();
}

template <typename T, bool kSingle>
void Tasker<T, kSingle>::Stop() {
  for (auto& lane : shared_->lanes) {
    {
      std::lock_guard guard(lane->lock);
      lane->finished = true;
    }
    lane->wake.notify_all();
  }
  if (OnOwnWorker()) return;  // a worker cannot wait for itself
  std::lock_guard guard(stop_lock_);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace vesk
