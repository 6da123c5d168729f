#include "segment/live_subscriber.h"

#include "segment/segment_manager.h"

namespace vesk {

LiveSubscriber::~LiveSubscriber() {
  Release();
}

std::unique_ptr<Chunk> LiveSubscriber::GetSegment(uint32_t index, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t position = position_.load();
  // The first request and any jump past the next index are seeks; 64 bits so that the
  // highest position does not wrap.
  if (position == 0 || uint64_t{index} > uint64_t{position} + 1) {
    if (publisher_->observer() != nullptr) publisher_->observer()->OnSegmentSeeked(index);
  }
  if (index > position) position_ = index;
  return publisher_->GetSegment(index, timeout_ms);
}

}  // namespace vesk
