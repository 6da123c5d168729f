/*
 * Keeps a channel's links to its parents: opens them, swaps the link of a sub-stream that has to
 * be restored, and collects links that have ended. Each new link is started on a worker thread,
 * which writes its result into a map under a number; the caller polls that map until the outcome
 * is known. An open needs an answer from every link, while a restore takes the first link that
 * succeeds. The list owns the links, and a count of the workers using each one keeps a collection
 * from deleting it under them. Stopping sets a flag, stops the links, then joins the monitor, the
 * workers and the links in that order.
 */
#include "tree/peer_parents.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <random>

#include "result_codes.h"
#include "settings/socket_timeouts.h"
#include "wex/file_log.h"

namespace qvl {

// Continues one step after the last unit received, as a sub-stream's sequences lie n apart: with n
// = 4 and last 103 it gives 107. With nothing received (last 0 or below) it starts one step before
// the request: 500 gives 496. That can go below zero, so the caller clamps it.
int64_t RestoreStartSequence(int64_t last_received, int32_t substreams, int64_t request_sequence) {
  const int64_t n = substreams;
  const int64_t next = last_received + n;
  return next > n ? next : request_sequence - n;
}

size_t NewParentCount(size_t fresh, bool old_strategy, int32_t max_new_connections) {
  if (old_strategy) return fresh;
  // The cast turns a negative limit into a very large one, so that it lets all the fresh
  // candidates through; a limit of 0 gives 0.
  return std::min<size_t>(fresh, static_cast<uint32_t>(max_new_connections));
}

// The gap is in 100 ns units and the division drops the fraction, so the short time-outs apply
// below 5 s of queued video: 4.9 s gives 4 - 3 = 1, which passes, and 5.0 s gives 2, which does
// not.
bool ShortRestoreTimeouts(bool peer_parent, int64_t video_gap) {
  return peer_parent && video_gap / 10'000'000 - 3 <= 1;
}

int ShortRestoreTimeoutMs(bool old_strategy) { return old_strategy ? 1000 : 250; }

// A running restore holds a collection back, but no longer than kGcHoldBackMs since the last one,
// so a steady run of restores cannot hold it off for good.
bool GcDue(int32_t restoring, uint64_t now_ms, uint64_t last_gc_ms) {
  return restoring <= 0 || now_ms - last_gc_ms > kGcHoldBackMs;
}

// First success wins: the whole map is cleared, so workers still running find no entry for their
// result. Failures are erased and pending entries stay, and the walk is done once the map is
// empty. For example {5: failed, 6: pending} loses 5 and returns kPending, not done; if 6 then
// fails, its code is the result.
ResultWalk WalkRestoreResults(std::map<uint32_t, int32_t>& results) {
  ResultWalk walk;
  for (auto entry = results.begin(); entry != results.end();) {
    walk.result = static_cast<uint32_t>(entry->second);
    if (entry->second == 0) {
      WEX_LOG_INFO("succeeded(%u)", entry->first);
      results.clear();
      break;
    }
    if (entry->second == kPending) {
      ++entry;
      continue;
    }
    WEX_LOG_INFO("failed(%u)", entry->first);
    entry = results.erase(entry);
  }
  walk.done = results.empty();
  return walk;
}

// Here every link has to answer. A success is just erased, so the result so far is kept, and a
// failure is still reported after later successes. A failure ends the pass, leaving the rest to
// the next one; of several failures the last one walked is returned.
ResultWalk WalkConnectResults(std::map<uint32_t, int32_t>& results, uint32_t result_so_far) {
  ResultWalk walk{false, result_so_far};
  for (auto entry = results.begin(); entry != results.end();) {
    if (entry->second == kPending) {
      ++entry;
    } else if (entry->second == 0) {
      entry = results.erase(entry);
    } else {
      WEX_LOG_INFO("failed(%u)", entry->first);
      walk.result = static_cast<uint32_t>(entry->second);
      results.erase(entry);
      break;
    }
  }
  walk.done = results.empty();
  return walk;
}

// Erases random positions until max_count are left, so the kept indexes stay in ascending order.
// The modulus cannot be zero, since the loop runs only while there are more than max_count
// entries.
std::vector<size_t> RandomSubset(size_t count, size_t max_count, const std::function<uint32_t()>& random) {
  std::vector<size_t> kept(count);
  for (size_t i = 0; i < count; ++i) kept[i] = i;
  while (kept.size() > max_count) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(random() % kept.size()));
  return kept;
}

// setChannel_ is null when the channel does not implement ParentSetChannel, so each use of it
// tests for that. The pass length and the pass count are raised to at least 1, as a pass of 0 ms
// would make the waiting loops spin.
CQVLPeerParents::CQVLPeerParents(ParentLinkChannel* channel, Options options)
    : channel_(channel),
      setChannel_(dynamic_cast<ParentSetChannel*>(channel)),
      clock_(options.clock),
      random_(std::move(options.random)),
      waitPassMs_(std::max(1, options.wait_pass_ms)),
      restoreWaitPasses_(std::max(1, options.restore_wait_passes)),
      lazyRelease_(channel != nullptr && channel->Params().Get(SysParam::QVL_PEER_LAZY_RELEASE) != 0) {
  // The engine sits behind a shared_ptr so that copies of the function draw from one sequence.
  // RandomBroadcastMsgEx draws from it under listLock, which keeps two threads off the engine's
  // state.
  if (!random_) {
    auto engine = std::make_shared<std::minstd_rand>(static_cast<uint32_t>(Now() / 1000));
    random_ = [engine] { return static_cast<uint32_t>((*engine)()); };
  }
  lastGcTick_ = Now();
}

// Workers hold plain pointers to links, so they are joined before any link is destroyed. With no
// worker left, no link is busy and RemoveAllParents can take them all. Clearing lazyList then
// joins whatever link threads still run.
CQVLPeerParents::~CQVLPeerParents() {
  Stop(0);
  ReapWorkers(true);  // also those a restore started while the set stopped
  RemoveAllParents();
  std::lock_guard hold(lazyLock);
  lazyList.clear();
}

bool CQVLPeerParents::IsAlreadyStopped() {
  if (!Stopped()) return false;
  WEX_LOG_INFO("already stopped");
  return true;
}

bool CQVLPeerParents::IsParent(const CQVLPeer& peer) {
  std::lock_guard hold(listLock);
  return FindParent(peer) != nullptr;
}

// The caller holds listLock and may use the result only while it does, unless the link is busy.
// Dead and stopped links not yet collected are found too, so callers test the state themselves.
CQVLPeerParent* CQVLPeerParents::FindParent(const CQVLPeer& peer) {
  for (auto& link : parentList) {
    if (link->IsSamePeer(peer)) return link.get();
  }
  return nullptr;
}

// Narrower than FindParent: a peer can have more than one link, and this picks the running one
// whose mask has the sub-stream's bit. The index is a shift count, so it must be from 0 to 31.
CQVLPeerParent* CQVLPeerParents::FindServing(const CQVLPeer& peer, int index) {
  for (auto& link : parentList) {
    if (link->IsSamePeer(peer) && link->state() == CQVLPeerParent::kServing && !link->stopped() &&
        ((link->GetStreamMask() >> index) & 1) != 0) {
      return link.get();
    }
  }
  return nullptr;
}

// The in-stream is attached before the link is listed, so no other thread sees a link with empty
// slots; a refused link is destroyed here. OpenAllStreams and OpenStream call this with listLock
// held and RestoreParent without, so listLock must be one that its holder can take again.
CQVLPeerParent* CQVLPeerParents::MakeParent(const CQVLPeer& peer, CQVLInStream* in_stream, uint64_t sequence) {
  auto link = std::make_unique<CQVLPeerParent>(peer, channel_);
  if (link->AttachSubStream(in_stream) != kResultOk) return nullptr;
  link->reqSeq = sequence;
  std::lock_guard hold(listLock);
  parentList.push_back(std::move(link));
  return parentList.back().get();
}

// Under lazy release the link is parked until a later gcParentList finds its threads ended, so the
// caller does not wait. Otherwise the caller waits here for the threads. Call it without listLock,
// because an ending receive thread may need the set.
void CQVLPeerParents::Release(std::unique_ptr<CQVLPeerParent> link) {
  link->Stop(3);
  if (lazyRelease_) {
    std::lock_guard hold(lazyLock);
    lazyList.push_back(std::move(link));
  }
  // Otherwise the link's destructor joins its threads here.
}

void CQVLPeerParents::RemoveAllParents() {
  std::list<std::unique_ptr<CQVLPeerParent>> taken;
  {
    std::lock_guard hold(listLock);
    for (auto it = parentList.begin(); it != parentList.end();) {
      // A worker still uses this link, so it is stopped but left in the list; a later collection
      // takes it once the worker has dropped its count.
      if (busy_.contains(it->get())) {
        (*it)->Stop(3);  // its thread ends soon; collected after it
        ++it;
      } else {
        taken.push_back(std::move(*it));
        it = parentList.erase(it);
      }
    }
  }
  for (auto& link : taken) Release(std::move(link));
}

void CQVLPeerParents::RemoveParent(const CQVLPeer* peer) {
  if (peer == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  std::lock_guard hold(listLock);
  if (CQVLPeerParent* link = FindParent(*peer)) {
    WEX_LOG_INFO("remove parent(ch=%lld,%s)", static_cast<long long>(link->channelId), link->ToString().c_str());
    link->Stop(3);  // collected, with its threads ended, by the next collection
  }
}

// The caller must already have put a pending entry under `number` in the result map, and holds
// that map's lock. The order is therefore result lock, then listLock; RunWorker takes them one
// after the other, not nested.
bool CQVLPeerParents::StartWorker(Purpose purpose, CQVLPeerParent* link, uint32_t number, int index) {
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  {
    std::lock_guard hold(listLock);
    // Counted before the thread exists, so that no collection can delete the link between here and
    // the worker's first step. If the thread cannot be created, the count is taken back below.
    ++busy_[link];
  }
  try {
    worker->thread = std::thread([this, purpose, link, number, index, raw] {
      RunWorker(purpose, link, number, index);
      raw->done = true;
    });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create connect thread", static_cast<unsigned>(error.code().value()));
    std::lock_guard hold(listLock);
    if (--busy_[link] == 0) busy_.erase(link);
    return false;
  }
  std::lock_guard hold(workersLock_);
  workers_.push_back(std::move(worker));
  return true;
}

// Reports a result on every path, also when the set has stopped, since ConnectAndWait has no time
// limit of its own and would wait for the missing answer.
void CQVLPeerParents::RunWorker(Purpose purpose, CQVLPeerParent* link, uint32_t number, int index) {
  uint32_t result = kResultAlreadyStopped;
  if (IsAlreadyStopped()) {
    link->Stop(3);
  } else {
    WEX_LOG_INFO("start:peer=%s,idx=%d", link->ToString().c_str(), index);
    // Read before Start, which clears restoreStream.
    CQVLInStream* restored = link->restoreStream;
    result = link->Start(link->reqSeq);
    // Done before the result is published, so that when the waiting restore sees success, the
    // other serving links have already been told to give the sub-stream up.
    if (result == kResultOk && purpose == Purpose::kRestore) UpdateStream(restored, link);
  }
  if (purpose == Purpose::kConnect) {
    std::lock_guard hold(connectLock);
    if (auto entry = connectResults.find(number); entry != connectResults.end()) {
      entry->second = static_cast<int32_t>(result);
    }
  } else {
    std::lock_guard hold(streamLocks[static_cast<size_t>(index)]);
    auto& results = restoreResults[static_cast<size_t>(index)];
    // The entry is gone when another link has won this restore, or when a newer restore of the
    // same sub-stream has cleared the map. The late result is then dropped.
    if (auto entry = results.find(number); entry != results.end()) {
      WEX_LOG_INFO("found(%d,%u)", index, number);
      entry->second = static_cast<int32_t>(result);
    } else {
      WEX_LOG_ERROR("error:not found(%d,%u)", index, number);
    }
  }
  {
    std::lock_guard hold(listLock);
    // Last use of the link: once the count is gone, a collection may delete it, so nothing after
    // this may touch `link`.
    if (--busy_[link] == 0) busy_.erase(link);
  }
  WEX_LOG_INFO("end[0x%08X]", result);
}

// With `all`, waits for running workers too; otherwise takes those that have set `done`, whose
// join is short. Joining happens outside workersLock_, so that StartWorker is not blocked
// meanwhile.
void CQVLPeerParents::ReapWorkers(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard hold(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

bool CQVLPeerParents::WaitPass() {
  std::unique_lock hold(stopLock_);
  stopChanged_.wait_for(hold, std::chrono::milliseconds(waitPassMs_), [this] { return Stopped(); });
  return !Stopped();
}

// Returns once every link has answered; with no links it returns kResultOk at once. Calls must not
// overlap, as each clears the shared connectResults.
uint32_t CQVLPeerParents::ConnectAndWait(const std::vector<CQVLPeerParent*>& links) {
  uint32_t result = kResultOk;
  {
    std::lock_guard hold(connectLock);
    connectResults.clear();
    for (CQVLPeerParent* link : links) {
      const uint32_t number = nextWorker_++;
      connectResults[number] = kPending;
      if (!StartWorker(Purpose::kConnect, link, number, -1)) {
        connectResults.erase(number);
        link->Stop(3);
        result = kResultThreadFailed;
      }
    }
  }
  // Each connect is bounded by the link's own time-outs and its stop.
  for (;;) {
    {
      std::lock_guard hold(connectLock);
      // Passing the result in keeps an earlier failure, such as a thread that could not be
      // created, through passes that see only successes.
      ResultWalk walk = WalkConnectResults(connectResults, result);
      result = walk.result;
      if (walk.done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(waitPassMs_));
  }
  return result;
}

// Replaces the whole set. in_streams[i] is paired with candidates[i], and sub-streams with the
// same candidate share one link and one request: four in-streams that all name the server give one
// link with four slots filled and one worker.
uint32_t CQVLPeerParents::OpenAllStreams(const std::vector<CQVLInStream*>& in_streams,
                                         const std::vector<const CQVLPeer*>& candidates, int64_t request_sequence) {
  WEX_LOG_INFO("start:reqSeqNum=%lld", static_cast<long long>(request_sequence));
  if (in_streams.empty() || candidates.size() != in_streams.size()) return kResultInvalidArgument;
  RemoveAllParents();
  const uint64_t from = request_sequence > 0 ? static_cast<uint64_t>(request_sequence) : 0;
  std::vector<CQVLPeerParent*> links;
  {
    std::lock_guard hold(listLock);
    for (size_t i = 0; i < in_streams.size(); ++i) {
      if (candidates[i] == nullptr || in_streams[i] == nullptr) return kResultInvalidArgument;
      // A candidate met earlier in this loop already has its link, which has not been started, so
      // filling another slot is enough: Start asks for all of them.
      if (CQVLPeerParent* link = FindParent(*candidates[i])) {
        link->AttachSubStream(in_streams[i]);
      } else if (CQVLPeerParent* made = MakeParent(*candidates[i], in_streams[i], from)) {
        links.push_back(made);
      }
    }
  }
  uint32_t result = ConnectAndWait(links);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// Adds to the set rather than replacing it. A candidate that cannot be used marks the result but
// does not stop the others from being opened, so a failure can leave some of the sub-streams
// attached.
uint32_t CQVLPeerParents::OpenStream(const std::vector<CQVLInStream*>& in_streams,
                                     const std::vector<const CQVLPeer*>& candidates, int64_t request_sequence) {
  WEX_LOG_INFO("start:reqSeqNum=%lld", static_cast<long long>(request_sequence));
  if (candidates.size() != in_streams.size()) return kResultInvalidArgument;
  // Collected first because FindParent also returns dead links, and a dead link left in the list
  // would make its peer count as unavailable below.
  gcParentList();
  const uint64_t from = request_sequence > 0 ? static_cast<uint64_t>(request_sequence) : 0;
  uint32_t result = kResultOk;
  std::vector<CQVLPeerParent*> links;
  {
    std::lock_guard hold(listLock);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == nullptr || in_streams[i] == nullptr) return kResultInvalidArgument;
      const int idx = in_streams[i]->index();
      CQVLPeerParent* link = FindParent(*candidates[i]);
      if (link == nullptr) {
        WEX_LOG_INFO("new parent(%s,%d)", candidates[i]->ToString().c_str(), idx);
        if (CQVLPeerParent* made = MakeParent(*candidates[i], in_streams[i], from)) links.push_back(made);
      } else if (link->state() == CQVLPeerParent::kServing && !link->stopped()) {
        WEX_LOG_INFO("already connected parent(%s,%d)", link->ToString().c_str(), idx);
        // Adding to a link that already serves goes through live_; without one, the sub-stream
        // cannot be added and the candidate counts as unavailable.
        uint32_t attached = live_ != nullptr ? live_->Attach(*link, in_streams[i], from) : kResultParentUnavailable;
        if (attached != kResultOk) {
          WEX_LOG_ERROR("error[0x%08X]:attach stream(%s)", attached, link->ToString().c_str());
          result = kResultParentUnavailable;
        }
      } else if (link->state() == CQVLPeerParent::kStarting && !link->stopped()) {
        WEX_LOG_INFO("add to new parent(%s,%d)", link->ToString().c_str(), idx);
        link->AttachSubStream(in_streams[i]);
      } else {
        WEX_LOG_INFO("not(or not yet) available peer(%d,%s)", link->state(), link->ToString().c_str());
        result = kResultParentUnavailable;
      }
    }
  }
  const uint32_t connected = ConnectAndWait(links);
  // A connect failure takes precedence over an attach failure noted above.
  if (connected != kResultOk) result = connected;
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// The chosen peers are used only if there is exactly one for each in-stream and none is null.
// Otherwise the server feeds everything: three peers for four in-streams puts all four on one
// server link.
uint32_t CQVLPeerParents::OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, const CQVLPeer& server,
                                      const std::vector<CQVLInStream*>& in_streams, int64_t initial_seq) {
  WEX_LOG_INFO("start:candidates=%d,streams=%d,seq=%lld", static_cast<int>(chosen.size()),
               static_cast<int>(in_streams.size()), static_cast<long long>(initial_seq));
  if (in_streams.empty()) return kResultInvalidArgument;
  std::vector<const CQVLPeer*> candidates;
  if (chosen.size() == in_streams.size() && std::ranges::none_of(chosen, [](const auto& peer) { return !peer; })) {
    for (const auto& peer : chosen) candidates.push_back(peer.get());
  } else {
    candidates.assign(in_streams.size(), &server);
  }
  uint32_t result = OpenAllStreams(in_streams, candidates, initial_seq);
  if (result == kResultOk) result = Start();
  gcParentList();  // the links that failed
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// Tries candidates in order. A link that already serves is used at once if it can take the
// sub-stream; if none can, links to the unconnected candidates are started side by side and race.
// Returns kResultOk, the last failure, kResultParentUnavailable with no usable candidate, or
// kRestoreTimedOut.
uint32_t CQVLPeerParents::RestoreParent(CQVLInStream* in_stream, const std::vector<const CQVLPeer*>& candidates) {
  if (in_stream == nullptr) return kResultInvalidArgument;
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  // Raised after the early returns, so that it is matched by the decrement at the end; while it is
  // above 0, GcDue holds back the monitor's collections.
  ++restoring_;
  const int idx = in_stream->index();
  const size_t slot = static_cast<size_t>(std::clamp(idx, 0, kMaxSubStreams - 1));
  const CQVLSysParam& params = channel_->Params();
  const bool old_strategy = params.Get(SysParam::QVL_OLD_BUF_STRATEGY) != 0;
  uint32_t result = kResultOk;
  bool decided = false;
  // Covers choosing and starting, and is released before the wait, so that restores of different
  // sub-streams can wait at the same time.
  std::unique_lock restore(restoreLock);
  const int64_t request = setChannel_ != nullptr ? setChannel_->InitialRequestSequence() : 0;
  const int64_t seq = RestoreStartSequence(in_stream->final_sequence(), channel_->SubStreamCount(), request);
  const uint64_t from = seq > 0 ? static_cast<uint64_t>(seq) : 0;
  WEX_LOG_INFO("start:idx=%d,seq=%lld", idx, static_cast<long long>(seq));
  if (old_strategy) gcParentList();

  std::vector<const CQVLPeer*> fresh;
  {
    std::lock_guard hold(listLock);
    for (const CQVLPeer* candidate : candidates) {
      if (candidate == nullptr) continue;
      CQVLPeerParent* link = FindParent(*candidate);
      if (link == nullptr) {
        fresh.push_back(candidate);
      } else if (link->state() == CQVLPeerParent::kServing && !link->stopped() && live_ == nullptr) {
        // Without live_ nothing can be added to a serving link, so it helps only if it already
        // carries this sub-stream.
        if (CQVLPeerParent* serving = FindServing(*candidate, idx)) {
          WEX_LOG_INFO("already serving(%s)", serving->ToString().c_str());
          UpdateStream(in_stream, serving);
          decided = true;
          break;
        }
        // The serving link cannot take one more sub-stream: a link of its own instead.
        WEX_LOG_INFO("connected parent, new link(%s)", link->ToString().c_str());
        fresh.push_back(candidate);
      } else if (link->state() == CQVLPeerParent::kServing && !link->stopped()) {
        WEX_LOG_INFO("already connected parent(%s)", link->ToString().c_str());
        // If the attach is refused, the loop moves on to the next candidate; the peer is not put
        // among the fresh ones.
        uint32_t attached = live_->Attach(*link, in_stream, from);
        if (attached == kResultOk) {
          UpdateStream(in_stream, link);
          decided = true;
          break;
        }
        WEX_LOG_ERROR("error[0x%08X]:attach stream(%s)", attached, link->ToString().c_str());
      } else {
        WEX_LOG_INFO("not(or not yet) available peer(%d,%s)", link->state(), link->ToString().c_str());
      }
    }
  }
  if (!decided && fresh.empty()) {
    WEX_LOG_INFO("no available peer");
    result = kResultParentUnavailable;
    decided = true;
  }
  if (!decided) {
    {
      std::lock_guard hold(syncLock);
      // Arms the race before any worker runs: the first link to ask IsAlreadyEstablished takes the
      // token, and the others find it gone.
      syncTokens[slot] = true;
    }
    {
      std::lock_guard hold(streamLocks[slot]);
      // Drops entries of an earlier restore, so that a worker left over from it cannot decide this
      // one.
      restoreResults[slot].clear();
    }
    const size_t count = NewParentCount(fresh.size(), old_strategy, params.Get(SysParam::QVL_MAX_NEW_PARENT_CONNECTION));
    for (size_t i = 0; i < count && !decided; ++i) {
      CQVLPeerParent* link = MakeParent(*fresh[i], in_stream, from);
      if (link == nullptr) continue;
      link->restoreStream = in_stream;
      // With little video queued, a peer that does not answer must be given up quickly: 250 ms for
      // connect and receive, or 1000 ms under the old strategy. Server links keep their normal
      // time-outs.
      if (!link->IsServerParent() && ShortRestoreTimeouts(true, channel_->VideoQueueGap())) {
        const int short_ms = ShortRestoreTimeoutMs(old_strategy);
        link->socket->m_sendTimeout = kQuickSendTimeoutMs;
        link->socket->m_selectTimeout = 100;
        link->socket->m_recvTimeout = short_ms;
        link->socket->m_connectTimeout = short_ms;
      }
      WEX_LOG_INFO("new parent(%s,seq=%lld)", link->ToString().c_str(), static_cast<long long>(seq));
      std::lock_guard hold(streamLocks[slot]);
      const uint32_t number = nextWorker_++;
      restoreResults[slot][number] = kPending;
      if (!StartWorker(Purpose::kRestore, link, number, static_cast<int>(slot))) {
        restoreResults[slot].erase(number);
        RemoveParent(link);
        result = kResultThreadFailed;
        decided = true;
      }
    }
  }
  restore.unlock();

  if (!decided) {
    for (int pass = 0;; ++pass) {
      {
        std::lock_guard hold(streamLocks[slot]);
        // Bounds the wait: 20 passes of 50 ms, for example, give up after about a second. Workers
        // still running go on, and each removes its own busy count when it ends.
        if (pass >= restoreWaitPasses_ || Stopped()) {
          WEX_LOG_ERROR("error:took too long time[%dms] or already stopped", pass * waitPassMs_);
          result = kRestoreTimedOut;
          break;
        }
        ResultWalk walk = WalkRestoreResults(restoreResults[slot]);
        result = walk.result;
        if (walk.done) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(waitPassMs_));
    }
  }
  // The in-stream's record of last peers becomes this call's candidates, whatever the result.
  in_stream->ClearLastPeerList();
  for (const CQVLPeer* candidate : candidates) {
    if (candidate != nullptr) in_stream->AddLastPeer(*candidate);
  }
  --restoring_;
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// Tests and takes the token in one step under syncLock, so one link per restore gets false. If A
// and B are both served, A asks first, gets false and keeps its connection; B gets true and
// discards its own. A bad index, or a sub-stream not yet restored, also gives true.
bool CQVLPeerParents::IsAlreadyEstablished(int index) {
  std::lock_guard hold(syncLock);
  if (index < 0 || index >= kMaxSubStreams) {
    WEX_LOG_ERROR("error:invalid arg(stream=%d)", index);
    return true;
  }
  std::optional<bool>& token = syncTokens[static_cast<size_t>(index)];
  if (!token.has_value()) {
    WEX_LOG_ERROR("error:null event object(stream=%d)", index);
    return true;
  }
  if (!*token) {
    WEX_LOG_ERROR("error:already established[%d]", index);
    return true;
  }
  WEX_LOG_INFO("not yet established[%d]", index);
  token = false;
  return false;
}

// Takes the sub-stream off every other serving link, so that two parents do not go on sending the
// same data. Links still starting are passed over, since the token in IsAlreadyEstablished settles
// the race between them. RestoreParent calls this with listLock held, a worker without.
void CQVLPeerParents::UpdateStream(CQVLInStream* in_stream, CQVLPeerParent* link) {
  if (in_stream == nullptr || link == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  WEX_LOG_INFO("start:idx=%d,%s", in_stream->index(), link->ToString().c_str());
  std::lock_guard hold(listLock);
  for (auto& other : parentList) {
    if (other.get() == link || other->state() != CQVLPeerParent::kServing) continue;
    if (((other->GetStreamMask() >> in_stream->index()) & 1) == 0) continue;
    if (live_ != nullptr) live_->Detach(*other, in_stream);
  }
  WEX_LOG_INFO("end");
}

void CQVLPeerParents::gcParentList() {
  if (lazyRelease_) {
    std::lock_guard hold(lazyLock);
    // These links' threads have ended, so destroying them under lazyLock does not wait. Links
    // released further down are looked at in the next collection.
    std::erase_if(lazyList, [](const auto& link) { return link->ThreadsEnded(); });
    WEX_LOG_INFO("z-remained=%d", static_cast<int>(lazyList.size()));
  }
  lastGcTick_ = Now();
  std::list<std::unique_ptr<CQVLPeerParent>> ended;
  std::vector<std::unique_ptr<CQVLPeer>> forgotten;
  {
    std::lock_guard hold(listLock);
    for (auto it = parentList.begin(); it != parentList.end();) {
      CQVLPeerParent& link = **it;
      // A stopped link counts as ended whatever its state, but one that a worker still uses waits
      // for a later round.
      const bool dead = link.state() == CQVLPeerParent::kDead || link.stopped();
      if (!dead || busy_.contains(&link)) {
        ++it;
        continue;
      }
      WEX_LOG_INFO("remove parent(ch=%lld,%s)", static_cast<long long>(channel_->GetChID()), link.ToString().c_str());
      // A link that lost a restore race keeps its peer a candidate.
      if (link.ack_code() != -1) forgotten.push_back(std::make_unique<CQVLPeer>(link));
      ended.push_back(std::move(*it));
      it = parentList.erase(it);
    }
  }
  // Done after listLock is released, because without lazy release each link's threads are joined
  // here.
  for (auto& link : ended) Release(std::move(link));
  ReapWorkers(false);
  if (setChannel_ != nullptr) {
    for (const auto& peer : forgotten) setChannel_->ForgetCandidate(*peer);
  }
}

// Stops the links that IsOtherServer picks out, leaving their removal to a later collection. The
// flag is cleared after the pass, so one raising of it stops them once.
void CQVLPeerParents::CheckResurrect() {
  if (setChannel_ == nullptr || !setChannel_->ResurrectedFlag()) return;
  WEX_LOG_INFO("start");
  {
    std::lock_guard hold(listLock);
    for (auto& link : parentList) {
      if (!link->IsOtherServer()) continue;
      WEX_LOG_INFO("resurrected, so redirect(%s)", link->ToString().c_str());
      link->Stop(3);
    }
  }
  setChannel_->ClearResurrectedFlag();
  WEX_LOG_INFO("end");
}

uint32_t CQVLPeerParents::Start() {
  WEX_LOG_INFO("start");
  std::lock_guard hold(monitorLock_);
  if (monitorThread_.joinable()) {
    WEX_LOG_WARN("already started");
    return kResultOk;
  }
  // StopLinks sets the flag before Stop takes monitorLock_. A Start that gets the lock first has
  // its thread joined by Stop, and a later one is turned away here, so no monitor outlives the
  // stop.
  if (Stopped()) return kResultAlreadyStopped;
  try {
    monitorThread_ = std::thread([this] { MonitorLoop(); });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create monitor thread", static_cast<unsigned>(error.code().value()));
    return kResultThreadFailed;
  }
  WEX_LOG_INFO("end[0x%08X]", kResultOk);
  return kResultOk;
}

void CQVLPeerParents::MonitorLoop() {
  WEX_LOG_INFO("start");
  for (;;) {
    {
      std::unique_lock hold(stopLock_);
      // The wait doubles as the one-second tick and ends early at a stop. Links stopped by
      // CheckResurrect are collected on the next tick at the earliest.
      if (stopChanged_.wait_for(hold, std::chrono::seconds(1), [this] { return Stopped(); })) break;
    }
    if (GcDue(restoring_.load(), Now(), lastGcTick_.load())) gcParentList();
    CheckResurrect();
  }
  WEX_LOG_INFO("stop:i got it");
}

void CQVLPeerParents::StopLinks(int reason) {
  {
    std::lock_guard hold(stopLock_);
    // Set under stopLock_ so that a waiting thread cannot test the flag, miss the notification and
    // then sleep its full time.
    stopped_ = true;
  }
  stopChanged_.notify_all();
  std::lock_guard hold(listLock);
  for (auto& link : parentList) link->Stop(reason);
}

// May be called again, as the destructor does. The links are stopped before the joins, so that
// workers inside a link's Start are cut short rather than waited for in full.
void CQVLPeerParents::Stop(int reason) {
  WEX_LOG_INFO("start");
  StopLinks(reason);
  {
    std::lock_guard hold(monitorLock_);
    if (monitorThread_.joinable()) monitorThread_.join();
  }
  ReapWorkers(true);
  // Plain pointers serve here because the monitor, which collects links, has been joined. No other
  // caller may collect links until these joins are over.
  std::vector<CQVLPeerParent*> links;
  {
    std::lock_guard hold(listLock);
    for (auto& link : parentList) links.push_back(link.get());
  }
  // Joined outside the list lock: a receive thread ending may ask the set a question.
  for (CQVLPeerParent* link : links) link->Join();
  WEX_LOG_INFO("end");
}

// Links still starting count as carrying their sub-streams; stopped and dead ones do not. The
// index must be from 0 to 31.
bool CQVLPeerParents::Carries(int index) {
  std::lock_guard hold(listLock);
  for (const auto& link : parentList) {
    if (!link->stopped() && link->state() != CQVLPeerParent::kDead && ((link->GetStreamMask() >> index) & 1) != 0) {
      return true;
    }
  }
  return false;
}

size_t CQVLPeerParents::Count() {
  std::lock_guard hold(listLock);
  return parentList.size();
}

size_t CQVLPeerParents::LazyCount() {
  std::lock_guard hold(lazyLock);
  return lazyList.size();
}

// Also true for an empty set, and links that have ended but are not yet collected still count.
bool CQVLPeerParents::IsServerOnly() {
  std::lock_guard hold(listLock);
  return std::ranges::all_of(parentList, [](const auto& link) { return link->IsOwnServer(); });
}

void CQVLPeerParents::CutDownAll() {
  std::lock_guard hold(listLock);
  for (const auto& link : parentList) link->cutDown.store(true);
}

int32_t CQVLPeerParents::GetAttachedStreamCount() {
  std::lock_guard hold(listLock);
  int32_t count = 0;
  for (const auto& link : parentList) {
    // Counts sub-streams, not links: a mask of binary 1011 adds 3. Links that are not serving or
    // have a nonzero peerId add nothing.
    if (link->state() == CQVLPeerParent::kServing && link->peerId == 0) count += std::popcount(link->GetStreamMask());
  }
  return count;
}

// Returns how many links were checked, not how many gave a notice.
int32_t CQVLPeerParents::MonitorPeerParents() {
  std::lock_guard hold(listLock);
  int32_t checked = 0;
  for (const auto& link : parentList) {
    if (link->IsOwnServer()) continue;
    link->MonitorCurBandwidth();
    ++checked;
  }
  return checked;
}

void CQVLPeerParents::UpdateAllSubStream() {
  std::lock_guard hold(listLock);
  for (const auto& link : parentList) {
    if (!link->stopped() && link->state() == CQVLPeerParent::kServing) link->UpdateAllSubStream();
  }
}

// A link that is not serving gives kResultOk with nothing queued, so callers need not treat it as
// a failure.
uint32_t CQVLPeerParents::sendMsgToParent(CQVLPeerParent& link, std::span<const uint8_t> message) {
  if (link.state() != CQVLPeerParent::kServing) {
    WEX_LOG_INFO("maybe dead peer(%s)", link.ToString().c_str());
    return kResultOk;
  }
  const uint32_t result = link.QueueNotice(message);
  if (result != kResultOk) {
    // For the log alone: the code is in bytes 2 and 3, high byte first, so 0x12 0x34 reads as
    // 0x1234. A message under four bytes logs 0.
    const unsigned code = message.size() >= 4 ? (message[2] << 8 | message[3]) : 0u;
    WEX_LOG_ERROR("error[0x%08X]:send 0x%X to %s", result, code, link.ToString().c_str());
  }
  return result;
}

// The random pick comes before the exclusions, so fewer than max_count links may get the message:
// three picked, one of them in leave_out, sends two. A non-empty leave_out also excludes the
// channel's own server. A failed send does not change the result. listLock is held throughout,
// which keeps the pointers valid; sending only queues.
uint32_t CQVLPeerParents::RandomBroadcastMsgEx(std::span<const uint8_t> message,
                                               const std::vector<const CQVLPeer*>* leave_out, size_t max_count) {
  if (IsAlreadyStopped()) return kResultAlreadyStopped;
  std::lock_guard hold(listLock);
  std::vector<CQVLPeerParent*> links;
  for (auto& link : parentList) links.push_back(link.get());
  const CQVLPeer& server = channel_->ServerRecord();
  for (size_t index : RandomSubset(links.size(), max_count, random_)) {
    CQVLPeerParent* link = links[index];
    if (link->IsOtherServer()) continue;
    if (leave_out != nullptr && !leave_out->empty()) {
      bool skip = link->IsEqual(server);
      for (const CQVLPeer* entry : *leave_out) skip = skip || (entry != nullptr && link->IsSamePeer(*entry));
      if (skip) continue;
    }
    WEX_LOG_INFO("send msg to %s", link->ToString().c_str());
    sendMsgToParent(*link, message);
  }
  return kResultOk;
}

}  // namespace qvl
