// vesk::SegmentContexts: one channel's store of announced segments by index, with the
// earliest creation times that PHAVEs announced before a context arrived. It decides
// whether an arriving context is new work, fixes its source, and keeps whom each
// checksum and size are believed from: a peer's announcement fills in only what nobody
// said, never overrides the host or the origin's bytes, and two peers that disagree make
// the segment disputed (origin only). Owned by the channel, used by its message lanes,
// the download controller and the host's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "segment/segment_context.h"

namespace vesk {

// What an arriving announcement showed, for the channel to act on.
struct ContextVerdict {
  bool disputed = false;           // the segment just became disputed
  bool overridden = false;         // the host's values just took the place of peers'
  bool located = false;            // the host just said where a segment peers announced lives
  std::vector<std::string> liars;  // peers whose claim the host's values contradict
};

class SegmentContexts {
 public:
  explicit SegmentContexts(std::string channel_id);
  virtual ~SegmentContexts() = default;
  SegmentContexts(const SegmentContexts&) = delete;
  SegmentContexts& operator=(const SegmentContexts&) = delete;

  // For channels that download every announced segment: true when the context is new
  // work. May change fields of `context` even when it is not stored.
  // A peer's context carries that peer's claim (SegmentContext::AddClaim).
  bool Add(std::shared_ptr<SegmentContext> context, ContextVerdict* verdict = nullptr);
  // For channels that download only what the host asked for: true when the host asked
  // for this segment and its checksum is known or new.
  bool AddV2(std::shared_ptr<SegmentContext> context, ContextVerdict* verdict = nullptr);
  // A PHAVE's creation time; true when it moved a time back or recorded a new one.
  bool AddPreHave(uint32_t index, int64_t created_time, bool direct);
  // The earliest creation time known of the segment, of its context and its pre-have
  // record; nothing when neither is stored.
  std::optional<int64_t> EarliestCreatedTime(uint32_t index) const;

  std::shared_ptr<SegmentContext> Get(uint32_t index) const;
  // Origin data fixes the size (trusted from now on); false when the index is not stored.
  bool SetSize(uint32_t index, uint32_t size);
  // Drops every context below `index`, but only when some context at or above it exists.
  // Either way the segments below `index` are past from now on (see Passed).
  void EraseBefore(uint32_t index);
  // The channel's count trim after a completed segment: with `preserve_count` not 0 and at
  // most `completed_index`, drops the smallest context and the smallest pre-have record
  // when more than `preserve_count` of each are stored (one of each at most). Given
  // `completed` (whether a segment has completed), the context dropped is the smallest
  // one whose segment has completed or that lies below completed_index - preserve_count
  // and before `playback_from` (where the player started or last sought to): segments
  // complete out of order (the seek's urgent ones, a peer's later ones first), and the
  // context of one the player still waits for must stay, or its origin answer finds no
  // context and is dropped.
  void TrimToCount(uint32_t preserve_count, uint32_t completed_index,
                   const std::function<bool(uint32_t)>& completed = {},
                   std::optional<uint32_t> playback_from = std::nullopt);
  // Whether a peer's announcement of `index` is of a segment already past: it has no
  // context, and the player sought beyond it or the count trim let go of the smallest
  // context at or above it. Add, AddV2 and AddPreHave refuse such a peer's announcement:
  // its context would wait for a location the host already gave and never gives again.
  // The host's own announcements are always taken.
  bool Passed(uint32_t index) const;

  size_t size() const;
  size_t pre_have_count() const;
  // The pre-announced time of `index`, or false when none is recorded.
  bool GetPreHave(uint32_t index, int64_t& created_time, bool& direct) const;

 private:
  struct PreHave {
    int64_t created_time;
    bool direct;
  };

  bool PassedLocked(uint32_t index) const;
  void ApplyPreHave(SegmentContext& arriving) const;
  // Shared by Add and AddV2 once `stored` holds the arriving index and its checksum is
  // still unknown: whether the arriving checksum and size may fill in the stored ones.
  // Logs a refusal.
  bool AcceptsFillIn(const SegmentContext& stored, const SegmentContext& arriving, ContextVerdict& verdict) const;
  // A peer's announcement against a stored checksum: a claim against a trusted one
  // names its peer a liar, one against another peer's disputes the segment.
  static void WeighClaim(SegmentContext& stored, const SegmentContext& arriving, ContextVerdict& verdict);
  // A host's own checksum and size take the place of what a peer announced earlier.
  static void TakeHostValues(SegmentContext& stored, const SegmentContext& arriving, ContextVerdict& verdict);

  std::map<uint32_t, std::shared_ptr<SegmentContext>> contexts_;
  std::map<uint32_t, PreHave> pre_haves_;
  // Segments below it without a context are past (Passed).
  uint32_t past_below_ = 0;
  mutable std::shared_mutex lock_;
  const std::string channel_id_;
};

}  // namespace vesk
