/*
 * Routes the bytes that arrive for a segment to that segment's builder and turns the builder's
 * answer into observer events. AddContext makes the builder; the three writes look it up by index,
 * pass the bytes on and hand the BuildResult to Conclude, which picks both the event to raise and
 * the bool the caller sees. Builders are not independent: a check of one segment may wait for
 * another's trial, so when a trial ends or a builder is reset for the origin, the waiting builders
 * are asked to plan again.
 */
#include "segment/segment_generator.h"

#include <optional>

#include "core/logger.h"

namespace vesk {

// Members initialise in declaration order, builders_ before channel_id_, so builders_ still reads
// the full id before it is moved away. Swapping the two declarations would hand it a moved-from
// string.
SegmentGenerator::SegmentGenerator(std::string channel_id, const SegmentGeneratorSettings* settings,
                                   SegmentGeneratorObserver* observer, MemoryPool* pool, wex::SteadyClock clock)
    : settings_(settings),
      observer_(observer),
      builders_(channel_id, pool, settings, std::move(clock)),
      channel_id_(std::move(channel_id)) {}

SegmentGenerator::~SegmentGenerator() {
  VLOG_INFO << "[Release] Segment Generator";
}

void SegmentGenerator::Initialize() {
  builders_.Initialize();
}

bool SegmentGenerator::AddContext(std::shared_ptr<SegmentContext> context) {
  if (!context) return true;
  auto builder = builders_.Create(context->index, context);
  // With size 0 there is nothing to divide into pieces. Either the checksum proves the segment is
  // really empty, and it is completed here without any write, or the builder stays without a piece
  // map.
  uint32_t size = context->size.load();
  if (size == 0) {
    if (context->checksum() == kEmptySegmentChecksum) {
      std::unique_ptr<Segment> segment = builder->TakeSegment();
      if (segment && observer_ != nullptr) observer_->OnSegmentCompleted(std::move(segment));
    }
    return true;
  }
  uint32_t piece_size = settings_->piece_default_size;
  if (piece_size == 0) {
    VLOG_ERROR_C({}, channel_id_) << "Piece size 0 : " << context->index;
    return true;
  }
  // Rounds up without the overflow that adding piece_size to a large size could cause: with pieces
  // of 1000 bytes, size 1000 gives 999 / 1000 + 1 = 1 and size 1001 gives 1000 / 1000 + 1 = 2.
  // Size 0 would wrap round, but has returned above.
  uint32_t count = (size - 1) / piece_size + 1;
  if (builder->Initialize(count, piece_size, settings_->builder_reinitialize_delay) && observer_ != nullptr) {
    observer_->OnSegmentInitialized(context->index, piece_size);
  }
  return true;
}

void SegmentGenerator::Replan(SegmentBuilder& builder) {
  std::optional<RangePairs> plan = builder.Replan();
  if (plan && observer_ != nullptr) observer_->OnSpotCheckNeeded(builder.context()->index, *plan);
}

void SegmentGenerator::ReplanWaiting() {
  for (const std::shared_ptr<SegmentBuilder>& builder : builders_.All()) Replan(*builder);
}

bool SegmentGenerator::Conclude(uint32_t index, SegmentBuilder& builder, BuildResult result) {
  if (result.trial_ended) {
    // Cleared so that the nested call takes the normal path instead of recursing again. This
    // result's own events go out first, and only then are the builders that waited for the trial
    // planned.
    result.trial_ended = false;
    const bool concluded = Conclude(index, builder, std::move(result));
    ReplanWaiting();
    return concluded;
  }
  // Comes before the test of accepted, so lying peers are reported even when the write itself is
  // refused.
  if (!result.liars.empty() && observer_ != nullptr) observer_->OnPeersLied(index, result.liars);
  if (!result.accepted) return false;
  // From here the first matching case ends the call, so the order matters: a result that asks for
  // a spot check is held back from OnSegmentCompleted.
  if (result.spot_check) {
    if (observer_ != nullptr) observer_->OnSpotCheckNeeded(index, *result.spot_check);
    return true;
  }
  if (result.corrected) {
    if (observer_ != nullptr) observer_->OnSegmentCorrected(std::move(result.segment));
    return true;
  }
  if (result.origin_copy_needed) {
    if (observer_ != nullptr) observer_->OnOriginCopyNeeded(index);
    return true;
  }
  if (result.completed) {
    if (observer_ != nullptr) observer_->OnSegmentCompleted(std::move(result.segment));
    return true;
  }
  if (result.finished) {
    // Bytes that fail a checksum only peers gave say nothing of who lied: the segment
    // comes from the origin, whose bytes will tell.
    const std::shared_ptr<SegmentContext>& context = builder.context();
    if (context->checksum_trust() != Trust::Trusted) {
      context->disputed = true;
      if (builder.ResetForOrigin() && observer_ != nullptr) observer_->OnOriginCopyNeeded(index);
      ReplanWaiting();
      return false;
    }
    // The checksum is trusted here, so the bytes were wrong: the builder starts over, and false
    // tells the caller that the write did not stand.
    if (builder.Reinitialize() && observer_ != nullptr) {
      observer_->OnSegmentReinitialized(index, settings_->piece_default_size);
    }
    return false;
  }
  return true;
}

bool SegmentGenerator::AddPiece(uint32_t index, uint32_t piece, const uint8_t* data, uint32_t length,
                                const std::string& sender) {
  auto builder = builders_.Get(index, true);
  if (!builder) return false;
  return Conclude(index, *builder, builder->AddPiece(piece, data, length, sender));
}

bool SegmentGenerator::AddData(uint32_t index, const uint8_t* data, uint32_t length) {
  auto builder = builders_.Get(index, true);
  if (!builder) return false;
  return Conclude(index, *builder, builder->AddData(data, length));
}

bool SegmentGenerator::AddPartialData(uint32_t index, const RangePairs& ranges, const uint8_t* data,
                                      uint32_t length, uint64_t total) {
  auto builder = builders_.Get(index, true);
  if (!builder) return false;
  return Conclude(index, *builder, builder->AddRanges(data, length, ranges, total));
}

bool SegmentGenerator::ResetForOrigin(uint32_t index) {
  auto builder = builders_.Get(index, false);
  const bool reset = builder && builder->ResetForOrigin();
  // The builder may have held the trial others wait for.
  if (reset) ReplanWaiting();
  return reset;
}

void SegmentGenerator::OnOriginRequested(uint32_t index) {
  if (auto builder = builders_.Get(index, false)) builder->OnOriginRequested();
}

void SegmentGenerator::OnLocated(std::shared_ptr<SegmentContext> context) {
  if (!context) return;
  // Copied first, because moving context into AddContext empties it while the lookup below still
  // needs the index.
  const uint32_t index = context->index;
  // The origin's copy is written into a builder: one swept while the segment waited is
  // made again.
  if (!builders_.Has(index)) AddContext(std::move(context));
  if (auto builder = builders_.Get(index, false)) Replan(*builder);
}

// An index without a builder also gives an empty list, so an empty answer alone does not prove
// that the segment is complete.
RangePairs SegmentGenerator::GetMissingRanges(uint32_t index) const {
  auto builder = builders_.Get(index, false);
  if (!builder) return {};
  return builder->MissingRanges();
}

}  // namespace vesk
