// vesk::SegmentGenerator: turns the bytes that reach a channel for a segment (peer
// pieces, the whole segment or ranges of it from the origin) into one verified
// vesk::Segment, through one builder per announced segment. Owned by the channel, which
// feeds it from its message handlers and receives events through the observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msg/message.h"
#include "segment/segment.h"
#include "segment/segment_builders.h"
#include "segment/segment_context.h"
#include "segment/segment_settings.h"

namespace vesk {

class MemoryPool;

// Implemented by the channel. Called on the thread of the write that caused the event,
// with no builder lock held, so the channel may call back into the generator.
class SegmentGeneratorObserver {
 public:
  virtual ~SegmentGeneratorObserver() = default;
  // A builder got its piece map; `piece_size` is the configured piece size.
  virtual void OnSegmentInitialized(uint32_t index, uint32_t piece_size) = 0;
  // A segment failed its checksum and its builder waits for the bytes anew.
  virtual void OnSegmentReinitialized(uint32_t index, uint32_t piece_size) = 0;
  virtual void OnSegmentCompleted(std::shared_ptr<Segment> segment) = 0;
  // Every piece is present and matches what peers announced: the inclusive byte ranges
  // to fetch from the origin and compare before the segment goes anywhere ((0,
  // 0xFFFFFFFF): all of it).
  virtual void OnSpotCheckNeeded(uint32_t /*index*/, const RangePairs& /*ranges*/) {}
  // The origin's whole copy settled a dispute over a segment that went out on a spot
  // check, and differed: `segment` takes the place of the one handed out.
  virtual void OnSegmentCorrected(std::shared_ptr<Segment> /*segment*/) {}
  // The builder threw its bytes away: the segment is to come whole from the origin.
  virtual void OnOriginCopyNeeded(uint32_t /*index*/) {}
  // The origin's bytes disproved what these peers announced for the segment.
  virtual void OnPeersLied(uint32_t /*index*/, const std::vector<std::string>& /*peers*/) {}
};

class SegmentGenerator {
 public:
  // `clock` may be empty (the steady clock); tests pass their own.
  SegmentGenerator(std::string channel_id, const SegmentGeneratorSettings* settings,
                   SegmentGeneratorObserver* observer, MemoryPool* pool, wex::SteadyClock clock = {});
  virtual ~SegmentGenerator();
  SegmentGenerator(const SegmentGenerator&) = delete;
  SegmentGenerator& operator=(const SegmentGenerator&) = delete;

  // Starts the idle-builder monitor.
  void Initialize();

  // Makes and initialises the builder of the context's segment; always true.
  bool AddContext(std::shared_ptr<SegmentContext> context);
  // The three writes answer true when the bytes were written (and the segment is still
  // incomplete or was just completed), false when refused or the checksum failed.
  // A piece from `sender`, who answers for it.
  bool AddPiece(uint32_t index, uint32_t piece, const uint8_t* data, uint32_t length, const std::string& sender = {});
  // The whole segment; the caller has set the context's size to `length` first.
  bool AddData(uint32_t index, const uint8_t* data, uint32_t length);
  // The bytes of `ranges` (inclusive), concatenated in list order; `total` is the
  // segment size the origin's answer gave (0: none).
  bool AddPartialData(uint32_t index, const RangePairs& ranges, const uint8_t* data, uint32_t length,
                      uint64_t total = 0);
  // A disputed segment: its builder throws away what peers sent (or, once it went out on
  // a spot check, waits to be settled); true when it now waits for the origin's copy.
  bool ResetForOrigin(uint32_t index);
  // The origin is asked for the segment's bytes: a check of it waits for no other
  // segment's comparison from now on.
  void OnOriginRequested(uint32_t index);
  // The host said where the segment lives: a check that waited for that is planned, and
  // a builder swept while the segment waited is made again to take the origin's copy.
  // Not for a segment already completed.
  void OnLocated(std::shared_ptr<SegmentContext> context);
  // Inclusive byte ranges still to fetch; (0, 0xFFFFFFFF) for the whole segment.
  RangePairs GetMissingRanges(uint32_t index) const;

  SegmentBuilders& builders() { return builders_; }

 private:
  bool Conclude(uint32_t index, SegmentBuilder& builder, BuildResult result);
  // A check that waited gets planned, when it can be now.
  void Replan(SegmentBuilder& builder);
  // After a whole comparison ended: the segments that waited for it get their checks.
  void ReplanWaiting();

  const SegmentGeneratorSettings* const settings_;
  SegmentGeneratorObserver* const observer_;
  SegmentBuilders builders_;
  const std::string channel_id_;
};

}  // namespace vesk
