// vesk::SegmentBuilder: assembles one segment. Holds a buffer of the segment's size from
// the channel's pool, a map of the pieces written so far and a state; when every piece
// is present it checks the MD5 against the context and hands the segment out. A bad
// segment is thrown away and the builder starts over while its restart budget lasts.
// Bytes from peers checked only against a checksum that peers announced are held back
// (state Checking) until a few bytes at a random offset, and the total size, agree with
// the origin's; on a mismatch the builder starts over for the origin's whole copy.
// Shared between the builders' map and the threads writing into it; every operation
// takes the builder's own lock. Every offset, length and piece number is checked against
// the segment before anything is written.
#pragma once

#include <chrono>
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

namespace vesk {

class MemoryPool;

using BuilderClock = std::function<std::chrono::steady_clock::time_point()>;

// Numbers as stored.
enum class BuilderState : uint32_t {
  Empty = 0,
  Allocated = 1,
  Receiving = 2,
  Failed = 3,
  Completed = 4,
  Checking = 5,  // every piece present, waiting for the origin's spot check
};

// The bytes a spot check fetches from the origin (fewer for a smaller segment).
inline constexpr uint32_t kSpotCheckBytes = 4096;

struct BuildResult {
  std::unique_ptr<Segment> segment;  // present only when the segment was just verified
  bool completed = false;            // verified
  bool finished = false;             // every piece present, verified or not
  bool accepted = false;             // the bytes were written
  // Every piece is present and matches a checksum only peers announced: the inclusive
  // byte range to fetch from the origin and compare.
  std::optional<std::pair<uint32_t, uint32_t>> spot_check;
  bool origin_copy_needed = false;   // the builder threw its bytes away: the origin's whole copy next
  std::vector<std::string> liars;    // peers whose announcement the origin's bytes disproved
};

class SegmentBuilder {
 public:
  // `clock` may be empty: the steady clock then.
  SegmentBuilder(std::shared_ptr<SegmentContext> context, MemoryPool* pool, uint32_t budget, BuilderClock clock);
  SegmentBuilder(const SegmentBuilder&) = delete;
  SegmentBuilder& operator=(const SegmentBuilder&) = delete;

  // Gives the builder its piece map; a completed builder starts over once `delay_ms` have
  // passed since its last activity. True when the builder now waits for pieces.
  bool Initialize(uint32_t piece_count, uint32_t piece_size, uint32_t delay_ms);
  // One piece; its offset follows from the piece size given at Initialize. Refused when
  // out of range, not exactly the piece's length, or before Initialize, and for a
  // disputed segment, whose bytes come from the origin only.
  BuildResult AddPiece(uint32_t piece, const uint8_t* data, uint32_t length);
  // Inclusive byte ranges from the origin, their bytes concatenated in list order in
  // `data`; `total` is the segment size the origin's answer gave (0: none). Marks only
  // the pieces the ranges cover completely. While Checking, they are the spot check.
  BuildResult AddRanges(const uint8_t* data, uint32_t length, const RangePairs& ranges, uint64_t total = 0);
  // The origin's whole segment; the caller has set the context's size to `length`. Its
  // bytes take the place of whatever the builder held, also after a failed build.
  BuildResult AddData(const uint8_t* data, uint32_t length);
  // After a bad checksum: starts over while the budget lasts; false leaves it Failed.
  bool Reinitialize();
  // Throws away every byte received (not once completed): the segment is to come whole
  // from the origin. True when the builder now waits for it.
  bool ResetForOrigin();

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
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  std::unique_ptr<Segment> FreshSegment() const;
  bool AllocateLocked();
  // Shared by the writes: refuses by state, or (when writable) moves to Receiving.
  bool BeginWrite(BuildResult& result);
  // After a write: verifies when every piece is present.
  void FinishWrite(BuildResult& result, bool all_present);
  enum class Verdict { kPass, kFail, kCheck };
  Verdict Verify(BuildResult& result);
  // Holds the verified bytes back and picks the spot check's range.
  void BeginSpotCheck(BuildResult& result);
  // The spot check's answer: the bytes of `ranges` in `data`, the origin's `total`.
  void FinishSpotCheck(BuildResult& result, const uint8_t* data, const RangePairs& ranges, uint64_t total);
  void PassSpotCheck(BuildResult& result);
  // Back to Empty with nothing received, for the origin's copy.
  void DropBytes();
  uint32_t PieceLength(uint32_t piece) const;

  const std::shared_ptr<SegmentContext> context_;
  std::unique_ptr<Segment> segment_;
  std::optional<PieceMap> pieces_;
  uint32_t piece_size_ = 0;
  BuilderState state_ = BuilderState::Empty;
  bool peer_bytes_ = false;         // some of the bytes held came from a peer
  std::string checked_checksum_;    // while Checking: the peers' checksum the bytes matched
  std::pair<uint32_t, uint32_t> spot_{0, 0};  // while Checking
  mutable std::shared_mutex lock_;
  MemoryPool* const pool_;
  TimePoint last_activity_;
  uint32_t budget_;
  const BuilderClock clock_;
};

}  // namespace vesk
