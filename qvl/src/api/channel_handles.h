// The handles the host keeps for its channels. A handle is a heap cell holding one
// pointer to the channel; the cell, not the channel, is what the host holds, so a release
// empties it and a stale handle reads null instead of freed memory. Emptied cells stay
// allocated for the life of the table.
//
// Every export that takes a handle runs its work under the handle guard: a reference is
// taken under the handle lock, the work runs without it, and the reference is dropped
// under it again. A release unlists and stops the channel and deletes it at once only
// when no reference is held; otherwise the deletion is deferred until CollectDeferred
// finds its count back at 0.
//
// Lock order: release lock, then handle lock, then list lock. All three are re-entrant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "channel/handle_target.h"
#include "wex/scope_exit.h"

namespace qvl {

using HandleCell = ::QVL_CHANNEL_CELL;

inline constexpr uint64_t kIdNotGiven = 0xFFFFFFFFFFFFFFFFull;

class ChannelHandles {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  using RootReleased = std::function<void(uint64_t root_id)>;

  struct Options {
    // System parameter QVL_APPLY_CHANNEL_REF_COUNT: 0 deletes at release, whatever the count.
    std::function<bool()> apply_ref_count = [] { return true; };
    // The pauses that give a stopped channel's threads time to notice.
    Sleep sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    // Called when the last listed channel of a root went away (its overlay channels close).
    RootReleased root_released = [](uint64_t) {};
    // opMode bit 0 (relay operation): a shorter pause when a broadcaster closes.
    std::function<bool()> relay_mode = [] { return false; };
    // A thread of the table deletes deferred channels as their last reference goes;
    // without it the owner calls CollectDeferred.
    bool collector = false;
    // How long Clear waits for host threads to leave the exports that hold channels.
    std::chrono::milliseconds shutdown_wait{60000};
  };

  ChannelHandles() : ChannelHandles(Options{}) {}
  explicit ChannelHandles(Options options);
  ~ChannelHandles();
  ChannelHandles(const ChannelHandles&) = delete;
  ChannelHandles& operator=(const ChannelHandles&) = delete;

  // The process's table, the one the exports use.
  static ChannelHandles& GetInstance();

  // A new cell holding `target`, registered under the target's channel id (an existing
  // entry of that id is overwritten). The table owns the target from here on.
  HandleCell* Register(std::unique_ptr<HandleTarget> target);
  // True while a channel is listed under `channel_id`.
  bool IsListed(uint64_t channel_id);
  // Moves the channel and the cell listed under `old_id` to `new_id`, when both are listed.
  void Change(uint64_t old_id, uint64_t new_id);
  // Whether a channel other than `except` is listed under `channel_id`, or, when `loose`,
  // began the chain of switches of a listed channel with that id.
  bool IsListedFor(uint64_t channel_id, bool loose, const HandleTarget* except);

  // The handle guard: `work(target)` runs with a reference held; `invalid` is the answer
  // for a null handle or an empty cell.
  template <typename Work, typename Result>
  Result Guard(HandleCell* cell, Result invalid, Work&& work) {
    return RunHeld(Acquire(cell), invalid, std::forward<Work>(work));
  }
  // The same with the handle lock taken within `timeout`; `invalid` when it is not.
  template <typename Work, typename Result>
  Result TryGuard(HandleCell* cell, std::chrono::milliseconds timeout, Result invalid, Work&& work) {
    return RunHeld(TryAcquire(cell, timeout), invalid, std::forward<Work>(work));
  }

 private:
  template <typename Work, typename Result>
  Result RunHeld(HandleTarget* target, Result invalid, Work&& work) {
    if (target == nullptr) return invalid;
    wex::ScopeExit drop([this, target] { Drop(target); });
    return work(*target);
  }
  HandleTarget* TryAcquire(HandleCell* cell, std::chrono::milliseconds timeout);

 public:
  // Viewer release: empties the cell, stops (reason 0) and unlists the channel, pauses
  // 500 ms, then deletes or defers it. 0, or 0xE0000001 for a null or empty handle.
  // Releases are serialised.
  uint32_t Release(HandleCell* cell);
  // Broadcaster close: as Release, with the stop error recorded first, no overlay
  // clean-up, a 500 ms (relay mode) or 1000 ms pause, and not serialised with releases.
  uint32_t Close(HandleCell* cell, uint32_t stop_error);
  // 0 or 0xE0000001.
  uint32_t Stop(HandleCell* cell, uint32_t reason);
  // True for an invalid handle.
  bool IsStopped(HandleCell* cell);
  void Suspend(HandleCell* cell);
  void Resume(HandleCell* cell);
  // The registered cell by channel id and/or root id (kIdNotGiven: not given); no
  // reference is taken.
  HandleCell* GetChannelHandle(uint64_t channel_id, uint64_t root_id);

  // A reference on what the cell holds, or null for a null handle or an empty cell; every
  // reference taken is given back with Unhold.
  HandleTarget* Hold(HandleCell* cell) { return Acquire(cell); }
  // A reference on the channel listed under `channel_id` while it is not stopped.
  HandleTarget* HoldListed(uint64_t channel_id);
  void Unhold(HandleTarget* target) { Drop(target); }

  // The switch: under the handle lock the cell takes `next`, which is listed under its
  // own id with that cell, and the channel it held is unlisted. The table owns `next`
  // from here on; the old channel is the caller's to release with ReleaseTarget.
  HandleTarget* Replace(HandleCell* cell, std::unique_ptr<HandleTarget> next);
  // The viewer release of a channel no cell holds any more (Release after the cell is
  // emptied): stop, overlay clean-up of its root, pause, deletion now or deferred.
  void ReleaseTarget(HandleTarget* target);
  // The locks a switch holds across its whole run (see the lock order above).
  std::recursive_mutex& ReleaseLock() { return releaseLock_; }
  std::recursive_mutex& HandleLock() { return handleLock_; }

  // Runs `work` on every listed channel in id order, each with a reference held and no
  // lock of the table.
  void ForEachListed(const std::function<void(HandleTarget&)>& work);

  // Deletes the deferred channels whose count has fallen to 0; the number deleted. The
  // channel list's manager thread calls it.
  size_t CollectDeferred();
  size_t DeferredCount();
  // Ends the collector, waits up to the shutdown wait while a channel (listed or
  // deferred) is still held by an export, then deletes every channel no export holds and
  // empties every registered cell. A channel still held after the wait stays deferred;
  // cells stay allocated, so a late call on a handle gets the invalid answer.
  void Clear();

 private:
  HandleTarget* Acquire(HandleCell* cell);
  void Drop(HandleTarget* target);
  HandleTarget* Empty(HandleCell* cell);
  // Unlists `channel_id` when `target` is what is listed under it; true when no other
  // listed channel has `root_id` afterwards.
  bool Unlist(uint64_t channel_id, uint64_t root_id, const HandleTarget* target);
  void DeleteOrDefer(HandleTarget* target, uint64_t channel_id, uint64_t root_id);
  // How many channels, listed or deferred, an export holds now.
  int HeldCount();
  void KeepReleasedCell(HandleCell* cell);
  void Collect();
  void StartCollector();
  void StopCollector();

  Options options_;
  std::recursive_mutex releaseLock_;
  std::recursive_mutex handleLock_;
  std::recursive_mutex listLock_;
  // Under listLock_.
  std::map<uint64_t, HandleTarget*> channels_;
  std::map<uint64_t, HandleCell*> cells_;
  std::vector<std::unique_ptr<HandleCell>> liveCells_;
  std::vector<std::unique_ptr<HandleCell>> releasedCells_;
  std::vector<HandleTarget*> deferred_;

  // The collector: woken when a deferred channel's last reference goes.
  std::mutex collectLock_;
  std::condition_variable collectWake_;
  bool collectDue_ = false;
  bool collectStop_ = false;
  std::thread collector_;
};

}  // namespace qvl
