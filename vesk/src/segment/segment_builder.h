// vesk::SegmentBuilder: assembles one segment. Holds a buffer of the segment's size from
// the channel's pool, a map of the pieces written so far and a state; when every piece
// is present it checks the MD5 against the context and hands the segment out. A bad
// segment is thrown away and the builder starts over while its restart budget lasts.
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

#include "msg/message.h"
#include "segment/piece_map.h"
#include "segment/segment.h"
#include "segment/segment_context.h"

namespace vesk {

class MemoryPool;

using BuilderClock = std::function<std::chrono::steady_clock::time_point()>;

// Numbers as stored.
enum class BuilderState : uint32_t { Empty = 0, Allocated = 1, Receiving = 2, Failed = 3, Completed = 4 };

struct BuildResult {
  std::unique_ptr<Segment> segment;  // present only when the segment was just verified
  bool completed = false;            // verified
  bool finished = false;             // every piece present, verified or not
  bool accepted = false;             // the bytes were written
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
  // out of range, not exactly the piece's length, or before Initialize.
  BuildResult AddPiece(uint32_t piece, const uint8_t* data, uint32_t length);
  // Inclusive byte ranges, their bytes concatenated in list order in `data`. Marks only
  // the pieces the ranges cover completely.
  BuildResult AddRanges(const uint8_t* data, uint32_t length, const RangePairs& ranges);
  // The whole segment; its length must be the segment's size.
  BuildResult AddData(const uint8_t* data, uint32_t length);
  // After a bad checksum: starts over while the budget lasts; false leaves it Failed.
  bool Reinitialize();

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
  // Shared by the writes: refuses by state, or (when writable) moves to Receiving.
  bool BeginWrite(BuildResult& result);
  // After a write: verifies when every piece is present.
  void FinishWrite(BuildResult& result, bool all_present);
  bool Verify();
  uint32_t PieceLength(uint32_t piece) const;

  const std::shared_ptr<SegmentContext> context_;
  std::unique_ptr<Segment> segment_;
  std::optional<PieceMap> pieces_;
  uint32_t piece_size_ = 0;
  BuilderState state_ = BuilderState::Empty;
  mutable std::shared_mutex lock_;
  MemoryPool* const pool_;
  TimePoint last_activity_;
  uint32_t budget_;
  const BuilderClock clock_;
};

}  // namespace vesk
