// vesk::Chunk: an owned copy of one fetched segment's bytes, kept by a segment
// subscriber's Chunks store until its reader takes it.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

class Chunk {
 public:
  // Copies `size` bytes from `data` (none when size is 0).
  Chunk(uint32_t index, const uint8_t* data, uint32_t size, uint32_t tag);
  virtual ~Chunk() = default;

  uint32_t index;
  uint32_t size;
  uint32_t tag;  // the producer's value, read back by the consumer; not interpreted here
  std::vector<uint8_t> bytes;
};

}  // namespace vesk
