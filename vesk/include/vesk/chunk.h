// vesk::Chunk: an owned copy of one segment's bytes. The engine hands chunks to its host,
// which frees them through the virtual destructor.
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
  uint32_t tag;  // the producer's value (a segment's duration for the host); not interpreted here
  std::vector<uint8_t> bytes;
};

}  // namespace vesk
