// CQVLPeerChilds: everything other peers opened to this node, for one channel: the
// connections whose one request is being answered (the pending list), the children this
// node serves (the child list) and, for each accepted media unit, the fan-out that gives
// every child that asked for its sub-stream its own copy. Control messages the channel
// passes down the tree go the same way. Ended children are collected by a monitor
// thread once a second and by the counting calls.
//
// Locking: the child list's lock is taken before any child's own locks; the pending
// list's lock is never held with it; Join's own lock comes before all of them. Nothing
// here sends on a socket: the children's own threads do, so no lock is held across a
// send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "channel/listener.h"
#include "tree/peer_child.h"
#include "wire/monitor_messages.h"

namespace qvl {

class CQVLPeerChilds {
 public:
  explicit CQVLPeerChilds(ChildListChannel* channel);
  // Stops every child and joins every thread.
  ~CQVLPeerChilds();
  CQVLPeerChilds(const CQVLPeerChilds&) = delete;
  CQVLPeerChilds& operator=(const CQVLPeerChilds&) = delete;

  // The monitor thread (collection once a second); false when it cannot be created.
  bool Start();
  // Stops the list and every served child with `reason` once; never waits.
  void Stop(int reason);
  bool IsAlreadyStopped() const { return stopped_.load(); }
  // After Stop: waits until every child has ended and deletes them all, also when
  // called from several threads at once.
  void Join();

  // Makes and starts one child for the connection, which it then owns. False (the socket
  // is left to the caller) once stopped.
  bool ProcessChild(AcceptedPeer& peer);

  // Sub-streams served, summed over the served children (ended ones collected first).
  int GetServingStreamCount();
  // The wake-ups the fan-out sent the served children's threads, summed.
  uint64_t DataWakeUps();
  // The served children as the status texts show them, in list order; false (rows left
  // as they were) once the list is stopped.
  bool StatusRows(std::vector<ChildStatusRow>& out);
  // Whether a served child is the same party (address and both ids).
  bool FindChild(const CQVLPeer& peer);
  // Served children whose connection comes from `address`.
  size_t ChildrenAt(const std::string& address);
  // Stops the children an audio-only or video-only channel can no longer serve.
  void UpdateAllChilds();

  // The fan-out: one copy of the unit for every served child that asked for its
  // sub-stream; a new child gets its first fill instead. Null only fills new children.
  uint32_t BroadcastData(const CQVLStreamData* unit);
  // A copy of one whole message (header and body) for every served child.
  uint32_t BroadcastMsg(std::span<const uint8_t> message);
  uint32_t SendMsgToChild(CQVLPeerChild& child, std::span<const uint8_t> message);
  // The message for at most `count` served children drawn with `seed`, less those that
  // are the same party as one of `exclude`.
  uint32_t RandomBroadcastMsgEx(std::span<const uint8_t> message, const std::vector<const CQVLPeer*>& exclude,
                                size_t count, uint32_t seed);

  // Ended children are removed and deleted.
  void Collect();
  size_t ChildCount();
  size_t PendingCount();

  // A child's serving thread: its request was granted and acknowledged.
  void Admitted(CQVLPeerChild& child);

 private:
  void MonitorProc();

  ChildListChannel* const channel_;
  std::mutex childLock_;
  std::list<std::unique_ptr<CQVLPeerChild>> childList_;
  std::mutex peerLock_;
  std::list<std::unique_ptr<CQVLPeerChild>> peerList_;
  std::atomic<bool> stopped_{false};
  std::mutex monitorLock_;
  std::condition_variable monitorWake_;
  bool monitorStop_ = false;
  std::thread monitor_;  // monitorLock_
  std::mutex joinLock_;  // one Join at a time
};

}  // namespace qvl
