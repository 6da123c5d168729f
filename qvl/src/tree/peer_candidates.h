// CQVLPeerCandidates: the peers a viewer channel knows and may take parents from. Three
// lists, each under its own lock, taken in the order members, candidates, released:
// - candidates: probed peers admitted from the server's peer lists, redirections and
//   other peers' member lists (at most QVL_MAX_CANDIDATE_LIST, three times that while
//   the channel opens);
// - members: what other peers gossip about themselves (at most QVL_MAX_MEMBER_LIST);
//   good members are promoted into candidates;
// - released: stopped candidates whose probe thread may still run, deleted later.
// Qualification decides who stays; selection (candidate_selection.h) chooses parents
// from a snapshot of the figures. The channel owns the list and outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/member_info.h"
#include "settings/engine_settings.h"
#include "settings/system_parameters.h"
#include "tree/candidate_selection.h"
#include "tree/peer.h"
#include "tree/peer_candidate.h"
#include "tree/query_limits.h"
#include "wex/locks.h"
#include "wire/media_record.h"
#include "wire/member_list_messages.h"

namespace qvl {

// A few viewers behind one router; never one address that takes every place.
inline constexpr size_t kMaxCandidatesPerAddress = 2;
inline constexpr size_t kMaxMembersPerAddress = 2;
// A member-list answer names at most this many peers that are taken (an honest one holds
// a member list, at most QVL_MAX_MEMBER_LIST), and one candidate is asked for its list at
// most once in kMemberListRequestGapMs: what one hostile candidate makes this node do and
// log stays small.
inline constexpr size_t kMaxMemberListPeersTaken = 64;
inline constexpr uint64_t kMemberListRequestGapMs = 10'000;

// What the candidate list reads of its channel. The channel implements it; tests give
// the figures they need.
class CandidateListChannel {
 public:
  virtual ~CandidateListChannel() = default;
  virtual CQVLChannel* Owner() = 0;  // the owner of the peer copies handed out
  virtual uint64_t GetChID() = 0;
  // This viewer's record (address, channel id and the member id the server gave it) and
  // the channel server's record with its port. The own record is a copy: the start-up
  // and the notice's answer change it while the candidate threads run.
  virtual CQVLPeer OwnRecord() = 0;
  virtual const CQVLPeer& ServerRecord() = 0;
  virtual bool HasOpened() = 0;  // the open-completion time is set
  virtual int32_t SequenceRate() = 0;
  virtual int32_t SubStreamCount() = 0;
  virtual uint32_t VideoQuality() = 0;  // kbps
  virtual uint32_t AudioQuality() = 0;  // kbps
  // The oldest sequence of the channel's own media queue; nothing when it has none.
  virtual std::optional<int64_t> OwnFirstSeq() = 0;
  virtual uint64_t ViewerAttribute() = 0;
  virtual uint64_t HoldOnTick() = 0;  // ms of the last hold-on notice, 0 for none
  virtual bool IsItTooLate() = 0;
  virtual bool IsChild(const CQVLPeer& peer) = 0;
  virtual bool IsConnectedParent(const CQVLPeer& peer) = 0;
  // This node's hop depth on one sub-stream: that of its last unit, 128 before the first.
  virtual uint8_t SubStreamDepth(int32_t /*stream*/) { return kMaxHopCount; }
  virtual uint8_t ProtocolVersion() { return kProtocolVersion; }
  virtual uint64_t SessionId() { return kUnsetId; }
  virtual bool IsAudioOnly() { return false; }
  // The network mode the engine holds is 1 or above (a metered connection).
  virtual bool IsMeteredNetwork();
  // Every current parent is the channel server itself (also with no parent).
  virtual bool IsServerOnly() { return true; }
  // Spreads the first probes of an opening channel.
  virtual uint32_t Random();
};

// The channel server as its last peer-list answer described it.
struct CandidateServerRecord {
  std::u16string ipv4;
  std::u16string ipv6;
  uint16_t port = 0;
  uint64_t channelId = kUnsetId;
  int64_t firstSeq = 0;
  int64_t lastSeq = 0;
  uint64_t tick = 0;  // ms when it was filled
};

class CQVLPeerCandidates {
 public:
  static constexpr uint64_t kDeadMemberMs = 30000;
  static constexpr uint64_t kPromotableMemberMs = 10000;

  CQVLPeerCandidates(CandidateListChannel* channel, CQVLSettings& settings = CQVLSettings::GetInstance(),
                     const CQVLSysParam& params = CQVLSysParam::GetInstance(),
                     wex::SteadyClock clock = wex::SteadyNowNs);
  ~CQVLPeerCandidates();
  CQVLPeerCandidates(const CQVLPeerCandidates&) = delete;
  CQVLPeerCandidates& operator=(const CQVLPeerCandidates&) = delete;

  // Stops the list and every candidate; they stay listed until the destructor.
  void Stop();
  // True (after logging "already stopped") once stopped.
  bool IsAlreadyStopped() const;

  // Admits each peer by AddCandidate's rules; 0, or kResultAlreadyStopped.
  uint32_t AddCandidates(const std::vector<const CQVLPeer*>& peers);
  // 0 when admitted; kResultInvalidLength for a known peer, this viewer, its server, a peer without a
  // numeric address, kMaxCandidatesPerAddress candidates at its address already (each is
  // dialled for its probes), or a full list; kResultAlreadyStopped.
  uint32_t AddCandidate(const CQVLPeer& peer);
  // Stops, unlinks and releases the candidate that is `peer`; 0 also when none is.
  uint32_t RemoveCandidate(const CQVLPeer* peer);
  // The candidate that is `peer` (address and both ids), or null; hold candidatesLock.
  CQVLPeerCandidate* FindCandidate(const CQVLPeer& peer);
  // A parent's charge (negative) or refund against the candidate that is `peer`; curBW
  // stays within 0..102400.
  void CalibrateBW(const CQVLPeer& peer, int32_t delta);
  // The remaining-bandwidth estimate (kbps) of the candidate that is `peer`; -1 when there
  // is none, or the list is stopped.
  int32_t RemainingBW(const CQVLPeer& peer);
  // Whether a connection to `host` (an address text) may be opened now, counting it. Any
  // number of neighbours may name one address, in any of its spellings: this list dials
  // it at most QueryLimits' dials per period.
  bool MayDial(const std::string& host);
  uint64_t RefusedDials() { return dials_.RefusedCount(); }

  // A gossiped description: true when the member list took it (new, or newer than the
  // one filed), which tells the caller to pass it on. A new member is refused when
  // kMaxMembersPerAddress members have its address already; in a full list it takes the
  // place of the weakest claimed bandwidth below its own, never of a member whose
  // bandwidth a probe of it has measured.
  bool UpdateMember(const CQVLMemberInfo* info);
  // The party of a description as a candidate, by AddCandidate's rules.
  uint32_t AddMemberCandidate(const CQVLMemberInfo& member);
  // Appends a copy of every member, in list order.
  void GetMemberList(std::vector<std::unique_ptr<CQVLMemberInfo>>* out);

  bool IsCandidateQualtified(const CQVLPeerCandidate& candidate);
  bool IsMemberQualtified(const CQVLMemberInfo& member);

  // Clean-up steps of the monitor: delete released candidates whose thread ended and
  // drop unqualified candidates; promote fresh, strong members; keep the
  // QVL_MAX_CANDIDATE_LIST candidates with the most remaining bandwidth; drop unqualified
  // members.
  void gcCandidateList();
  void PromoteMemberToCandidate();
  void TruncateCandidates();
  void PruneMembers();

  // 0 when `seq` is not past what the server can have produced since its last answer
  // (seven times the rate as slack), else -1; -1 once stopped.
  int IsValidLastSeq(int64_t seq);

  // Starts the monitor thread, which every monitorPeriod seconds collects, prunes,
  // promotes, asks candidates for their member lists while the list is short (or every
  // 31st pass) and truncates an overfull list of an opened channel; with useNio also the
  // one loop that probes every candidate over non-blocking sockets. Once.
  void Start();
  // The member-list pass: one short exchange per candidate (not this viewer, not a child)
  // while the list holds fewer than half its limit and every parent is the server.
  void ReqMemberList();
  // Running member-list exchanges (for tests and the monitor's bound).
  size_t MemberListRequestsRunning();

  // Selection. Copies are appended to `out` (never cleared); see candidate_selection.h.
  uint32_t GetCandidatesEx(std::vector<std::unique_ptr<CQVLPeer>>& out, int64_t* reqInitSeq, uint32_t flags);
  uint32_t GetCandidateEx(int32_t stream, int64_t wanted, int32_t aQTime, const CQVLPeer* exclude,
                          std::vector<std::unique_ptr<CQVLPeer>>* out, int32_t mode,
                          const std::vector<const CQVLPeer*>* failed, int32_t maxCount, int32_t depthLimit);
  void SortByBW(std::vector<CQVLPeerCandidate*>* candidates);

  // Written by the channel after each peer-list answer, read by selection and the checks.
  void SetServerRecord(const CandidateServerRecord& record);
  CandidateServerRecord GetServerRecord() const;

  // The per-sub-stream need of the channel (single precision).
  float Need();

  size_t CandidateCount();
  size_t MemberCount();
  size_t ReleasedCount();
  // Visits the candidates in list order under candidatesLock.
  template <typename Visit>
  void ForEachCandidate(Visit visit) {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    for (CQVLPeerCandidate* candidate : candidates_) visit(*candidate);
  }

  // The three list locks (re-entrant), for callers that hold one across calls.
  struct CWexMutexLock {
    CWexMutex mutex;
    void lock() { mutex.Lock(); }
    void unlock() { mutex.Unlock(); }
  };
  CWexMutexLock membersLock;
  CWexMutexLock candidatesLock;
  CWexMutexLock releasedLock;

  // Ends the list's threads.
  CWexEvent stopEvent{1};
  // Wakes an idle probe loop: a candidate came, or the list stops.
  CWexEvent probeWake{0};
  // How often the probe loop went to sleep with no probe in flight.
  uint64_t idle_probe_waits() const { return idleProbeWaits_.load(std::memory_order_relaxed); }
  const int32_t monitorPeriod = 1;  // s
  const bool lazyRelease;
  const bool useNio;

 private:
  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  bool RefusedByMode();
  SelectionContext Context(uint64_t now);
  std::vector<SelectionEntry> Snapshot();
  std::unique_ptr<CQVLPeer> ServerCopy(const CandidateServerRecord& server);
  // Releases a stopped, unlinked candidate: at once, or into `released`.
  void Release(CQVLPeerCandidate* candidate);
  void SortMembersByBW();
  std::unique_ptr<CQVLPeer> PeerOfMember(const CQVLMemberInfo& member);
  // Whether a probe of the member's party measured its bandwidth; hold membersLock.
  bool IsMeasured(const CQVLMemberInfo& member);
  bool MemberIsPeer(const CQVLMemberInfo& member, const CQVLMemberInfo& other) const;

  void Monitor();
  void ProbeLoop();
  // One pass of the probe loop: starts due probes, resets timed-out ones, waits up to
  // 100 ms for the sockets in flight and runs the steps that became possible.
  void ProbePass();
  void ReapRequests(bool wait);

  CandidateListChannel* channel_;
  CQVLSettings& settings_;
  const CQVLSysParam& params_;
  wex::SteadyClock clock_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> idleProbeWaits_{0};
  std::list<CQVLPeerCandidate*> candidates_;
  std::list<CQVLMemberInfo*> members_;
  std::list<CQVLPeerCandidate*> released_;
  std::thread monitor_;
  std::thread probeLoop_;
  QueryLimits dials_{QueryLimits::DialCaps(), clock_};
  // One entry per member-list exchange: its thread and whether it has finished.
  struct Request {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex requestsLock_;
  std::vector<Request> requests_;
  mutable std::mutex serverLock_;
  CandidateServerRecord server_;
};

// The peers of a member-list answer, as the answer's handler hands them to AddCandidates:
// owner and channel id the receiving channel's, no entry taken as a server. Entries
// without a numeric address are left out.
std::vector<std::unique_ptr<CQVLPeer>> MemberListPeers(const MemberListResBody& answer, CQVLChannel* owner,
                                                       uint64_t channel_id);
std::vector<std::unique_ptr<CQVLPeer>> MemberListPeers(const MemberListResExBody& answer, CQVLChannel* owner,
                                                       uint64_t channel_id);
// One member-list exchange with `target`: sends QVL_MEMBER_LIST_REQ_EX, takes a 96 or 107
// reply and offers its peers to `list`. Socket waits end when `list` stops. 0 or the
// failing step's code.
uint32_t RequestMemberList(const CQVLPeer& target, CQVLPeerCandidates& list, CandidateListChannel& channel);

// The answer to a member-list request, from a copy of the member list.
MemberListResBody MakeMemberListRes(const std::vector<std::unique_ptr<CQVLMemberInfo>>& members);
MemberListResExBody MakeMemberListResEx(const std::vector<std::unique_ptr<CQVLMemberInfo>>& members);

}  // namespace qvl
