/*
 * Merges the announcements of host and peers into one stored context per segment and answers
 * whether the result is work to do. Add and AddV2 run the same course under the exclusive lock: an
 * unknown index is stored, while for a known one the host's values go in first, then a claim is
 * weighed against a stored checksum or fills in a missing one. What the bool cannot tell goes into
 * the ContextVerdict. Pre-announcements sit in a map of their own and affect a later context's
 * source, and past_below_ marks where peers' late announcements are refused.
 */
#include "segment/segment_contexts.h"

#include <algorithm>
#include <mutex>

#include "core/logger.h"

namespace vesk {

namespace {

constexpr const char* kInvalidContext = "Invalid context from peer.";

// What a peer announces must be usable: a checksum that can match and a size to go with
// it. Anything else, stored, would shut the segment out for good.
bool UsableAnnouncement(const SegmentContext& context, const std::string& checksum) {
  // A size of 0 is refused even with the well-formed MD5 of no bytes.
  return context.size.load() != 0 && IsWellFormedChecksum(checksum);
}

}  // namespace

SegmentContexts::SegmentContexts(std::string channel_id) : channel_id_(std::move(channel_id)) {}

// Changes the source but not the arriving context's time. With a record at 1000, a context created
// at 1500 takes its source from the record, while one created at 1000 or 900 keeps its own. The
// caller holds lock_.
void SegmentContexts::ApplyPreHave(SegmentContext& arriving) const {
  auto pre = pre_haves_.find(arriving.index);
  if (pre == pre_haves_.end()) return;
  if (arriving.created_time.load() > pre->second.created_time) {
    arriving.source = pre->second.direct ? SegmentSource::PreHaveDirect : SegmentSource::Peer;
  }
}

bool SegmentContexts::AcceptsFillIn(const SegmentContext& stored, const SegmentContext& arriving,
                                    ContextVerdict& verdict) const {
  const std::string checksum = arriving.checksum();
  bool usable = UsableAnnouncement(arriving, checksum);
  // A size the host or the origin gave is not the peer's to change: the claim is a lie.
  if (usable && stored.size_trust.load() == Trust::Trusted && stored.size.load() != arriving.size.load()) {
    // With a trusted size of 5000, a peer's 4800 is refused and the peer named, even though no
    // checksum is known yet to compare.
    usable = false;
    for (const PeerClaim& claim : arriving.claims()) verdict.liars.push_back(claim.peer_id);
  }
  if (!usable) VLOG_ERROR_C({}, channel_id_) << kInvalidContext;
  return usable;
}

void SegmentContexts::WeighClaim(SegmentContext& stored, const SegmentContext& arriving, ContextVerdict& verdict) {
  const std::string claimed = arriving.checksum();
  // An announcement without a checksum claims nothing that could be weighed.
  if (claimed.empty()) return;
  const std::string stored_checksum = stored.checksum();
  const bool agrees = claimed == stored_checksum && arriving.size.load() == stored.size.load();
  // Against a trusted checksum the matter is decided at once, so the claim is not stored: its peer
  // is either right or named now.
  if (stored.checksum_trust() == Trust::Trusted) {
    if (!agrees)
      for (const PeerClaim& claim : arriving.claims()) verdict.liars.push_back(claim.peer_id);
    return;
  }
  // Stored even when it agrees: two peers may share a wrong checksum, and a later Settle can then
  // name both.
  for (const PeerClaim& claim : arriving.claims()) stored.AddClaim(claim.peer_id, claim.checksum, claim.size);
  if (agrees) return;
  if (stored.checksum_trust() == Trust::Checked) {
    // A spot check proves nothing against anyone: the origin's whole copy will say who
    // lied. The segment keeps the checksum it went out with until then.
    if (!stored.disputed.exchange(true)) verdict.disputed = true;
    return;
  }
  // Two peers, two checksums: neither is believed, and the origin's bytes will say who lied.
  stored.ForgetChecksum();
  // exchange returns the old value, so the verdict reports a dispute once, on the announcement
  // that began it. With the checksum forgotten, later peers' claims are just collected by Add and
  // AddV2.
  if (!stored.disputed.exchange(true)) verdict.disputed = true;
}

void SegmentContexts::TakeHostValues(SegmentContext& stored, const SegmentContext& arriving, ContextVerdict& verdict) {
  stored.host_added = 1;
  // Where the segment lives is the host's to say, whatever a peer announced first.
  if (!stored.located()) verdict.located = true;
  stored.Locate(arriving.name(), arriving.origin());
  const std::string host_checksum = arriving.checksum();
  // Without a usable checksum the host can still fix the size, but not beside a checksum believed
  // from a peer: that one came with the peer's own size, and the pair stays together.
  if (host_checksum.empty() || !UsableAnnouncement(arriving, host_checksum)) {
    if (arriving.size.load() != 0 && stored.checksum_trust() != Trust::Peer) {
      stored.size = arriving.size.load();
      stored.size_trust = Trust::Trusted;
    }
    return;
  }
  if (stored.checksum().empty() && stored.claims().empty()) return;  // the ordinary fill-in takes it from here
  // Compared before Settle, which overwrites both values. A checksum forgotten in a dispute is
  // empty and so counts as different.
  const bool differs = stored.checksum() != host_checksum || stored.size.load() != arriving.size.load();
  std::vector<std::string> liars = stored.Settle(host_checksum, arriving.size.load());
  verdict.liars.insert(verdict.liars.end(), liars.begin(), liars.end());
  verdict.overridden = differs;
}

// True means that the context was stored or that a missing checksum was filled in. A host
// announcement that replaces peers' values answers false and shows in the verdict instead.
bool SegmentContexts::Add(std::shared_ptr<SegmentContext> context, ContextVerdict* verdict) {
  if (!context) return false;
  ContextVerdict ignored;
  ContextVerdict& out = verdict != nullptr ? *verdict : ignored;
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto found = contexts_.find(context->index);
  if (found == contexts_.end()) {
    if (context->host_added.load() == 0 && PassedLocked(context->index)) return false;
    const std::string checksum = context->checksum();
    // A peer may leave the checksum empty, to be filled in later, but a checksum it does give must
    // be usable. The host's context is stored without this test.
    if (context->host_added.load() == 0 && !checksum.empty() && !UsableAnnouncement(*context, checksum)) {
      VLOG_ERROR_C({}, channel_id_) << kInvalidContext;
      return false;
    }
    // Must come before the emplace, which moves `context` away.
    ApplyPreHave(*context);
    contexts_.emplace(context->index, std::move(context));
    return true;
  }
  SegmentContext& stored = *found->second;
  // Marks the arriving object as a duplicate; the stored context keeps its source.
  context->source = SegmentSource::Peer;
  const bool from_host = context->host_added.load() != 0;
  if (from_host) TakeHostValues(stored, *context, out);
  // Tested after TakeHostValues, which may just have settled a checksum; then nothing is left to
  // fill in.
  if (!stored.checksum().empty()) {
    if (!from_host) WeighClaim(stored, *context, out);
    return false;
  }
  if (context->checksum().empty()) return false;
  if (!from_host) {
    // A disputed segment waits for the origin's bytes; the claim is kept for then.
    if (stored.disputed.load()) {
      for (const PeerClaim& claim : context->claims()) stored.AddClaim(claim.peer_id, claim.checksum, claim.size);
      return false;
    }
  }
  if (!AcceptsFillIn(stored, *context, out)) return false;
  const Trust trust = from_host ? Trust::Trusted : Trust::Peer;
  stored.set_checksum(context->checksum(), trust);
  stored.size = context->size.load();
  stored.size_trust = trust;
  // The claim is kept although it was just believed, so that its peer can be named if the origin's
  // bytes disagree later.
  for (const PeerClaim& claim : context->claims()) stored.AddClaim(claim.peer_id, claim.checksum, claim.size);
  return true;
}

// Differs from Add in its answer: a segment known from peers alone is stored and updated but is
// not work until the host announces it.
bool SegmentContexts::AddV2(std::shared_ptr<SegmentContext> context, ContextVerdict* verdict) {
  if (!context) return false;
  ContextVerdict ignored;
  ContextVerdict& out = verdict != nullptr ? *verdict : ignored;
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto found = contexts_.find(context->index);
  if (found == contexts_.end()) {
    if (context->host_added.load() == 0 && PassedLocked(context->index)) return false;
    const std::string checksum = context->checksum();
    if (context->host_added.load() == 0 && !checksum.empty() && !UsableAnnouncement(*context, checksum)) {
      VLOG_ERROR_C({}, channel_id_) << kInvalidContext;
      return false;
    }
    ApplyPreHave(*context);
    // Read before the emplace, which leaves `context` null.
    bool host_added = context->host_added.load() != 0;
    contexts_.emplace(context->index, std::move(context));
    return host_added;
  }
  SegmentContext& stored = *found->second;
  context->source = SegmentSource::Peer;
  const bool from_host = context->host_added.load() != 0;
  if (from_host) TakeHostValues(stored, *context, out);
  const std::string stored_checksum = stored.checksum();
  if (!stored_checksum.empty()) {
    if (!from_host) {
      WeighClaim(stored, *context, out);
      return false;
    }
    // The caller's context gets the stored checksum, trust and size, so it can go on with the
    // object it passed in. The answer is true each time the host repeats a segment whose checksum
    // is known.
    context->set_checksum(stored_checksum, stored.checksum_trust());
    context->size = stored.size.load();
    return true;
  }
  if (context->checksum().empty()) return false;
  if (!from_host && stored.disputed.load()) {
    for (const PeerClaim& claim : context->claims()) stored.AddClaim(claim.peer_id, claim.checksum, claim.size);
    return false;
  }
  if (!AcceptsFillIn(stored, *context, out)) return false;
  const Trust trust = from_host ? Trust::Trusted : Trust::Peer;
  stored.set_checksum(context->checksum(), trust);
  stored.size = context->size.load();
  stored.size_trust = trust;
  for (const PeerClaim& claim : context->claims()) stored.AddClaim(claim.peer_id, claim.checksum, claim.size);
  // A peer's checksum makes work here when the host had announced the segment earlier without one.
  return stored.host_added.load() != 0;
}

bool SegmentContexts::AddPreHave(uint32_t index, int64_t created_time, bool direct) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto found = contexts_.find(index);
  if (found != contexts_.end()) {
    SegmentContext& stored = *found->second;
    // Times only move back: with 2000 stored, 1500 replaces it together with the source, while
    // 2000 or 2500 changes nothing. No pre-have record is made for a segment that has a context.
    if (stored.created_time.load() <= created_time) return false;
    stored.created_time = created_time;
    stored.source = direct ? SegmentSource::PreHaveDirect : SegmentSource::Peer;
    return true;
  }
  if (PassedLocked(index)) return false;
  auto pre = pre_haves_.find(index);
  if (pre != pre_haves_.end()) {
    if (pre->second.created_time <= created_time) return false;
    // `direct` is replaced along with the time, so the source set later belongs to the earliest
    // announcement.
    pre->second = PreHave{created_time, direct};
    return true;
  }
  pre_haves_.emplace(index, PreHave{created_time, direct});
  return true;
}

std::optional<int64_t> SegmentContexts::EarliestCreatedTime(uint32_t index) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  // A context at 1500 with a record at 1000 gives 1000; if just one of them exists, its time is
  // the answer.
  std::optional<int64_t> earliest;
  if (auto found = contexts_.find(index); found != contexts_.end()) earliest = found->second->created_time.load();
  // A context that came after a pre-announcement keeps its own time.
  if (auto pre = pre_haves_.find(index); pre != pre_haves_.end())
    earliest = std::min(earliest.value_or(pre->second.created_time), pre->second.created_time);
  return earliest;
}

std::shared_ptr<SegmentContext> SegmentContexts::Get(uint32_t index) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto found = contexts_.find(index);
  return found == contexts_.end() ? nullptr : found->second;
}

bool SegmentContexts::SetSize(uint32_t index, uint32_t size) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto found = contexts_.find(index);
  if (found == contexts_.end()) return false;
  // The checksum and the claims stay as they are; the origin's size says nothing yet about who is
  // right on the checksum.
  found->second->size = size;
  found->second->size_trust = Trust::Trusted;
  return true;
}

void SegmentContexts::EraseBefore(uint32_t index) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  past_below_ = index;  // also downwards: a seek back wants those segments again
  // With contexts 3, 5 and 8, an index of 6 drops 3 and 5, while 9 finds nothing to keep and so
  // drops none. Pre-have records are not touched.
  auto first_kept = contexts_.lower_bound(index);
  if (first_kept == contexts_.end()) return;
  contexts_.erase(contexts_.begin(), first_kept);
}

void SegmentContexts::TrimToCount(uint32_t preserve_count, uint32_t completed_index,
                                  const std::function<bool(uint32_t)>& completed,
                                  std::optional<uint32_t> playback_from) {
  // The second test also keeps the subtraction for `behind` from wrapping below zero.
  if (preserve_count == 0 || preserve_count > completed_index) return;
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (contexts_.size() > preserve_count) {
    // end() stands for "nothing to drop", which is the outcome when every stored segment is still
    // wanted.
    auto erased = contexts_.end();
    if (!completed) {
      erased = contexts_.begin();
    } else {
      // With 10 to preserve and 25 completed, `behind` is 15: an unfinished 14 is dropped, unless
      // playback began at 14 or earlier. `completed` runs under lock_, so it must not call back
      // into this store.
      const uint32_t behind = completed_index - preserve_count;
      for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
        const bool wanted = playback_from && it->first >= *playback_from;
        if (completed(it->first) || (it->first < behind && !wanted)) {
          erased = it;
          break;
        }
      }
    }
    // Dropping the smallest context, say 7, raises the mark to 8; max keeps a higher mark left by
    // a seek. The index is read before the erase, which invalidates the iterator.
    if (erased != contexts_.end()) {
      // Only the smallest: below one that completed out of order others are still on their way.
      if (erased == contexts_.begin()) past_below_ = std::max(past_below_, erased->first + 1);
      contexts_.erase(erased);
    }
  }
  // Counted apart from the contexts, so a record may go even when no context did.
  if (pre_haves_.size() > preserve_count) pre_haves_.erase(pre_haves_.begin());
}

bool SegmentContexts::Passed(uint32_t index) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return PassedLocked(index);
}

bool SegmentContexts::PassedLocked(uint32_t index) const {
  // With a mark of 8 and context 5 still stored, 6 is past but 5 is not. The caller holds lock_,
  // which must not be locked twice by one thread.
  return index < past_below_ && contexts_.count(index) == 0;
}

size_t SegmentContexts::size() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return contexts_.size();
}

size_t SegmentContexts::pre_have_count() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return pre_haves_.size();
}

bool SegmentContexts::GetPreHave(uint32_t index, int64_t& created_time, bool& direct) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto found = pre_haves_.find(index);
  // On false both output arguments keep the caller's values.
  if (found == pre_haves_.end()) return false;
  created_time = found->second.created_time;
  direct = found->second.direct;
  return true;
}

}  // namespace vesk
