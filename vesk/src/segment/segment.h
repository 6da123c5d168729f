// vesk::Segment: the bytes of one assembled segment, in a buffer from the channel's
// memory pool. Built by a segment builder, then shared (segment manager, channel); the
// buffer goes back to the pool when the last owner lets go.
#pragma once

#include <cstdint>

namespace vesk {

class MemoryPool;

class Segment {
 public:
  Segment(uint32_t index, uint32_t duration, MemoryPool* pool) : index(index), duration(duration), pool(pool) {}
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  uint32_t index;
  uint32_t size = 0;       // bytes in `data`; 0 until a buffer is given
  uint32_t duration;       // microseconds
  uint8_t* data = nullptr;  // from `pool`; null until given
  MemoryPool* pool;        // owner of `data`; a segment without one frees nothing
};

}  // namespace vesk
