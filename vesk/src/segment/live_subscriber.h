// vesk::LiveSubscriber: the reader of a live channel. Waits in the segment manager for the
// segment the host asks for and reports jumps of the playback position to the channel.
// Its thread has nothing to do and ends at once.
#pragma once

#include "segment/subscriber.h"

namespace vesk {

class LiveSubscriber : public Subscriber {
 public:
  using Subscriber::Subscriber;
  ~LiveSubscriber() override;

  // Holds the subscriber's lock for the whole call, wait included.
  std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) override;
  void BufferingThread() override {}
};

}  // namespace vesk
