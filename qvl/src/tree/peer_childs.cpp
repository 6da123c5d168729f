/*
 * Keeps accepted connections in two lists: one while their single request is answered, one while
 * they are served. ProcessChild puts a connection in the first list and starts its thread; that
 * thread later calls Admitted, which moves the same object to the second list, where the
 * broadcasts reach it. Ended children are unlinked under a list's lock but destroyed after it is
 * released, because a destructor joins threads that may want the same lock. Stop marks the list
 * and tells the served children; Join then does the waiting and the deleting, so it has to follow
 * Stop.
 */
#include "tree/peer_childs.h"

#include <algorithm>
#include <bit>
#include <random>

#include "admission/child_admission.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

constexpr auto kMonitorPeriod = std::chrono::seconds(1);

using ChildList = std::list<std::unique_ptr<CQVLPeerChild>>;

// Unlinks the ended members; the caller deletes them without the list's lock.
ChildList TakeEnded(ChildList& list) {
  ChildList ended;
  for (auto it = list.begin(); it != list.end();) {
    // The successor is taken first: splice moves the node into `ended`, and stepping on from it
    // afterwards would walk the wrong list.
    auto next = std::next(it);
    if ((*it)->Ended()) ended.splice(ended.end(), list, it);
    it = next;
  }
  return ended;
}

}  // namespace

CQVLPeerChilds::CQVLPeerChilds(ChildListChannel* channel) : channel_(channel) {}

CQVLPeerChilds::~CQVLPeerChilds() {
  Stop(0);
  Join();
}

bool CQVLPeerChilds::Start() {
  std::lock_guard hold(monitorLock_);
  // True without a new thread when one exists or the list is stopped. Stop sets monitorStop_ under
  // this same lock, so no monitor can appear after it that Join would miss.
  if (monitor_.joinable() || monitorStop_) return true;
  try {
    monitor_ = std::thread([this] { MonitorProc(); });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create receiving thread", static_cast<unsigned>(error.code().value()));
    return false;
  }
  return true;
}

void CQVLPeerChilds::MonitorProc() {
  WEX_LOG_INFO("start");
  std::unique_lock hold(monitorLock_);
  while (!monitorStop_) {
    // True means the stop; a plain time-out falls through to a collection. The lock is dropped
    // around Collect, which may wait for a child's threads, so Stop is not held up meanwhile.
    if (monitorWake_.wait_for(hold, kMonitorPeriod, [this] { return monitorStop_; })) break;
    hold.unlock();
    Collect();
    hold.lock();
  }
  WEX_LOG_INFO("stop:i got it");
}

void CQVLPeerChilds::Stop(int reason) {
  // The first caller's reason counts; later calls change nothing. Pending connections are not told
  // here: Join stops them, and Admitted checks the flag for one that crosses over in between.
  if (stopped_.exchange(true)) return;
  WEX_LOG_INFO("start:reason=%d", reason);
  {
    std::lock_guard hold(monitorLock_);
    monitorStop_ = true;
  }
  monitorWake_.notify_all();
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) child->Stop(reason);
  WEX_LOG_INFO("end");
}

void CQVLPeerChilds::Join() {
  // A second caller waits here until the first has finished, then finds empty lists and no
  // monitor.
  std::lock_guard joining(joinLock_);
  std::thread monitor;
  {
    std::lock_guard hold(monitorLock_);
    // Moved out and joined without monitorLock_, because the monitor needs that lock to see the
    // stop and end.
    monitor.swap(monitor_);
  }
  if (monitor.joinable()) monitor.join();
  // A request still being answered ends at once: its receive gives up on the stop.
  ChildList pending;
  {
    std::lock_guard hold(peerLock_);
    // Emptied under the lock but destroyed without it: a serving thread inside Admitted may be
    // waiting for peerLock_. It then finds itself unlisted and returns, so the destructor can join
    // it.
    pending.swap(peerList_);
  }
  for (auto& child : pending) child->Stop(0);
  pending.clear();
  ChildList children;
  {
    std::lock_guard hold(childLock_);
    children.swap(childList_);
  }
  // Each destructor joins that child's threads; every child was stopped already.
  children.clear();
}

bool CQVLPeerChilds::ProcessChild(AcceptedPeer& peer) {
  // Tested before the move, so on false the caller still holds the connection. After the move the
  // answer is true even when the thread cannot be created, since the child has taken the socket.
  if (stopped_.load() || channel_->IsStopped()) return false;
  auto child = std::make_unique<CQVLPeerChild>(channel_, this, std::move(peer));
  CQVLPeerChild& started = *child;
  // Listed and started under one hold: Collect cannot take and destroy a child whose
  // thread is still being made.
  std::lock_guard hold(peerLock_);
  peerList_.push_back(std::move(child));
  if (!started.Start()) {
    WEX_LOG_ERROR("error[0x%08X]:start child(ch=%lld,%s)", kResultThreadFailed,
                  static_cast<long long>(started.channelId), started.ToString().c_str());
  }
  return true;
}

// Runs on the child's own serving thread. The object changes lists by pointer, so `child` stays
// valid, and the two list locks are taken one after the other.
void CQVLPeerChilds::Admitted(CQVLPeerChild& child) {
  std::unique_ptr<CQVLPeerChild> moved;
  {
    std::lock_guard hold(peerLock_);
    for (auto it = peerList_.begin(); it != peerList_.end(); ++it) {
      if (it->get() == &child) {
        moved = std::move(*it);
        peerList_.erase(it);
        break;
      }
    }
  }
  if (!moved) return;
  {
    std::lock_guard hold(childLock_);
    // Requests from one address answered side by side all passed the admission's count:
    // the ones past its bound are served no further, as are those admitted after a stop.
    const std::string address = ConnectionAddress(child);
    // Counted before the newcomer is added. With kMaxChildrenPerAddress others live at the address
    // it is one too many and is stopped; with one fewer it still fits.
    const auto at_address = static_cast<size_t>(std::count_if(
        childList_.begin(), childList_.end(),
        [&](const auto& served) { return !served->IsAlreadyStopped() && ConnectionAddress(*served) == address; }));
    childList_.push_back(std::move(moved));
    // Stop may have walked the list before this child was in it. If Stop has yet to walk it, the
    // child is merely told twice, and the second time has no effect.
    if (stopped_.load()) child.Stop(0);
    if (at_address >= kMaxChildrenPerAddress) {
      WEX_LOG_ERROR("error:too many children at one address(%s)", child.ToString().c_str());
      child.Stop(kChildStopFailure);
    }
  }
  // Gives the new child its first fill now instead of at the next unit. It comes after the block
  // because BroadcastData takes childLock_ itself.
  BroadcastData(nullptr);
}

void CQVLPeerChilds::Collect() {
  // Takes the two locks in turn and destroys after each is released, so a slow join cannot hold up
  // the fan-out or new connections.
  ChildList ended_children;
  {
    std::lock_guard hold(childLock_);
    ended_children = TakeEnded(childList_);
  }
  for (auto& child : ended_children) WEX_LOG_INFO("remove child(ch=%lld,%s)", static_cast<long long>(child->channelId), child->ToString().c_str());
  ended_children.clear();
  ChildList ended_peers;
  {
    std::lock_guard hold(peerLock_);
    ended_peers = TakeEnded(peerList_);
  }
  ended_peers.clear();
}

size_t CQVLPeerChilds::ChildCount() {
  std::lock_guard hold(childLock_);
  return childList_.size();
}

size_t CQVLPeerChilds::PendingCount() {
  std::lock_guard hold(peerLock_);
  return peerList_.size();
}

int CQVLPeerChilds::GetServingStreamCount() {
  Collect();
  std::lock_guard hold(childLock_);
  int count = 0;
  // One per bit of the mask: 0x0000000B adds 3. A stopped child still counts until its thread has
  // ended.
  for (auto& child : childList_) count += std::popcount(child->RequestedStreams());
  return count;
}

uint64_t CQVLPeerChilds::DataWakeUps() {
  std::lock_guard hold(childLock_);
  uint64_t wake_ups = 0;
  for (auto& child : childList_) wake_ups += child->DataWakeUps();
  return wake_ups;
}

bool CQVLPeerChilds::StatusRows(std::vector<ChildStatusRow>& out) {
  if (IsAlreadyStopped()) return false;
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) {
    out.push_back({child->ToString(), child->RequestedStreams(), static_cast<int32_t>(child->CurrentBandwidth()),
                   child->TotalSent()});
  }
  return true;
}

bool CQVLPeerChilds::FindChild(const CQVLPeer& peer) {
  Collect();
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) {
    if (child->IsSamePeer(peer)) return true;
  }
  return false;
}

size_t CQVLPeerChilds::ChildrenAt(const std::string& address) {
  Collect();
  std::lock_guard hold(childLock_);
  return static_cast<size_t>(std::count_if(childList_.begin(), childList_.end(), [&](const auto& child) {
    // Stopped children are left out even before they are collected, so a leaving child frees its
    // place at once.
    return !child->IsAlreadyStopped() && ConnectionAddress(*child) == address;
  }));
}

void CQVLPeerChilds::UpdateAllChilds() {
  const bool audio_only = channel_->IsAudioOnly();
  const bool video_only = channel_->IsVideoOnly();
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) {
    if (!child->IsAlive()) continue;
    // A child already in the matching mode can still be served and is kept. With both modes on, a
    // child must have both to stay.
    if (audio_only && !child->AudioOnly()) {
      WEX_LOG_INFO("sorry, I can't support you because I'm in audio only(ch=%lld,%s)",
                   static_cast<long long>(child->channelId), child->ToString().c_str());
      child->Stop(0);
    }
    if (video_only && !child->VideoOnly()) {
      WEX_LOG_INFO("sorry, I can't support you because I'm in video only(ch=%lld,%s)",
                   static_cast<long long>(child->channelId), child->ToString().c_str());
      child->Stop(0);
    }
  }
}

uint32_t CQVLPeerChilds::BroadcastData(const CQVLStreamData* unit) {
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) {
    if (!child->IsAlive()) continue;
    // The channel queues each unit before it fans it out: a new child's fill holds it.
    child->TakeUnit(unit);
  }
  return kResultOk;
}

uint32_t CQVLPeerChilds::BroadcastMsg(std::span<const uint8_t> message) {
  std::lock_guard hold(childLock_);
  for (auto& child : childList_) {
    if (child->IsAlive()) {
      child->PushMsg(message);
    } else {
      WEX_LOG_INFO("maybe dead child(ch=%lld,%s)", static_cast<long long>(child->channelId), child->ToString().c_str());
    }
  }
  return kResultOk;
}

uint32_t CQVLPeerChilds::SendMsgToChild(CQVLPeerChild& child, std::span<const uint8_t> message) {
  std::lock_guard hold(childLock_);
  if (child.IsAlive()) {
    child.PushMsg(message);
  } else {
    WEX_LOG_INFO("maybe dead child(ch=%lld,%s)", static_cast<long long>(child.channelId), child.ToString().c_str());
  }
  return kResultOk;
}

uint32_t CQVLPeerChilds::RandomBroadcastMsgEx(std::span<const uint8_t> message,
                                              const std::vector<const CQVLPeer*>& exclude, size_t count,
                                              uint32_t seed) {
  std::mt19937 random(seed);
  std::lock_guard hold(childLock_);
  std::vector<CQVLPeerChild*> drawn;
  // Random members are struck out until `count` remain: with 10 children and a count of 3, seven
  // go. The draw comes before the exclusions, so an excluded or dead child uses up its place and
  // fewer than `count` may get the message.
  for (auto& child : childList_) drawn.push_back(child.get());
  while (drawn.size() > count) drawn.erase(drawn.begin() + static_cast<std::ptrdiff_t>(random() % drawn.size()));
  for (CQVLPeerChild* child : drawn) {
    bool excluded = false;
    for (const CQVLPeer* peer : exclude) excluded = excluded || (peer != nullptr && child->IsSamePeer(*peer));
    if (excluded) continue;
    WEX_LOG_INFO("send msg to %s", child->ToString().c_str());
    if (child->IsAlive()) child->PushMsg(message);
  }
  return kResultOk;
}

}  // namespace qvl
