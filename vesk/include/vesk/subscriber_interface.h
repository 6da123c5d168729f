// vesk::SubscriberInterface: the reader of one channel's segments that the engine hands
// to its host. The host owns it (and every chunk it returns) and deletes it when it no
// longer reads the channel, which unregisters it from the channel.
#pragma once

#include <cstdint>
#include <memory>

#include "vesk/chunk.h"

namespace vesk {

class SubscriberInterface {
 public:
  virtual ~SubscriberInterface() = default;
  // Live: waits up to `timeout_ms` for segment `index` and returns a copy, or null.
  // VOD: answers at once from the subscriber's buffer.
  virtual std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) = 0;
  // VOD: the chunk after the last one returned; live: always null.
  virtual std::unique_ptr<Chunk> GetNextSegment() = 0;
  // Body of the subscriber's own thread, started by the engine; not for the host.
  virtual void BufferingThread() = 0;
};

}  // namespace vesk
