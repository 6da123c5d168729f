// vesk::SegmentBuilder: assembles one segment. Holds a buffer of the segment's size from
// the channel's pool, a map of the pieces written so far, who sent each piece, and a
// state; when every piece is present it checks the MD5 against the context and hands the
// segment out. A bad segment is thrown away and the builder starts over while its
// restart budget lasts; the pieces of a bad segment are remembered (sender and digest)
// until good bytes show whose pieces differed, and those senders are named.
// Bytes from peers checked only against a checksum that peers announced are held back
// (state Checking) until the origin's bytes agree: all of them while a sender is not yet
// proven (ProvenPeers), else spot ranges spread over the segment, and the total size; on
// a mismatch the builder starts over for the origin's whole copy. A whole comparison that
// the senders' other segments wait for (a trial) is made only of a segment the host
// located, and a segment waits for another's trial only until the origin is asked for it. A segment that went
// out on a spot check alone can still be disputed; the origin's whole copy then settles
// it, and takes its place when the two differ.
// Shared between the builders' map and the threads writing into it; every operation
// takes the builder's own lock. Every offset, length and piece number is checked against
// the segment before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "msg/message.h"
#include "segment/piece_map.h"
#include "segment/segment.h"
#include "segment/segment_context.h"
#include "wex/steady_clock.h"

namespace vesk {

class MemoryPool;
class ProvenPeers;

// Numbers as stored.
enum class BuilderState : uint32_t {
  Empty = 0,
  Allocated = 1,
  Receiving = 2,
  Failed = 3,
  Completed = 4,
  Checking = 5,  // every piece present, waiting for the origin's spot check
};

// A spot check fetches one range at a random offset in each of kSpotCheckRanges equal
// stretches of the segment, together 1/kSpotCheckShare of it and at least
// kSpotCheckBytes (all of a smaller segment), in one ranged request.
inline constexpr uint32_t kSpotCheckRanges = 16;
inline constexpr uint32_t kSpotCheckShare = 8;
inline constexpr uint32_t kSpotCheckBytes = 4096;

// The ranges a spot check of a segment of `size` bytes fetches; `random(n)` answers a
// number from 0 to n. Sorted, disjoint, inclusive.
RangePairs SpotCheckRanges(uint32_t size, const std::function<uint64_t(uint64_t)>& random);

struct BuildResult {
  std::unique_ptr<Segment> segment;  // present only when the segment was just verified
  bool completed = false;            // verified
  bool finished = false;             // every piece present, verified or not
  bool accepted = false;             // the bytes were written
  // Every piece is present and matches a checksum only peers announced: the origin's
  // bytes to fetch and compare (the whole segment is (0, 0xFFFFFFFF)).
  std::optional<RangePairs> spot_check;
  bool origin_copy_needed = false;   // the builder threw its bytes away: the origin's whole copy next
  // `segment` takes the place of the one handed out before on a spot check: the origin's
  // whole copy differed from it.
  bool corrected = false;
  // A whole comparison that other segments of the same senders waited for is over: they
  // are to be planned again (SegmentBuilder::Replan).
  bool trial_ended = false;
  std::vector<std::string> liars;    // peers whose announcement or pieces the origin's bytes disproved
};

class SegmentBuilder {
 public:
  // `clock` may be empty: the steady clock then. Without `proven` every sender counts as
  // proven (a spot check of part of the segment).
  SegmentBuilder(std::shared_ptr<SegmentContext> context, MemoryPool* pool, uint32_t budget, wex::SteadyClock clock,
                 ProvenPeers* proven = nullptr);
  ~SegmentBuilder();
  SegmentBuilder(const SegmentBuilder&) = delete;
  SegmentBuilder& operator=(const SegmentBuilder&) = delete;

  // Gives the builder its piece map; a completed builder starts over once `delay_ms` have
  // passed since its last activity. True when the builder now waits for pieces.
  bool Initialize(uint32_t piece_count, uint32_t piece_size, uint32_t delay_ms);
  // One piece from `sender`; its offset follows from the piece size given at Initialize.
  // Refused when out of range, not exactly the piece's length, already present, or
  // before Initialize, and for a disputed segment, whose bytes come from the origin only.
  BuildResult AddPiece(uint32_t piece, const uint8_t* data, uint32_t length, const std::string& sender = {});
  // Inclusive byte ranges from the origin, their bytes concatenated in list order in
  // `data`; `total` is the segment size the origin's answer gave (0: none). Marks only
  // the pieces the ranges cover completely. While Checking, they are the spot check.
  BuildResult AddRanges(const uint8_t* data, uint32_t length, const RangePairs& ranges, uint64_t total = 0);
  // The origin's whole segment; the caller has set the context's size to `length`. Its
  // bytes take the place of whatever the builder held, also after a failed build.
  BuildResult AddData(const uint8_t* data, uint32_t length);
  // After a bad checksum: starts over while the budget lasts; false leaves it Failed.
  bool Reinitialize();
  // Throws away every byte received: the segment is to come whole from the origin. Once
  // completed, only a segment that went out on a spot check waits for the whole copy (to
  // settle a dispute). True when the builder now waits for it.
  bool ResetForOrigin();
  // Waits for bytes that only the origin gives (a check or the whole copy).
  bool WaitsForOrigin() const;
  // A segment held back for another segment's whole comparison with the same senders,
  // or for the host's location: what its check fetches now (as BuildResult::spot_check),
  // or nothing while it waits on.
  std::optional<RangePairs> Replan();
  // The origin is asked for the segment (its reader's wait for the peers ran out, or its
  // check goes out): from now on its check waits for no other segment's comparison, and
  // one that waited becomes a whole comparison of its own at once.
  void OnOriginRequested();

  // In state Empty takes a buffer of the context's size from the pool. False when the
  // pool has none (the builder stays Empty).
  bool AllocateIfEmpty();
  // The segment of a zero-length context, once; null after it was taken.
  std::unique_ptr<Segment> TakeSegment();
  // Inclusive byte ranges still missing; (0, 0xFFFFFFFF) stands for the whole segment.
  RangePairs MissingRanges() const;

  bool IsAlive(uint32_t timeout_ms) const;
  void Touch();

  BuilderState state() const;
  uint32_t budget() const;
  const std::shared_ptr<SegmentContext>& context() const { return context_; }

 private:
  int64_t Now() const { return clock_ ? clock_() : wex::SteadyNowNs(); }
  // Whether `ms` have passed since the last activity.
  bool IdleFor(uint32_t ms) const { return Now() - last_activity_ >= int64_t{ms} * wex::kNsPerMs; }
  std::unique_ptr<Segment> FreshSegment() const;
  bool AllocateLocked();
  // Shared by the writes: refuses by state, or (when writable) moves to Receiving.
  bool BeginWrite(BuildResult& result);
  // After a write: verifies when every piece is present.
  void FinishWrite(BuildResult& result, bool all_present);
  enum class Verdict { kPass, kFail, kCheck };
  Verdict Verify(BuildResult& result);
  // Holds the verified bytes back and picks what the check fetches.
  void BeginSpotCheck(BuildResult& result);
  // The check's ranges for the senders held: a spot check, the whole segment (a trial, or
  // once the origin was asked), or none while it waits.
  RangePairs PlanCheck();
  void EndTrial(BuildResult* result);
  // The check's answer: the bytes of `ranges` in `data`, the origin's `total`.
  void FinishSpotCheck(BuildResult& result, const uint8_t* data, const RangePairs& ranges, uint64_t total);
  // `whole`: the origin's bytes agreed with all of the segment.
  void PassSpotCheck(BuildResult& result, bool whole);
  // The whole copy that settles a dispute over a segment that went out on a spot check.
  void Settle(BuildResult& result, const uint8_t* data, uint32_t length);
  // Remembers who sent each piece held and its digest, for good bytes to judge.
  void KeepSuspects();
  // Names the senders of remembered pieces that differ from `data` (the segment's good
  // bytes) and forgets them all.
  void JudgeSuspects(BuildResult& result, const uint8_t* data, uint64_t size);
  // The distinct senders of the pieces held.
  std::vector<std::string> Senders() const;
  // Back to Empty with nothing received, for the origin's copy.
  void DropBytes();
  uint32_t PieceLength(uint32_t piece) const;

  struct Suspect {
    uint32_t piece;
    std::string sender;
    std::string digest;  // MD5 of the piece as received
  };

  const std::shared_ptr<SegmentContext> context_;
  std::unique_ptr<Segment> segment_;
  std::optional<PieceMap> pieces_;
  uint32_t piece_size_ = 0;
  BuilderState state_ = BuilderState::Empty;
  bool peer_bytes_ = false;         // some of the bytes held came from a peer
  std::vector<std::string> senders_;  // by piece; empty for the origin's bytes
  std::vector<Suspect> suspects_;   // pieces of bytes that failed, until good bytes judge them
  std::string checked_checksum_;    // while Checking: the peers' checksum the bytes matched
  RangePairs spot_;                 // while Checking; empty while it waits for a trial
  std::vector<std::string> trial_;  // the senders whose whole comparison this is
  bool settling_ = false;           // Completed on a spot check, waiting for the whole copy
  bool origin_requested_ = false;   // the origin was asked for this round's bytes
  ProvenPeers* const proven_;
  mutable std::shared_mutex lock_;
  MemoryPool* const pool_;
  int64_t last_activity_ = 0;  // steady ns
  uint32_t budget_;
  const wex::SteadyClock clock_;
};

}  // namespace vesk
