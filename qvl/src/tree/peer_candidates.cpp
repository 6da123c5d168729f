/*
 * Keeps two lists for one channel: candidates, which are probed and handed out as sources, and
 * members, which are known by the figures given to UpdateMember. Peers enter through AddCandidate
 * or UpdateMember, PromoteMemberToCandidate moves strong members across, and the gc, prune and
 * truncate passes drop the rest. A selection call gathers a context and a snapshot of the figures,
 * lets the selection functions choose from them, and returns copies that the caller owns. Locks
 * nest in one direction: membersLock, candidatesLock, then releasedLock or a candidate's
 * figuresLock. Once stopped_ is set the lists take no new entries, and the destructor frees what
 * is left.
 */
#include "tree/peer_candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>

#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "tree/candidate_probe.h"
#include "wex/file_log.h"
#include "wex/proxy.h"

namespace qvl {
namespace {

constexpr uint32_t kRelayTokenMode = kOpModeRelay;
constexpr uint64_t kViewerNoCandidates = 0x2000;  // under kP2PModeNoCandidates: no candidates at all

// An empty text gives false here, so a caller that permits a missing address has to test for
// emptiness itself, as AddCandidate does.
bool IsAddressOf(const std::u16string& text, int family) {
  return !text.empty() && IsNumericAddress(WideToUTF8(text), family);
}

// Both ids of the member are the channel's and the member's session: a member equals
// another when an address matches and the sessions do.
// The display text of a member, formed without touching the record.
std::string MemberText(const MemberPeer& peer) {
  std::string v4 = AddressText(peer.ipv4);
  std::string v6 = AddressText(peer.ipv6);
  char line[256];
  std::snprintf(line, sizeof line, "%lld@[%s(%s)]:%d", static_cast<long long>(peer.session_id), v4.c_str(),
                v6.c_str(), static_cast<int>(peer.port));
  return line;
}

// The candidate a snapshot entry was taken from.
const CQVLPeerCandidate& CandidateOf(const SelectionEntry& entry) {
  // The downcast holds only for entries filled by Snapshot, which stores pointers to listed
  // candidates. The reference is good for as long as candidatesLock is held.
  return static_cast<const CQVLPeerCandidate&>(*entry.peer);
}

// Addresses are compared as texts, and empty ones do not match: a member known only by IPv4 and
// another known only by IPv6 count as being at different addresses.
bool SameAddress(const MemberPeer& a, const MemberPeer& b) {
  if (!a.ipv4.empty() && a.ipv4 == b.ipv4) return true;
  return !a.ipv6.empty() && a.ipv6 == b.ipv6;
}

}  // namespace

uint32_t CandidateListChannel::Random() {
  // One generator per thread, so concurrent callers need no lock. The values run from 1 to
  // 2147483646: zero does not occur and the top bit stays clear.
  thread_local std::minstd_rand generator(static_cast<uint32_t>(wex::SteadyNowNs()));
  return static_cast<uint32_t>(generator());
}

// lazyRelease and useNio are read once here and hold for the life of the list, so Release,
// gcCandidateList and AddCandidate agree on how a candidate is run and freed. The channel is
// borrowed and has to outlive this object.
CQVLPeerCandidates::CQVLPeerCandidates(CandidateListChannel* channel, CQVLSettings& settings,
                                       const CQVLSysParam& params, wex::SteadyClock clock)
    : lazyRelease(params.Get(SysParam::QVL_PEER_LAZY_RELEASE) != 0),
      // Probes through a proxy need the blocking sockets, which know how to tunnel.
      useNio(params.Get(SysParam::QVL_CANDIDATE_NIO) != 0 && CWexProxy::GetInstance()->type() == kWexProxyNone),
      channel_(channel),
      settings_(settings),
      params_(params),
      clock_(std::move(clock)) {
  // Until SetServerRecord is called, IsValidLastSeq counts its elapsed time from this moment
  // instead of from tick zero of the clock.
  server_.tick = Now();
}

CQVLPeerCandidates::~CQVLPeerCandidates() {
  // The list's own threads end first: they use everything below.
  stopped_.store(true, std::memory_order_release);
  // Both events are set after the flag, so a thread woken by either one already sees stopped_ and
  // can leave its loop. Without the wake-up the joins below could wait on a sleeping thread.
  stopEvent.Set();
  probeWake.Set();
  if (monitor_.joinable()) monitor_.join();
  if (probeLoop_.joinable()) probeLoop_.join();
  // Comes after the joins and before the lists are freed, so requests are finished while the
  // objects they may refer to still exist.
  ReapRequests(true);
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    for (CQVLPeerCandidate* candidate : candidates_) {
      // Candidates are deleted directly here and not passed to Release, so lazy mode does not put
      // them on released_ during teardown.
      candidate->Stop();
      delete candidate;
    }
    candidates_.clear();
  }
  {
    std::lock_guard<CWexMutexLock> hold(membersLock);
    for (CQVLMemberInfo* member : members_) delete member;
    members_.clear();
  }
  std::lock_guard<CWexMutexLock> hold(releasedLock);
  for (CQVLPeerCandidate* candidate : released_) delete candidate;
  released_.clear();
}

// Stops the probes but leaves both lists filled: pointers to candidates stay valid until the
// destructor frees them. A repeated call returns at the flag test.
void CQVLPeerCandidates::Stop() {
  WEX_LOG_INFO("start");
  if (IsAlreadyStopped()) return;
  stopped_.store(true, std::memory_order_release);
  stopEvent.Set();
  probeWake.Set();
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    for (CQVLPeerCandidate* candidate : candidates_) candidate->Stop();
  }
  WEX_LOG_INFO("end");
}

// Like stopped(), but leaves a log line. Public calls that report kResultAlreadyStopped use it,
// while periodic passes such as gcCandidateList test stopped() quietly.
bool CQVLPeerCandidates::IsAlreadyStopped() const {
  if (!stopped()) return false;
  WEX_LOG_INFO("already stopped");
  return true;
}

// Relay mode refuses everybody. The no-candidates mode refuses only when the viewer attribute
// carries the bit as well, so the mode alone does not empty the list.
bool CQVLPeerCandidates::RefusedByMode() {
  if (settings_.HasOpMode(kRelayTokenMode)) return true;
  return settings_.HasP2PMode(kP2PModeNoCandidates) && (channel_->ViewerAttribute() & kViewerNoCandidates) != 0;
}

// Worked out anew on each call, so a change of quality or sub-stream count applies to the next
// check. Most users cut the float to a whole number before comparing: a need of 512.7 is met by a
// bandwidth of 512.
float CQVLPeerCandidates::Need() {
  return PerStreamNeed(channel_->VideoQuality(), channel_->AudioQuality(), settings_.GetBwFactor(),
                       channel_->SubStreamCount());
}

// Handles the peers one by one and ignores their separate results: 0 means that the batch was gone
// through, not that a peer was added. Null entries are skipped.
uint32_t CQVLPeerCandidates::AddCandidates(const std::vector<const CQVLPeer*>& peers) {
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  if (settings_.HasP2PMode(kP2PModeNoCandidates) && (channel_->ViewerAttribute() & kViewerNoCandidates) != 0) {
    return 0;
  }
  if (peers.empty()) {
    WEX_LOG_INFO("no peer");
    return 0;
  }
  for (const CQVLPeer* peer : peers) {
    if (peer == nullptr) continue;
    WEX_LOG_INFO("peer=%s", peer->ToString().c_str());
    AddCandidate(*peer);
  }
  return 0;
}

// Checks run from cheap to costly and the peer is listed only after the last one. A refusal by
// mode returns 0 just as success does, so a caller can't take 0 as proof that the peer is now
// listed.
uint32_t CQVLPeerCandidates::AddCandidate(const CQVLPeer& peer) {
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  if (RefusedByMode()) return 0;
  // A peer is dialled by its address texts: only numeric literals, and at least one.
  bool v4 = peer.ipv4.empty() || IsAddressOf(peer.ipv4, 4);
  bool v6 = peer.ipv6.empty() || IsAddressOf(peer.ipv6, 6);
  // Either family may be missing, but a text that is present must be readable: a good IPv4 address
  // does not save a peer whose IPv6 text is malformed.
  if (!v4 || !v6 || (peer.ipv4.empty() && peer.ipv6.empty())) {
    WEX_LOG_WARN("error:invalid address(%s)", peer.ToString().c_str());
    return kResultInvalidLength;
  }
  // Held from the duplicate search to the push, so two threads can't both add the same peer.
  // FindCandidate takes this lock again, which requires it to be recursive.
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  if (FindCandidate(peer) != nullptr) {
    WEX_LOG_INFO("already existing peer(%s)", peer.ToString().c_str());
    return kResultInvalidLength;
  }
  const CQVLPeer own = channel_->OwnRecord();
  if (peer.IsSamePeer(own)) {
    WEX_LOG_WARN("it's me(%s,%s)", own.ToString().c_str(), peer.ToString().c_str());
    return kResultInvalidLength;
  }
  const CQVLPeer& server = channel_->ServerRecord();
  if (peer.IsSamePeer(server)) {
    WEX_LOG_WARN("it's server(%s,%s)", server.ToString().c_str(), peer.ToString().c_str());
    return kResultInvalidLength;
  }
  // The duplicate test above stops the same peer from being listed twice. This count stops
  // different peers that IsEqual treats as equal from filling the list.
  const size_t at_address = static_cast<size_t>(std::count_if(
      candidates_.begin(), candidates_.end(), [&](const CQVLPeerCandidate* listed) { return listed->IsEqual(peer); }));
  if (at_address >= kMaxCandidatesPerAddress) {
    WEX_LOG_WARN("too many candidates at one address(%s)", peer.ToString().c_str());
    return kResultInvalidLength;
  }
  int64_t limit = params_.Get(SysParam::QVL_MAX_CANDIDATE_LIST);
  // Before the channel has opened the list may grow to three times its size, for example 60
  // entries for a setting of 20. TruncateCandidates later cuts to the plain setting.
  if (!channel_->HasOpened()) limit *= 3;
  if (static_cast<int64_t>(candidates_.size()) >= limit) {
    WEX_LOG_WARN("too many candidates(%d)", static_cast<int>(candidates_.size()));
    return kResultInvalidLength;
  }
  WEX_LOG_INFO("new candidate(%s)", peer.ToString().c_str());
  auto* candidate = new CQVLPeerCandidate(peer, clock_);
  // In blocking mode the candidate is started by itself with the callbacks below. In nio mode
  // Start is not called and the probe loop is woken instead.
  if (!useNio) {
    ProbeChannel probe;
    probe.chid = channel_->GetChID();
    probe.version = channel_->ProtocolVersion();
    probe.payloadCheckGap = params_.Get(SysParam::QVL_INFO_DEF_PAYLOAD_CHECK_GAP);
    // The callbacks keep a plain channel pointer, and may_dial keeps this list. Both have to
    // outlive the candidate's probe, including one still running after a lazy release.
    probe.opened = [channel = channel_] { return channel->HasOpened(); };
    probe.random = [channel = channel_] { return channel->Random(); };
    probe.may_dial = [this](const std::string& host) { return MayDial(host); };
    candidate->Start(probe);
  }
  candidates_.push_back(candidate);
  // Follows the push, so that the new candidate is already in the list when the loop is woken.
  if (useNio) probeWake.Set();
  return 0;
}

// Returns whether the dial budget of this host admits one more attempt. A host that is not a
// numeric address is counted under its own text.
bool CQVLPeerCandidates::MayDial(const std::string& host) {
  // One address has many texts (an IPv4 address mapped into IPv6, zeros, case): the
  // budget is kept per address, under its shortest text.
  std::string key = host;
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) key = text;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // In a mapped address the last four of the sixteen bytes are the IPv4 address in network
      // order. Copying them out gives the mapped and the plain spelling the same key and so one
      // shared budget.
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) key = text;
    } else if (inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) {
      key = text;
    }
  }
  return dials_.Admit(key, QueryLimits::Query::kDial);
}

// Succeeds with 0 even when no listed candidate matches, so removing a peer twice is harmless to
// the caller.
uint32_t CQVLPeerCandidates::RemoveCandidate(const CQVLPeer* peer) {
  if (peer == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  WEX_LOG_INFO("start:%s", peer->ToString().c_str());
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    auto at = std::find_if(candidates_.begin(), candidates_.end(),
                           [peer](const CQVLPeerCandidate* candidate) { return candidate->IsSamePeer(*peer); });
    if (at != candidates_.end()) {
      CQVLPeerCandidate* candidate = *at;
      // Stop has to come before Release, because without lazyRelease the object is deleted at
      // once.
      candidate->Stop();
      candidates_.erase(at);
      Release(candidate);
    }
  }
  WEX_LOG_INFO("end");
  return 0;
}

// The pointer stays valid only while the caller itself holds candidatesLock, since another thread
// may otherwise remove and delete the candidate. Null means unknown or stopped.
CQVLPeerCandidate* CQVLPeerCandidates::FindCandidate(const CQVLPeer& peer) {
  if (stopped()) return nullptr;
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  for (CQVLPeerCandidate* candidate : candidates_) {
    if (candidate->IsSamePeer(peer)) return candidate;
  }
  return nullptr;
}

// Takes over a candidate that has been stopped and is leaving candidates_. In lazy mode it is
// parked on released_, and gcCandidateList deletes it once its probe has ended.
void CQVLPeerCandidates::Release(CQVLPeerCandidate* candidate) {
  if (!lazyRelease) {
    delete candidate;
    return;
  }
  std::lock_guard<CWexMutexLock> hold(releasedLock);
  released_.push_back(candidate);
}

// Adds delta, which may be negative, to the candidate's curBW. An unknown peer is ignored.
void CQVLPeerCandidates::CalibrateBW(const CQVLPeer& peer, int32_t delta) {
  if (stopped()) return;
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  CQVLPeerCandidate* candidate = FindCandidate(peer);
  if (candidate == nullptr) return;
  std::lock_guard<std::mutex> figures(candidate->figuresLock);
  // Summed in 64 bits so that two large values can't overflow, then clamped: a curBW of 100 with a
  // delta of -300 becomes 0. The log line shows the sum before clamping, here -200.
  int64_t charged = int64_t{candidate->curBW} + delta;
  charged = std::clamp<int64_t>(charged, 0, CQVLPeerCandidate::kMaxCurBW);
  WEX_LOG_INFO("[%s]curBW:%d===>%lld", candidate->ToString().c_str(), candidate->curBW,
               static_cast<long long>(int64_t{candidate->curBW} + delta));
  candidate->curBW = static_cast<int32_t>(charged);
}

bool CandidateListChannel::IsMeteredNetwork() { return CQVLEngine::GetInstance().GetNetworkMode() >= 1; }

// Returns curBW as it stands, or -1 for a stopped list or an unknown peer. CalibrateBW keeps its
// results at zero or above, so they can't be mistaken for -1.
int32_t CQVLPeerCandidates::RemainingBW(const CQVLPeer& peer) {
  if (stopped()) return -1;
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  CQVLPeerCandidate* candidate = FindCandidate(peer);
  if (candidate == nullptr) return -1;
  std::lock_guard<std::mutex> figures(candidate->figuresLock);
  return candidate->curBW;
}

bool CQVLPeerCandidates::IsCandidateQualtified(const CQVLPeerCandidate& candidate) {
  // Held for all checks, so they judge one consistent set of figures. It is a plain std::mutex, so
  // nothing called from here may lock it again.
  std::lock_guard<std::mutex> figures(candidate.figuresLock);
  uint64_t now = Now();
  // A stamp later than now counts as a gap of zero. Plain unsigned subtraction would wrap to a
  // huge gap and drop a fresh candidate.
  uint64_t gap = now > candidate.tmLastUpdate ? now - candidate.tmLastUpdate : 0;
  // The period is multiplied by 3000 to give milliseconds, so three periods of silence mean dead:
  // a setting of 10 allows just under 30000 ms. A setting of zero or less makes the limit 0, which
  // every gap reaches.
  uint64_t dead_after = uint64_t{static_cast<uint32_t>(std::max(0, params_.Get(SysParam::QVL_INFO_DEF_PERIOD)))} * 3000;
  if (gap >= dead_after) {
    WEX_LOG_INFO("dead candidate(%s,gap=%llu[ms])", candidate.ToString().c_str(), static_cast<unsigned long long>(gap));
    return false;
  }
  int64_t need = static_cast<int64_t>(Need());
  // The average counts only from the sixth sample on, so a few slow first probes do not remove a
  // candidate.
  if (candidate.sampleCount > 5 && static_cast<int64_t>(candidate.aveBW) < need) {
    WEX_LOG_INFO("low bandwidth candidate(%s,bw=%u)", candidate.ToString().c_str(), candidate.aveBW);
    return false;
  }
  int64_t own_first = channel_->OwnFirstSeq().value_or(0);
  if (candidate.updateCount > 3 && candidate.lastSeq < own_first) {
    // Estimates how far the candidate's buffer can have moved since its last report. With a rate
    // of 10 and a gap of 4500 ms it is 4 whole seconds, or 40. If lastSeq is 100 and our first is
    // 150, then 40 is less than 50 and the candidate is dropped.
    int64_t reach = int64_t{channel_->SequenceRate()} * static_cast<int64_t>(gap / 1000);
    if (reach < own_first - candidate.lastSeq) {
      WEX_LOG_INFO("out-of-bound buffer map candidate(%s):%lld],[%lld", candidate.ToString().c_str(),
                   static_cast<long long>(candidate.lastSeq), static_cast<long long>(own_first));
      return false;
    }
  }
  if (candidate.depth > params_.Get(SysParam::QVL_PEER_DEPTH_LIMIT)) {
    WEX_LOG_INFO("too many hops(%s):%d", candidate.ToString().c_str(), candidate.depth);
    return false;
  }
  if (int64_t{candidate.cpu} > params_.Get(SysParam::QVL_CHECK_USER_CPU)) {
    WEX_LOG_INFO("high cpu load candidate(%s,cpu=%u)", candidate.ToString().c_str(), candidate.cpu);
    return false;
  }
  if (int64_t{candidate.memory} > params_.Get(SysParam::QVL_CHECK_USER_MEMORY)) {
    WEX_LOG_INFO("low available memory candidate(%s,memory=%u)", candidate.ToString().c_str(), candidate.memory);
    return false;
  }
  return true;
}

// Applies the age, bandwidth and reach tests of a candidate to a member. There is no sample count
// to wait for, so the stated bandwidth decides at once. For listed members the caller holds
// membersLock.
bool CQVLPeerCandidates::IsMemberQualtified(const CQVLMemberInfo& member) {
  uint64_t now = Now();
  uint64_t gap = now > member.update_tick ? now - member.update_tick : 0;
  if (gap >= kDeadMemberMs) {
    WEX_LOG_INFO("dead member(%s,gap=%llu[ms])", MemberText(member.peer).c_str(), static_cast<unsigned long long>(gap));
    return false;
  }
  if (static_cast<int64_t>(member.bandwidth) < static_cast<int64_t>(Need())) {
    WEX_LOG_INFO("low bandwidth member(%s,bw=%u)", MemberText(member.peer).c_str(), member.bandwidth);
    return false;
  }
  int64_t own_first = channel_->OwnFirstSeq().value_or(0);
  if (member.buffer_map_last < own_first &&
      int64_t{channel_->SequenceRate()} * static_cast<int64_t>(gap / 1000) < own_first - member.buffer_map_last) {
    WEX_LOG_INFO("out-of-bound buffer map member(%s):%lld],[%lld", MemberText(member.peer).c_str(),
                 static_cast<long long>(member.buffer_map_last), static_cast<long long>(own_first));
    return false;
  }
  return true;
}

void CQVLPeerCandidates::gcCandidateList() {
  if (stopped()) return;
  if (lazyRelease) {
    // This lock is let go before candidatesLock is taken below. Release takes them in the opposite
    // order, so holding both here could deadlock.
    std::lock_guard<CWexMutexLock> hold(releasedLock);
    for (auto it = released_.begin(); it != released_.end();) {
      // A running probe may still use the object, so it stays for a later pass. Candidates that
      // the loop below releases are likewise looked at on the next call.
      if (!(*it)->probeRunning.load(std::memory_order_acquire)) {
        delete *it;
        it = released_.erase(it);
      } else {
        ++it;
      }
    }
    WEX_LOG_INFO("z-remained=%d", static_cast<int>(released_.size()));
  }
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    CQVLPeerCandidate* candidate = *it;
    if (IsCandidateQualtified(*candidate)) {
      ++it;
      continue;
    }
    candidate->Stop();
    it = candidates_.erase(it);
    Release(candidate);
  }
}

// Builds a temporary peer under the channel's own id. The member's session id becomes peerId,
// which lets FindCandidate look for the member among the candidates.
std::unique_ptr<CQVLPeer> CQVLPeerCandidates::PeerOfMember(const CQVLMemberInfo& member) {
  auto peer = std::make_unique<CQVLPeer>(channel_->Owner(), clock_);
  peer->ipv4 = member.peer.ipv4;
  peer->ipv6 = member.peer.ipv6;
  peer->port = member.peer.port;
  peer->peerId = member.peer.session_id;
  peer->channelId = channel_->GetChID();
  peer->attr = member.attribute;
  return peer;
}

uint32_t CQVLPeerCandidates::AddMemberCandidate(const CQVLMemberInfo& member) {
  return AddCandidate(*PeerOfMember(member));
}

// Moves strong, recently heard members into the candidate list. A member whose promotion is
// refused, for example because the peer is already a candidate, stays a member and is tried again
// on the next call.
void CQVLPeerCandidates::PromoteMemberToCandidate() {
  if (stopped()) return;
  int64_t need = static_cast<int64_t>(Need());
  uint64_t now = Now();
  // AddCandidate takes candidatesLock inside this one. UpdateMember nests them the same way
  // through IsMeasured, so code that holds candidatesLock must not ask for membersLock.
  std::lock_guard<CWexMutexLock> hold(membersLock);
  for (auto it = members_.begin(); it != members_.end();) {
    CQVLMemberInfo* member = *it;
    uint64_t age = now > member->update_tick ? now - member->update_tick : 0;
    // Stricter than IsMemberQualtified, which accepts a bandwidth equal to the need: with a need
    // of 300, a member at 300 may stay but only one at 301 or more is promoted.
    if (static_cast<int64_t>(member->bandwidth) > need && age <= kPromotableMemberMs) {
      std::unique_ptr<CQVLPeer> peer = PeerOfMember(*member);
      WEX_LOG_INFO("promote member(%s)", peer->ToString().c_str());
      if (AddCandidate(*peer) == 0) {
        delete member;
        it = members_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void CQVLPeerCandidates::TruncateCandidates() {
  if (stopped()) return;
  WEX_LOG_INFO("start");
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    WEX_LOG_INFO("[before]# of candidates=%d", static_cast<int>(candidates_.size()));
    // Sorted on a snapshot of the figures, which the probe threads may be writing.
    std::vector<SelectionEntry> entries = Snapshot();
    // Holds pointers into entries, so that vector must not grow or be reordered from here on.
    std::vector<SelectionEntry*> order;
    for (SelectionEntry& entry : entries) order.push_back(&entry);
    qvl::SortByBW(order, Need());
    std::vector<CQVLPeerCandidate*> listed(candidates_.begin(), candidates_.end());
    std::vector<CQVLPeerCandidate*> sorted;
    for (SelectionEntry* entry : order) {
      // Snapshot makes one entry per candidate in list order, so the distance from the start of
      // entries is the candidate's index: the entry at data() + 2 belongs to listed[2]. This
      // relies on candidatesLock being held throughout.
      CQVLPeerCandidate* candidate = listed[static_cast<size_t>(entry - entries.data())];
      std::lock_guard<std::mutex> figures(candidate->figuresLock);
      // The sort works on entries, so the capacity found there is written back to the candidate
      // and shows up in later snapshots.
      candidate->capacity = entry->capacity;
      sorted.push_back(candidate);
    }
    // Drops only the pointers. From here sorted refers to the candidates, and each one must either
    // go back into the list or be released, or it would leak.
    candidates_.clear();
    const size_t limit = static_cast<size_t>(std::max(0, params_.Get(SysParam::QVL_MAX_CANDIDATE_LIST)));
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (candidates_.size() < limit) {
        candidates_.push_back(sorted[i]);
        continue;
      }
      WEX_LOG_INFO("truncate=%s(%d,%d)", sorted[i]->ToString().c_str(), static_cast<int>(i), static_cast<int>(limit));
      // Everything past the limit is stopped and released. A limit of 0 releases the whole list.
      sorted[i]->Stop();
      Release(sorted[i]);
    }
    WEX_LOG_INFO("[after]# of candidates=%d", static_cast<int>(candidates_.size()));
  }
  WEX_LOG_INFO("end");
}

void CQVLPeerCandidates::PruneMembers() {
  if (stopped()) return;
  std::lock_guard<CWexMutexLock> hold(membersLock);
  for (auto it = members_.begin(); it != members_.end();) {
    if (IsMemberQualtified(**it)) {
      ++it;
    } else {
      delete *it;
      it = members_.erase(it);
    }
  }
}

// True when the member is also a listed candidate with at least one bandwidth sample. UpdateMember
// uses it to protect such members from being pushed out.
bool CQVLPeerCandidates::IsMeasured(const CQVLMemberInfo& member) {
  std::unique_ptr<CQVLPeer> peer = PeerOfMember(member);
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  const CQVLPeerCandidate* candidate = FindCandidate(*peer);
  if (candidate == nullptr) return false;
  std::lock_guard<std::mutex> figures(candidate->figuresLock);
  return candidate->sampleCount > 0;
}

bool CQVLPeerCandidates::MemberIsPeer(const CQVLMemberInfo& member, const CQVLMemberInfo& other) const {
  return SameAddress(member.peer, other.peer) && member.peer.session_id == other.peer.session_id;
}

// Reorders members_ itself, highest bandwidth first, with equal ones keeping their order. It takes
// no lock, so the caller must hold membersLock.
void CQVLPeerCandidates::SortMembersByBW() {
  if (members_.size() <= 1) return;
  std::vector<CQVLMemberInfo*> sorted(members_.begin(), members_.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CQVLMemberInfo* a, const CQVLMemberInfo* b) { return a->bandwidth > b->bandwidth; });
  members_.assign(sorted.begin(), sorted.end());
}

// Returns true only when the list has changed. A known member is updated, a new one is added while
// there is room, and in a full list it has to displace a weaker one.
bool CQVLPeerCandidates::UpdateMember(const CQVLMemberInfo* info) {
  if (info == nullptr || IsAlreadyStopped()) return false;
  std::lock_guard<CWexMutexLock> hold(membersLock);
  for (CQVLMemberInfo* member : members_) {
    if (!MemberIsPeer(*member, *info)) continue;
    // Only a strictly higher version is accepted, so a repeated or late message can't overwrite
    // newer figures.
    if (info->version <= member->version) {
      WEX_LOG_INFO("redundant message");
      return false;
    }
    WEX_LOG_INFO("now update(%s)", member->ToString().c_str());
    member->Update(*info);
    return true;
  }
  // Counts by address alone, whatever the session, so one host can't fill the list by using many
  // session ids.
  const auto at_address = static_cast<size_t>(std::count_if(
      members_.begin(), members_.end(), [&](const auto* member) { return SameAddress(member->peer, info->peer); }));
  if (at_address >= kMaxMembersPerAddress) {
    WEX_LOG_WARN("too many members at one address(%s)", MemberText(info->peer).c_str());
    return false;
  }
  auto fresh = std::make_unique<CQVLMemberInfo>(info->peer, clock_);
  fresh->Update(*info);
  if (static_cast<int64_t>(members_.size()) < params_.Get(SysParam::QVL_MAX_MEMBER_LIST)) {
    WEX_LOG_INFO("new member(%s)", fresh->ToString().c_str());
    members_.push_back(fresh.release());
    return true;
  }
  // Checked only when the list is full. While there is room a weak member is let in, and
  // PruneMembers removes it later.
  if (!IsMemberQualtified(*info)) return false;
  SortMembersByBW();
  // The weakest claim goes; a bandwidth a probe measured is never outranked by a claim.
  auto weakest = std::find_if(members_.rbegin(), members_.rend(),
                              [&](const CQVLMemberInfo* member) { return !IsMeasured(*member); });
  if (weakest != members_.rend() && (*weakest)->bandwidth < info->bandwidth) {
    delete *weakest;
    // base() of a reverse iterator points one element further on, so stepping once with next gives
    // the forward iterator to the element just deleted.
    members_.erase(std::next(weakest).base());
    WEX_LOG_INFO("new member(%s)", fresh->ToString().c_str());
    members_.push_back(fresh.release());
    return true;
  }
  WEX_LOG_WARN("too many members(%d)", static_cast<int>(members_.size()));
  return false;
}

// Appends independent copies to out, without clearing it first. The caller can read them without a
// lock and they outlive the listed members.
void CQVLPeerCandidates::GetMemberList(std::vector<std::unique_ptr<CQVLMemberInfo>>* out) {
  if (out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  std::lock_guard<CWexMutexLock> hold(membersLock);
  for (const CQVLMemberInfo* member : members_) {
    auto copy = std::make_unique<CQVLMemberInfo>(member->peer, clock_);
    copy->Update(*member);
    // Set after Update, so the copy shows when and how often the original was updated, whatever
    // Update itself writes there.
    copy->update_tick = member->update_tick;
    copy->update_count = member->update_count;
    out->push_back(std::move(copy));
  }
}

// Returns 0 for a believable sequence number and -1 for one too far ahead or a stopped list. With
// the setting at zero every number passes.
int CQVLPeerCandidates::IsValidLastSeq(int64_t seq) {
  if (stopped()) return -1;
  if (params_.Get(SysParam::QVL_CHECK_VALID_LAST_SEQ) == 0) return 0;
  CandidateServerRecord server = GetServerRecord();
  uint64_t now = Now();
  int64_t elapsed = static_cast<int64_t>((now > server.tick ? now - server.tick : 0) / 1000);
  int64_t rate = channel_->SequenceRate();
  // Allows seven times the normal rate and one extra second. With a last sequence of 1000, a rate
  // of 10 and 2500 ms elapsed, the bound is 1000 + 7 * 10 * 3 = 1210: 1210 passes and 1211 fails.
  int64_t estimate = server.lastSeq + 7 * rate * (elapsed + 1);
  if (seq > estimate) {
    WEX_LOG_ERROR("error:invalid seq(curfinal=%lld,svrfinal=%lld(%lld,%d))", static_cast<long long>(seq),
                  static_cast<long long>(estimate), static_cast<long long>(server.lastSeq), static_cast<int>(rate));
    return -1;
  }
  return 0;
}

// Replaces the whole record including its tick, so the caller has to fill in a tick from the same
// clock that Now() reads.
void CQVLPeerCandidates::SetServerRecord(const CandidateServerRecord& record) {
  std::lock_guard<std::mutex> hold(serverLock_);
  server_ = record;
}

// Returns a copy made under the lock, so sequence numbers, address and tick belong to the same
// update.
CandidateServerRecord CQVLPeerCandidates::GetServerRecord() const {
  std::lock_guard<std::mutex> hold(serverLock_);
  return server_;
}

size_t CQVLPeerCandidates::CandidateCount() {
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  return candidates_.size();
}

size_t CQVLPeerCandidates::MemberCount() {
  std::lock_guard<CWexMutexLock> hold(membersLock);
  return members_.size();
}

size_t CQVLPeerCandidates::ReleasedCount() {
  std::lock_guard<CWexMutexLock> hold(releasedLock);
  return released_.size();
}

// Selection.

SelectionContext CQVLPeerCandidates::Context(uint64_t now) {
  SelectionContext context;
  CandidateServerRecord server = GetServerRecord();
  context.now = now;
  context.need = Need();
  context.subStreams = channel_->SubStreamCount();
  context.seqRate = channel_->SequenceRate();
  context.window = InitialCopyWindow(params_.Get(settings_.HasOpMode(kRelayTokenMode)
                                                     ? SysParam::QVL_DEFAULT_INITIAL_COPY_TIME_FOR_SERVER
                                                     : SysParam::QVL_DEFAULT_INITIAL_COPY_TIME));
  context.serverText = "[" + AddressText(server.ipv4) + "(" + AddressText(server.ipv6) + ")]:" +
                       std::to_string(server.port);
  context.serverFirstSeq = server.firstSeq;
  context.serverLastSeq = server.lastSeq;
  // Raised to zero before the cast: a setting of -1 would otherwise turn into 4294967295 and
  // switch the limit off.
  context.maxCpu = static_cast<uint32_t>(std::max(0, params_.Get(SysParam::QVL_CHECK_USER_CPU)));
  context.maxMemory = static_cast<uint32_t>(std::max(0, params_.Get(SysParam::QVL_CHECK_USER_MEMORY)));
  context.infoPeriod = std::max(0, params_.Get(SysParam::QVL_INFO_DEF_PERIOD));
  context.lowBoundGap =
      settings_.HasP2PMode(kP2PModeRefuseBelowFirst) ? params_.Get(SysParam::QVL_BUFFER_MAP_LOW_BOUND_GAP) : 0;
  context.onlyNewbie = params_.Get(SysParam::QVL_ONLY_NEWBIE) != 0;
  context.ownIsp = CQVLNetCapacity::GetInstance().GetISPIndex();
  // An own ISP index of 0 disables the bonus, so it is not given to candidates whose isp is also
  // 0.
  context.ispBonus = settings_.HasP2PMode(kP2PModeIspBonus) && context.ownIsp != 0;
  context.holdOnTick = channel_->HoldOnTick();
  return context;
}

// The caller must hold candidatesLock, because each entry keeps a pointer to its candidate. The
// figures of one entry belong together, but different entries may be read at slightly different
// moments.
std::vector<SelectionEntry> CQVLPeerCandidates::Snapshot() {
  std::vector<SelectionEntry> entries;
  entries.reserve(candidates_.size());
  for (const CQVLPeerCandidate* candidate : candidates_) {
    SelectionEntry entry;
    std::lock_guard<std::mutex> figures(candidate->figuresLock);
    entry.peer = candidate;
    entry.aveBW = candidate->aveBW;
    entry.curBW = candidate->curBW;
    entry.firstSeq = candidate->firstSeq;
    entry.lastSeq = candidate->lastSeq;
    entry.tmLastUpdate = candidate->tmLastUpdate;
    entry.depth = candidate->depth;
    entry.cpu = candidate->cpu;
    entry.memory = candidate->memory;
    entry.isp = candidate->isp;
    entry.attr = candidate->attr;
    entry.capacity = candidate->capacity;
    entries.push_back(entry);
  }
  return entries;
}

std::unique_ptr<CQVLPeer> CQVLPeerCandidates::ServerCopy(const CandidateServerRecord& server) {
  auto copy = std::make_unique<CQVLPeer>(channel_->Owner(), clock_);
  copy->ipv4 = server.ipv4;
  copy->ipv6 = server.ipv6;
  copy->port = server.port;
  copy->channelId = server.channelId;
  copy->peerId = 0;
  return copy;
}

// Appends the chosen peers and then the requested number of server copies to out. The peers
// already in out are counted in the selection, so the caller should pass it empty unless that is
// wanted.
uint32_t CQVLPeerCandidates::GetCandidatesEx(std::vector<std::unique_ptr<CQVLPeer>>& out, int64_t* reqInitSeq,
                                             uint32_t flags) {
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  WEX_LOG_INFO("start");
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  SelectionContext context = Context(Now());
  std::vector<SelectionEntry> entries = Snapshot();
  CandidatesChoice choice = SelectCandidates(entries, context, flags, out.size());
  // Copied while the lock is still held. The caller owns the copies, which remain usable after the
  // candidate itself has been removed.
  for (const SelectionEntry* entry : choice.peers) out.push_back(CandidateOf(*entry).CopyPeer(clock_));
  CandidateServerRecord server = GetServerRecord();
  for (int32_t i = 0; i < choice.serverCopies; ++i) {
    out.push_back(ServerCopy(server));
    WEX_LOG_INFO("add server=[%s],[%lld,%lld]", out.back()->ToString().c_str(), static_cast<long long>(server.firstSeq),
                 static_cast<long long>(server.lastSeq));
  }
  if (reqInitSeq != nullptr) *reqInitSeq = choice.reqInitSeq;
  WEX_LOG_INFO("end[0x%08X]", choice.result);
  return choice.result;
}

// Looks for sources for one sub-stream, or for none in particular when stream is -1. It returns 0
// even when nothing was found, so the caller has to check whether out has grown.
uint32_t CQVLPeerCandidates::GetCandidateEx(int32_t stream, int64_t wanted, int32_t aQTime, const CQVLPeer* exclude,
                                            std::vector<std::unique_ptr<CQVLPeer>>* out, int32_t mode,
                                            const std::vector<const CQVLPeer*>* failed, int32_t maxCount,
                                            int32_t depthLimit) {
  if (out == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  CandidateRequest request;
  request.stream = stream;
  request.wanted = wanted;
  request.aQTime = aQTime;
  request.exclude = exclude;
  request.mode = mode;
  // The span only refers to the caller's vector, which must stay unchanged until the call returns.
  if (failed != nullptr) request.failed = std::span<const CQVLPeer* const>(failed->data(), failed->size());
  request.maxCount = maxCount;
  request.depthLimit = depthLimit;
  if (stream != -1) request.streamDepth = channel_->SubStreamDepth(stream);

  // The channel's answers are gathered before the list is locked for the search.
  SelectionContext context = Context(Now());
  if (mode != kModeNoRestore) context.tooLate = channel_->IsItTooLate();
  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  std::vector<SelectionEntry> entries = Snapshot();
  for (SelectionEntry& entry : entries) {
    // These relations come from the channel and are not among the candidate's figures, so they are
    // added to the entries before the selection runs. Without a particular stream no peer is
    // marked as a child.
    entry.isChild = stream != -1 && channel_->IsChild(*entry.peer);
    entry.isConnectedParent = context.onlyNewbie && mode != kModeNoData && channel_->IsConnectedParent(*entry.peer);
  }
  CandidateChoice choice = SelectCandidate(entries, context, request);
  for (const SelectionEntry* entry : choice.peers) out->push_back(CandidateOf(*entry).CopyPeer(clock_));

  if (choice.fallback == Fallback::kServer) out->push_back(ServerCopy(GetServerRecord()));
  return 0;
}

void CQVLPeerCandidates::SortByBW(std::vector<CQVLPeerCandidate*>* candidates) {
  if (candidates == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  WEX_LOG_INFO("before total #=%d", static_cast<int>(candidates->size()));
  // The qualifier is needed: inside the class the plain name finds this method, which hides the
  // free function.
  qvl::SortByBW(*candidates, Need());
  WEX_LOG_INFO("after total #=%d", static_cast<int>(candidates->size()));
}

// Member-list answers.

namespace {

// Gives the address in host byte order. An empty text is unreadable too, so a member that has only
// an IPv6 address yields all ones.
uint32_t Ipv4Number(const std::u16string& text) {
  in_addr binary{};
  std::string narrow = WideToUTF8(text);
  // As inet_addr would: an unreadable text becomes all ones.
  if (inet_pton(AF_INET, narrow.c_str(), &binary) != 1) return 0xFFFFFFFFu;
  return ntohl(binary.s_addr);
}

// The entries of an answer that are read: the first kMaxMemberListPeersTaken.
template <typename Entry>
std::span<const Entry> FirstEntries(const std::vector<Entry>& entries) {
  // The span refers to the answer's own vector and copies nothing, so the answer has to live as
  // long as the span is in use.
  if (entries.size() <= kMaxMemberListPeersTaken) return entries;
  WEX_LOG_WARN("member list of %zu entries: the first %zu read", entries.size(), kMaxMemberListPeersTaken);
  return std::span<const Entry>(entries).first(kMaxMemberListPeersTaken);
}

}  // namespace

// The plain answer carries IPv4 as a number, so there is no text to check and every entry read
// becomes a peer.
std::vector<std::unique_ptr<CQVLPeer>> MemberListPeers(const MemberListResBody& answer, CQVLChannel* owner,
                                                       uint64_t channel_id) {
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  for (const QVL_PEER_ENTRY& entry : FirstEntries(answer.entries)) {
    auto peer = std::make_unique<CQVLPeer>(owner);
    peer->ipv4 = UTF8ToWide(Ipv4Text(entry.ipv4));
    peer->port = entry.port;
    peer->attr = entry.attributes;
    peer->peerId = entry.id;
    peer->channelId = channel_id;
    WEX_LOG_INFO("member=%s,attr=%08X", peer->ToString().c_str(), static_cast<uint32_t>(peer->attr));
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::vector<std::unique_ptr<CQVLPeer>> MemberListPeers(const MemberListResExBody& answer, CQVLChannel* owner,
                                                       uint64_t channel_id) {
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  for (const QVL_PEER_ENTRY_EX& entry : FirstEntries(answer.entries)) {
    // Each family is judged alone. An unreadable text is left out while the other address is kept,
    // and the entry is skipped only when neither can be read.
    bool v4 = IsNumericAddress(entry.ipv4, 4);
    bool v6 = IsNumericAddress(entry.ipv6, 6);
    if (!v4 && !v6) {
      WEX_LOG_WARN("error:invalid address(member)");
      continue;
    }
    auto peer = std::make_unique<CQVLPeer>(owner);
    if (v4) peer->ipv4 = UTF8ToWide(entry.ipv4);
    if (v6) peer->ipv6 = UTF8ToWide(entry.ipv6);
    peer->port = entry.port;
    peer->attr = entry.attributes;
    peer->peerId = entry.id;
    peer->channelId = channel_id;
    WEX_LOG_INFO("member=%s,attr=%016llX", peer->ToString().c_str(), static_cast<unsigned long long>(peer->attr));
    peers.push_back(std::move(peer));
  }
  return peers;
}

MemberListResBody MakeMemberListRes(const std::vector<std::unique_ptr<CQVLMemberInfo>>& members) {
  MemberListResBody body;
  for (const auto& member : members) {
    // The plain entry has narrower fields: attributes keep their low 16 bits and the session id
    // its low 32 bits, so 0x100000005 is sent as 5. MakeMemberListResEx passes both on without
    // these casts, along with the IPv6 text.
    body.entries.push_back({Ipv4Number(member->peer.ipv4), member->peer.port,
                            static_cast<uint16_t>(member->attribute), static_cast<uint32_t>(member->peer.session_id)});
    WEX_LOG_INFO("member=%s", member->ToString().c_str());
  }
  return body;
}

MemberListResExBody MakeMemberListResEx(const std::vector<std::unique_ptr<CQVLMemberInfo>>& members) {
  MemberListResExBody body;
  for (const auto& member : members) {
    body.entries.push_back({WideToUTF8(member->peer.ipv4), WideToUTF8(member->peer.ipv6), member->peer.port, 0,
                            member->attribute, member->peer.session_id});
    WEX_LOG_INFO("member=%s", member->ToString().c_str());
  }
  return body;
}

}  // namespace qvl
