#include "chunk/chunk.h"

namespace vesk {

// A null source holds nothing, whatever size it came with.
Chunk::Chunk(uint32_t index, const uint8_t* data, uint32_t size, uint32_t tag)
    : index(index), size(data != nullptr ? size : 0), tag(tag) {
  if (this->size > 0) bytes.assign(data, data + this->size);
}

}  // namespace vesk
