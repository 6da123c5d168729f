// A length and a heap byte buffer (malloc'd), handed between the Base64 decoder and the
// signer check; whoever holds it frees it with FreeDataBuffer or Base64FreeBuffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct DataBuffer {
  uint32_t length = 0;
  uint8_t* data = nullptr;
};
