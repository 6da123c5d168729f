/*
 * Maps host handles to channels and decides when a channel may be deleted. A handle points to a
 * cell, and the cell points to the channel's target, so a target can be replaced or removed while
 * the handle stays the same. Release and Close empty the cell, stop and unlist the target, pause,
 * then delete it or defer it while references are held; the last Drop wakes a collector thread
 * that deletes it. Reference counts and cell targets are guarded by handleLock_, the maps and
 * lists by listLock_. Nested locks are taken in the order releaseLock_, handleLock_, listLock_,
 * collectLock_.
 */
#include "api/channel_handles.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "channel/channel_list.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/system_parameters.h"
#include "tree/overlay_manager.h"
#include "wex/file_log.h"
#include "wex/scope_exit.h"

namespace qvl {

ChannelHandles::ChannelHandles(Options options) : options_(std::move(options)) {}

// Clear can start the collector again for targets that are still held, so it has to be stopped
// once more before the members go away.
ChannelHandles::~ChannelHandles() {
  Clear();
  StopCollector();
}

// Does nothing when the option is off or a thread is already running, so it can be called at every
// deferral. A wake-up requested before the thread exists is not lost: collectDue_ stays set and
// the first wait returns at once.
void ChannelHandles::StartCollector() {
  std::lock_guard hold(collectLock_);
  if (!options_.collector || collector_.joinable()) return;
  collectStop_ = false;
  collector_ = std::thread([this] { Collect(); });
}

void ChannelHandles::StopCollector() {
  std::thread collector;
  {
    std::lock_guard hold(collectLock_);
    collectStop_ = true;
    // The thread is moved out so that the join runs without collectLock_, which Collect must take
    // again before it can see collectStop_. It also leaves collector_ empty, so a later
    // StartCollector can start a new thread.
    collector = std::move(collector_);
  }
  collectWake_.notify_all();
  if (collector.joinable()) collector.join();
}

void ChannelHandles::Collect() {
  std::unique_lock hold(collectLock_);
  while (!collectStop_) {
    collectWake_.wait(hold, [this] { return collectDue_ || collectStop_; });
    // Reset before the lock is given up, so a Drop during the collection sets it again and causes
    // another pass. The lock is released because CollectDeferred takes handleLock_, and Clear
    // takes collectLock_ while holding that one.
    collectDue_ = false;
    hold.unlock();
    CollectDeferred();
    hold.lock();
  }
}

ChannelHandles& ChannelHandles::GetInstance() {
  // Never destroyed: host threads may still hold handles while the process exits.
  static ChannelHandles* instance = new ChannelHandles(Options{
      [] { return CQVLSysParam::GetInstance().Get(SysParam::QVL_APPLY_CHANNEL_REF_COUNT) != 0; },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [](uint64_t root_id) {
        if (CQVLOverlayManager* overlays = CQVLOverlayManager::ExistingInstance()) overlays->RemoveByRoot(root_id);
      },
      [] { return (CQVLSettings::GetInstance().GetOpMode() & kOpModeRelay) != 0; }, true});
  // The static initializer installs the hook once, after the instance exists, so that a changed
  // channel id also moves the entry in these maps.
  static const bool change_installed = [] {
    SetListedChannelChange([](uint64_t old_id, uint64_t new_id) { instance->Change(old_id, new_id); });
    return true;
  }();
  (void)change_installed;
  return *instance;
}

// Takes ownership of the target and returns the cell that serves as the handle. Both maps are
// filled under one hold of the locks, so a lookup cannot find the id in one and miss it in the
// other.
HandleCell* ChannelHandles::Register(std::unique_ptr<HandleTarget> target) {
  std::lock_guard handle(handleLock_);
  std::lock_guard list(listLock_);
  const uint64_t id = target->ChannelId();
  auto cell = std::make_unique<HandleCell>();
  HandleCell* raw = cell.get();
  raw->target = target.release();
  // An entry of the same id is overwritten; its cell still holds its channel.
  channels_[id] = raw->target;
  cells_[id] = raw;
  liveCells_.push_back(std::move(cell));
  return raw;
}

bool ChannelHandles::IsListed(uint64_t channel_id) {
  std::lock_guard list(listLock_);
  return channels_.count(channel_id) != 0;
}

// Moves the entries of a channel to its new id; target and cell stay the same, so the host's
// handle is unaffected. Nothing changes when the ids are equal or either map lacks the old one.
void ChannelHandles::Change(uint64_t old_id, uint64_t new_id) {
  std::lock_guard list(listLock_);
  auto channel = channels_.find(old_id);
  auto cell = cells_.find(old_id);
  if (old_id == new_id || channel == channels_.end() || cell == cells_.end()) return;
  HandleTarget* target = channel->second;
  HandleCell* raw = cell->second;
  channels_.erase(channel);
  cells_.erase(cell);
  channels_[new_id] = target;
  cells_[new_id] = raw;
}

// With loose set, a channel also counts when the first id of its chain matches. The except target
// is passed over, so a channel can ask whether another one is listed for the same id.
bool ChannelHandles::IsListedFor(uint64_t channel_id, bool loose, const HandleTarget* except) {
  std::lock_guard list(listLock_);
  return std::any_of(channels_.begin(), channels_.end(), [&](const auto& entry) {
    if (entry.second == except) return false;
    return entry.first == channel_id || (loose && entry.second->FirstChainId() == channel_id);
  });
}

// Returns the target with a reference added, which the caller gives back through Drop. A stopped
// channel is treated as not listed.
HandleTarget* ChannelHandles::HoldListed(uint64_t channel_id) {
  std::lock_guard handle(handleLock_);
  std::lock_guard list(listLock_);
  auto found = channels_.find(channel_id);
  if (found == channels_.end() || found->second->IsStopped()) return nullptr;
  ++found->second->refCount_;
  return found->second;
}

// Puts a new target behind an existing handle. The old one is returned unlisted but neither
// stopped nor deleted, so the caller takes it over; it is null when the cell was empty.
HandleTarget* ChannelHandles::Replace(HandleCell* cell, std::unique_ptr<HandleTarget> next) {
  std::lock_guard handle(handleLock_);
  std::lock_guard list(listLock_);
  HandleTarget* old = cell->target;
  if (old != nullptr) {
    const uint64_t old_id = old->ChannelId();
    auto listed = channels_.find(old_id);
    // The id may by now belong to another target, whose entry must stay.
    if (listed != channels_.end() && listed->second == old) {
      channels_.erase(listed);
      cells_.erase(old_id);
    }
  }
  const uint64_t id = next->ChannelId();
  cell->target = next.release();
  channels_[id] = cell->target;
  cells_[id] = cell;
  return old;
}

// The ids are copied first because the target may be deleted before the last log line.
// releaseLock_ is held through the pause, so releases run one after another: two at once take at
// least 1000 ms together.
void ChannelHandles::ReleaseTarget(HandleTarget* target) {
  std::lock_guard release(releaseLock_);
  const uint64_t channel_id = target->ChannelId();
  const uint64_t root_id = target->RootId();
  WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(channel_id));
  target->Stop(0);
  WEX_LOG_INFO("end");
  // Unlist answers true when no listed channel shares the root, so what hangs on a root goes only
  // with its last channel.
  if (Unlist(channel_id, root_id, target)) options_.root_released(root_id);
  options_.sleep(std::chrono::milliseconds(500));
  DeleteOrDefer(target, channel_id, root_id);
  WEX_LOG_INFO("delete channel[%lld]", static_cast<long long>(channel_id));
}

// References are taken for the whole list first, then the work runs without locks, so it can call
// methods here that take them.
void ChannelHandles::ForEachListed(const std::function<void(HandleTarget&)>& work) {
  std::vector<HandleTarget*> listed;
  {
    std::lock_guard handle(handleLock_);
    std::lock_guard list(listLock_);
    for (auto& entry : channels_) {
      ++entry.second->refCount_;
      listed.push_back(entry.second);
    }
  }
  for (HandleTarget* target : listed) {
    wex::ScopeExit drop([this, target] { Drop(target); });
    work(*target);
  }
}

HandleTarget* ChannelHandles::Acquire(HandleCell* cell) {
  std::lock_guard handle(handleLock_);
  if (cell == nullptr || cell->target == nullptr) return nullptr;
  ++cell->target->refCount_;
  return cell->target;
}

// Null means either a time-out or a handle without a channel. The lock is tried once before the
// deadline is looked at, so a time-out of 0 still makes one attempt.
HandleTarget* ChannelHandles::TryAcquire(HandleCell* cell, std::chrono::milliseconds timeout) {
  // Polled rather than a timed lock: the sanitizers do not follow the clock-based timed
  // lock of the C library, and a host asking with a time-out can spare a millisecond.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock handle(handleLock_, std::try_to_lock);
  while (!handle.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handle.try_lock();
  }
  if (cell == nullptr || cell->target == nullptr) return nullptr;
  ++cell->target->refCount_;
  return cell->target;
}

void ChannelHandles::Drop(HandleTarget* target) {
  bool last = false;
  {
    std::lock_guard handle(handleLock_);
    // Decided under the lock, and the target is not touched afterwards, since a collection may
    // delete it as soon as the count is 0.
    last = --target->refCount_ == 0 && target->deferred_;
  }
  if (last && options_.collector) {
    {
      std::lock_guard hold(collectLock_);
      collectDue_ = true;
    }
    collectWake_.notify_one();
  }
}

// Takes the target out of the cell in one locked step. Of two callers closing the same handle, one
// gets the target and the other null, so it is torn down once.
HandleTarget* ChannelHandles::Empty(HandleCell* cell) {
  std::lock_guard handle(handleLock_);
  if (cell == nullptr) return nullptr;
  HandleTarget* target = cell->target;
  cell->target = nullptr;
  return target;
}

bool ChannelHandles::Unlist(uint64_t channel_id, uint64_t root_id, const HandleTarget* target) {
  std::lock_guard list(listLock_);
  // A switch may already have listed the channel that took this one's place.
  auto listed = channels_.find(channel_id);
  if (listed != channels_.end() && listed->second == target) {
    channels_.erase(listed);
    cells_.erase(channel_id);
  }
  return std::none_of(channels_.begin(), channels_.end(),
                      [root_id](const auto& entry) { return entry.second->RootId() == root_id; });
}

// Ends the life of a target that is already stopped and unlisted. With counting applied and two
// references held it is deferred: the first Drop leaves 1 and does nothing, the second reaches 0
// and wakes the collector. With counting off it is deleted at once, whatever the count.
void ChannelHandles::DeleteOrDefer(HandleTarget* target, uint64_t channel_id, uint64_t root_id) {
  target->ClearChannelInfo();
  bool defer = false;
  {
    std::lock_guard handle(handleLock_);
    const int32_t references = target->refCount_;
    defer = options_.apply_ref_count() && references >= 1;
    if (defer) {
      std::lock_guard list(listLock_);
      deferred_.push_back(target);
      target->deferred_ = true;
      WEX_LOG_INFO("[%lld/%lld] m_refCount=%d", static_cast<long long>(channel_id), static_cast<long long>(root_id),
                   references);
    }
  }
  if (defer) {
    // From here the target may already be gone: its last reference can drop at any time.
    StartCollector();
    return;
  }
  delete target;
}

// Released cells are kept, not freed, so a host that uses an old handle reads a cell with a null
// target instead of freed memory.
void ChannelHandles::KeepReleasedCell(HandleCell* cell) {
  std::lock_guard list(listLock_);
  auto owned = std::find_if(liveCells_.begin(), liveCells_.end(),
                            [cell](const std::unique_ptr<HandleCell>& live) { return live.get() == cell; });
  if (owned == liveCells_.end()) return;  // not one of ours; never freed here
  releasedCells_.push_back(std::move(*owned));
  liveCells_.erase(owned);
}

uint32_t ChannelHandles::Release(HandleCell* cell) {
  WEX_LOG_INFO("start");
  // ReleaseTarget locks this again on the same thread, so the mutex has to be a recursive one.
  std::lock_guard release(releaseLock_);
  HandleTarget* target = Empty(cell);
  if (target == nullptr) {
    WEX_LOG_ERROR("no valid channel");
    WEX_LOG_INFO("end");
    return kResultInvalidArgument;
  }
  ReleaseTarget(target);
  KeepReleasedCell(cell);
  WEX_LOG_INFO("end");
  return kResultOk;
}

// Differs from Release in that it can record a stop error before stopping, does not take
// releaseLock_, and leaves the root's overlays alone because the answer of Unlist is not used.
uint32_t ChannelHandles::Close(HandleCell* cell, uint32_t stop_error) {
  WEX_LOG_INFO("start");
  HandleTarget* target = Empty(cell);
  if (target == nullptr) {
    WEX_LOG_ERROR("no valid channel");
    return kResultInvalidArgument;
  }
  const uint64_t channel_id = target->ChannelId();
  const uint64_t root_id = target->RootId();
  if (stop_error != 0) target->SetStopError(stop_error);
  WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(channel_id));
  target->Stop(0);
  WEX_LOG_INFO("end");
  Unlist(channel_id, root_id, target);
  options_.sleep(std::chrono::milliseconds(options_.relay_mode() ? 500 : 1000));
  DeleteOrDefer(target, channel_id, root_id);
  KeepReleasedCell(cell);
  WEX_LOG_INFO("delete channel");
  WEX_LOG_INFO("end");
  return kResultOk;
}

uint32_t ChannelHandles::Stop(HandleCell* cell, uint32_t reason) {
  return Guard(cell, kResultInvalidArgument, [reason](HandleTarget& target) {
    target.Stop(reason);
    return kResultOk;
  });
}

bool ChannelHandles::IsStopped(HandleCell* cell) {
  // The work answers 0 or 1, so -1 can only stand for a handle without a channel, which is then
  // reported as stopped.
  const int answer = Guard(cell, -1, [](HandleTarget& target) {
    const bool stopped = target.IsStopped();
    if (stopped) WEX_LOG_INFO("already stopped");
    WEX_LOG_INFO("end(%d)", stopped ? 1 : 0);
    return stopped ? 1 : 0;
  });
  if (answer < 0) {
    WEX_LOG_ERROR("invalid channel");
    return true;
  }
  return answer == 1;
}

void ChannelHandles::Suspend(HandleCell* cell) {
  Guard(cell, 0, [](HandleTarget& target) {
    target.suspended_.store(true, std::memory_order_release);
    return 0;
  });
}

void ChannelHandles::Resume(HandleCell* cell) {
  Guard(cell, 0, [](HandleTarget& target) {
    target.suspended_.store(false, std::memory_order_release);
    return 0;
  });
}

// Either id may be left out, but not both. With only the root given, the first listed channel of
// that root is taken; with both given, the channel must also belong to the root or the result is
// null.
HandleCell* ChannelHandles::GetChannelHandle(uint64_t channel_id, uint64_t root_id) {
  std::lock_guard handle(handleLock_);
  std::lock_guard list(listLock_);
  if (channel_id == kIdNotGiven && root_id == kIdNotGiven) return nullptr;
  if (channel_id == kIdNotGiven) {
    auto found = std::find_if(channels_.begin(), channels_.end(),
                              [root_id](const auto& entry) { return entry.second->RootId() == root_id; });
    if (found == channels_.end()) return nullptr;
    channel_id = found->first;
  }
  auto cell = cells_.find(channel_id);
  if (cell == cells_.end()) return nullptr;
  if (root_id != kIdNotGiven) {
    HandleTarget* target = cell->second->target;
    if (target == nullptr || target->RootId() != root_id) return nullptr;
  }
  return cell->second;
}

// Targets still referenced are moved to the front and stay; the rest leave the list under the
// locks and are deleted after them, so no destructor runs with a lock held.
size_t ChannelHandles::CollectDeferred() {
  std::vector<HandleTarget*> done;
  {
    std::lock_guard handle(handleLock_);
    std::lock_guard list(listLock_);
    auto keep = std::partition(deferred_.begin(), deferred_.end(),
                               [](const HandleTarget* target) { return target->refCount_ > 0; });
    done.assign(keep, deferred_.end());
    deferred_.erase(keep, deferred_.end());
  }
  for (HandleTarget* target : done) delete target;
  return done.size();
}

size_t ChannelHandles::DeferredCount() {
  std::lock_guard list(listLock_);
  return deferred_.size();
}

int ChannelHandles::HeldCount() {
  std::lock_guard handle(handleLock_);
  std::lock_guard list(listLock_);
  std::vector<HandleTarget*> targets;
  for (const std::unique_ptr<HandleCell>& cell : liveCells_) {
    if (cell->target != nullptr) targets.push_back(cell->target);
  }
  targets.insert(targets.end(), deferred_.begin(), deferred_.end());
  std::sort(targets.begin(), targets.end());
  // A target reached by more than one way counts once.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return static_cast<int>(std::count_if(targets.begin(), targets.end(),
                                         [](const HandleTarget* target) { return target->refCount_ > 0; }));
}

// Waits for references to drop, then empties every live cell and deletes the targets. With a
// shutdown_wait of 30 ms it counts at 0, 10, 20 and 30 ms, sleeps three times and then goes on
// with what is still held.
void ChannelHandles::Clear() {
  StopCollector();
  constexpr auto kStep = std::chrono::milliseconds(10);
  std::chrono::milliseconds waited{0};
  for (int held = HeldCount(); held > 0; held = HeldCount()) {
    if (waited >= options_.shutdown_wait) {
      WEX_LOG_ERROR("error:not all channel terminated(rest=%d)", held);
      break;
    }
    std::this_thread::sleep_for(kStep);
    waited += kStep;
  }
  std::vector<HandleTarget*> targets;
  {
    std::lock_guard handle(handleLock_);
    std::lock_guard list(listLock_);
    for (std::unique_ptr<HandleCell>& cell : liveCells_) {
      if (cell->target != nullptr) targets.push_back(cell->target);
      cell->target = nullptr;
      WEX_LOG_ERROR("delete channel container");
      // Emptied cells are kept here as well, so handles the host still has stay readable after a
      // clear.
      releasedCells_.push_back(std::move(cell));
    }
    targets.insert(targets.end(), deferred_.begin(), deferred_.end());
    channels_.clear();
    cells_.clear();
    deferred_.clear();
    liveCells_.clear();
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // What an export still holds is deleted by its last reference's collection.
    auto held = std::partition(targets.begin(), targets.end(),
                               [](const HandleTarget* target) { return target->refCount_ <= 0; });
    for (auto kept = held; kept != targets.end(); ++kept) {
      (*kept)->deferred_ = true;
      deferred_.push_back(*kept);
    }
    const bool kept = held != targets.end();
    targets.erase(held, targets.end());
    // The collector was stopped at the start, so it has to run again for the targets kept above;
    // without it their last Drop would wake nobody.
    if (kept) StartCollector();
  }
  for (HandleTarget* target : targets) {
    WEX_LOG_ERROR("delete channel:ch=%lld", static_cast<long long>(target->ChannelId()));
    delete target;
  }
}

}  // namespace qvl
