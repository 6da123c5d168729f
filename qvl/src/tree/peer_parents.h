// CQVLPeerParents: the parent links of a viewer channel, one connected link per
// sub-stream (a link may carry several). It opens the first links, replaces the link of
// one starving sub-stream (several attempts at once, the first accepted one wins), keeps
// one serving link per sub-stream, collects ended links once a second and sends messages
// to the links. With no peer candidates the channel server parents every sub-stream.
//
// The set owns its links; the channel and its in-streams outlive them. A link that a
// connect or restore thread still uses is never collected.
//
// Lock order: listLock before any link's own locks (see peer_parent.h). Messages to the
// links go into their outbound queues, which never wait on the network, so the list's
// lock is never held across a send.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "channel/in_stream.h"
#include "tree/peer.h"
#include "tree/peer_parent.h"
#include "wex/steady_clock.h"

namespace qvl {

inline constexpr int kMaxSubStreams = 32;
inline constexpr int32_t kPending = -1;
inline constexpr uint32_t kRestoreTimedOut = 0xFFFFFFFF;  // -1: a restore still undecided
inline constexpr int kRestoreWaitPasses = 1800;           // of 5 ms: 9 s
inline constexpr uint64_t kGcHoldBackMs = 10000;          // while a restore runs

// What the set needs of its channel besides the links' view. The set finds it on the
// links' channel; without it the set collects links but forgets no candidate.
class ParentSetChannel {
 public:
  virtual ~ParentSetChannel() = default;
  // The sequence the channel first asked from.
  virtual int64_t InitialRequestSequence() = 0;
  // Drops a peer whose link failed or ended from the candidate list.
  virtual void ForgetCandidate(const CQVLPeer& peer) = 0;
  // Set once the channel came back through another server: its other servers are left.
  virtual bool ResurrectedFlag() = 0;
  virtual void ClearResurrectedFlag() = 0;
};

// Taking one sub-stream onto a serving link and off it again (the service add and
// delete messages) belong to the link. Until the link has them, a restore opens a link
// of its own to a peer that already serves other sub-streams, and the other links keep
// the slot (the in-stream drops what arrives twice, being out of order).
class LiveSubStreams {
 public:
  virtual ~LiveSubStreams() = default;
  virtual uint32_t Attach(CQVLPeerParent& link, CQVLInStream* in_stream, uint64_t from_sequence) = 0;
  virtual void Detach(CQVLPeerParent& link, CQVLInStream* in_stream) = 0;
};

// The pure decisions of the set.

// Where a restore asks from: the next sequence of the sub-stream, or, before its first
// unit, the channel's request sequence less one round.
int64_t RestoreStartSequence(int64_t last_received, int32_t substreams, int64_t request_sequence);
// How many fresh candidates a restore starts.
size_t NewParentCount(size_t fresh, bool old_strategy, int32_t max_new_connections);
// Whether a new peer parent of a restore gets the short time-outs: less than 5 s of
// video queued (gap in 100 ns).
bool ShortRestoreTimeouts(bool peer_parent, int64_t video_gap);
// The receive and connect time-out of those short time-outs, ms.
int ShortRestoreTimeoutMs(bool old_strategy);
// Ended links are collected each second, but at most every 10 s while a restore runs.
bool GcDue(int32_t restoring, uint64_t now_ms, uint64_t last_gc_ms);

// One pass over the results of a restore's threads (thread number to result, pending
// -1): a success ends the wait with 0 and empties the map; failures are erased. The
// result is that of the last entry walked; `done` once the map is empty.
struct ResultWalk {
  bool done = false;
  uint32_t result = kRestoreTimedOut;
};
ResultWalk WalkRestoreResults(std::map<uint32_t, int32_t>& results);
// One pass over the results of the connect threads of an opening: successes and
// failures are erased, the first failure seen ends the pass and becomes `result`.
ResultWalk WalkConnectResults(std::map<uint32_t, int32_t>& results, uint32_t result_so_far);
// The parents left after dropping random ones until at most `max_count` remain.
std::vector<size_t> RandomSubset(size_t count, size_t max_count, const std::function<uint32_t()>& random);

class CQVLPeerParents {
 public:
  struct Options {
    wex::SteadyClock clock = wex::SteadyNowNs;
    std::function<uint32_t()> random;  // seeded from the clock when empty
    int wait_pass_ms = 5;              // the poll of the result maps
    int restore_wait_passes = kRestoreWaitPasses;
  };

  explicit CQVLPeerParents(ParentLinkChannel* channel) : CQVLPeerParents(channel, Options{}) {}
  CQVLPeerParents(ParentLinkChannel* channel, Options options);
  // Stops, joins and frees every link and thread.
  ~CQVLPeerParents();
  CQVLPeerParents(const CQVLPeerParents&) = delete;
  CQVLPeerParents& operator=(const CQVLPeerParents&) = delete;

  void SetLiveSubStreams(LiveSubStreams* live) { live_ = live; }

  // Opening. `candidates` holds one peer per in-stream (the same peer may stand for
  // several); a link is made per distinct peer and they connect in parallel. 0 when
  // every link connected, else the last failure. OpenStream adds to the links there are.
  uint32_t OpenAllStreams(const std::vector<CQVLInStream*>& in_streams, const std::vector<const CQVLPeer*>& candidates,
                          int64_t request_sequence);
  uint32_t OpenStream(const std::vector<CQVLInStream*>& in_streams, const std::vector<const CQVLPeer*>& candidates,
                      int64_t request_sequence);
  // The channel's opening: the chosen peers when there is one per in-stream, else the
  // server for every sub-stream; then the monitor starts.
  uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, const CQVLPeer& server,
                       const std::vector<CQVLInStream*>& in_streams, int64_t initial_seq);

  // A new parent for one sub-stream from `candidates` (best first): a serving link of
  // one takes it at once; else up to the allowed number of fresh ones connect at once
  // and the first accepted wins. 0; kResultParentUnavailable; kResultThreadFailed; the last
  // failure; kRestoreTimedOut when 9 s of waiting decided nothing; kResultAlreadyStopped.
  uint32_t RestoreParent(CQVLInStream* in_stream, const std::vector<const CQVLPeer*>& candidates);
  // The first link whose connection is accepted for a restore of `index` takes it; the
  // later ones hear true and discard theirs.
  bool IsAlreadyEstablished(int index);
  // Every other serving link gives up the in-stream.
  void UpdateStream(CQVLInStream* in_stream, CQVLPeerParent* link);

  uint32_t Start();  // the monitor thread
  void Stop(int reason = 0);
  // The first half of Stop: the set and every link stop with the reason (a link tells its
  // parent why), nothing is joined; a thread of the channel may call it.
  void StopLinks(int reason);
  bool IsAlreadyStopped();

  // Removes the link of `peer` from the list, marks it stopped and keeps it for the
  // next collection.
  void RemoveParent(const CQVLPeer* peer);
  void gcParentList();
  void CheckResurrect();

  // Whether a live link carries sub-stream `index`.
  bool Carries(int index);
  size_t Count();
  size_t LazyCount();
  bool IsServerOnly();
  // Whether a link of the set is the same party as `peer`.
  bool IsParent(const CQVLPeer& peer);
  // Flags every link to drop its connection after the message it handles next.
  void CutDownAll();
  // Sub-streams served directly by a server (serving links of peer id 0).
  int32_t GetAttachedStreamCount();
  // The bandwidth check of every link but the one to the channel's own server, at once;
  // the number of links checked.
  int32_t MonitorPeerParents();

  // Queues one built message for one serving link (sent with a 500 ms send time-out).
  uint32_t sendMsgToParent(CQVLPeerParent& link, std::span<const uint8_t> message);
  // To at most `max_count` random serving links, never to other servers nor to those
  // in `leave_out` (nor, with a non-empty `leave_out`, to the channel server).
  uint32_t RandomBroadcastMsgEx(std::span<const uint8_t> message, const std::vector<const CQVLPeer*>* leave_out,
                                size_t max_count);

  int32_t restoring() const { return restoring_.load(); }
  // Every live link asks again for its sub-streams (the viewer's audio-only or
  // video-only flag changed).
  void UpdateAllSubStream();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  enum class Purpose { kConnect, kRestore };

  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  bool Stopped() const { return stopped_.load(); }
  CQVLPeerParent* FindParent(const CQVLPeer& peer);  // under listLock
  // A serving link of `peer` that carries sub-stream `index`; under listLock.
  CQVLPeerParent* FindServing(const CQVLPeer& peer, int index);
  CQVLPeerParent* MakeParent(const CQVLPeer& peer, CQVLInStream* in_stream, uint64_t sequence);
  void RemoveAllParents();
  // Starts the connect threads of `links` and waits for every one of them.
  uint32_t ConnectAndWait(const std::vector<CQVLPeerParent*>& links);
  bool StartWorker(Purpose purpose, CQVLPeerParent* link, uint32_t number, int index);
  void RunWorker(Purpose purpose, CQVLPeerParent* link, uint32_t number, int index);
  void ReapWorkers(bool all);
  void Release(std::unique_ptr<CQVLPeerParent> link);
  void MonitorLoop();
  bool WaitPass();  // false once stopped

  ParentLinkChannel* const channel_;
  ParentSetChannel* const setChannel_;
  const wex::SteadyClock clock_;
  std::function<uint32_t()> random_;
  const int waitPassMs_;
  const int restoreWaitPasses_;
  const bool lazyRelease_;
  LiveSubStreams* live_ = nullptr;

  std::recursive_mutex listLock;  // parentList, busy_; taken again by its owner
  std::list<std::unique_ptr<CQVLPeerParent>> parentList;
  std::map<CQVLPeerParent*, int> busy_;  // links a connect or restore thread still uses
  std::mutex lazyLock;
  std::list<std::unique_ptr<CQVLPeerParent>> lazyList;

  std::mutex syncLock;
  std::array<std::optional<bool>, kMaxSubStreams> syncTokens;  // true: not yet taken
  std::mutex restoreLock;
  std::mutex connectLock;
  std::map<uint32_t, int32_t> connectResults;
  std::array<std::mutex, kMaxSubStreams> streamLocks;
  std::array<std::map<uint32_t, int32_t>, kMaxSubStreams> restoreResults;
  std::atomic<uint32_t> nextWorker_{1};

  std::mutex workersLock_;
  std::list<std::unique_ptr<Worker>> workers_;

  std::mutex stopLock_;
  std::condition_variable stopChanged_;
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> restoring_{0};
  std::atomic<uint64_t> lastGcTick_{0};
  std::mutex monitorLock_;  // around starting and joining the monitor
  std::thread monitorThread_;
};

}  // namespace qvl
