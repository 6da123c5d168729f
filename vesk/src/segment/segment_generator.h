// vesk::SegmentGenerator: turns the bytes that reach a channel for a segment (peer
// pieces, the whole segment or ranges of it from the origin) into one verified
// vesk::Segment, through one builder per announced segment. Owned by the channel, which
// feeds it from its message handlers and receives events through the observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
};

class SegmentGenerator {
 public:
  // `clock` may be empty (the steady clock); tests pass their own.
  SegmentGenerator(std::string channel_id, const SegmentGeneratorSettings* settings,
                   SegmentGeneratorObserver* observer, MemoryPool* pool, BuilderClock clock = {});
  virtual ~SegmentGenerator();
  SegmentGenerator(const SegmentGenerator&) = delete;
  SegmentGenerator& operator=(const SegmentGenerator&) = delete;

  // Starts the idle-builder monitor.
  void Initialize();

  // Makes and initialises the builder of the context's segment; always true.
  bool AddContext(std::shared_ptr<SegmentContext> context);
  // The three writes answer true when the bytes were written (and the segment is still
  // incomplete or was just completed), false when refused or the checksum failed.
  bool AddPiece(uint32_t index, uint32_t piece, const uint8_t* data, uint32_t length);
  // The whole segment; the caller has set the context's size to `length` first.
  bool AddData(uint32_t index, const uint8_t* data, uint32_t length);
  // The bytes of `ranges` (inclusive), concatenated in list order.
  bool AddPartialData(uint32_t index, const RangePairs& ranges, const uint8_t* data, uint32_t length);
  // Inclusive byte ranges still to fetch; (0, 0xFFFFFFFF) for the whole segment.
  RangePairs GetMissingRanges(uint32_t index) const;

  SegmentBuilders& builders() { return builders_; }

 private:
  bool Conclude(uint32_t index, SegmentBuilder& builder, BuildResult result);

  const SegmentGeneratorSettings* const settings_;
  SegmentGeneratorObserver* const observer_;
  SegmentBuilders builders_;
  const std::string channel_id_;
};

}  // namespace vesk
