/*
 * Fills and grows BIN records, a length with a malloc block, and reports failures as -1 with a log
 * line. BINAlloc and BINSet give the record a new block without looking at the one it held, so the
 * caller must release that first. BINAppend does read the record and needs a valid one, empty or
 * filled. Lengths stay within kBinMaxLength, and an empty record has a null block.
 */
#include "wex/bin.h"

#include <cstdlib>
#include <cstring>

#include "wex/file_log.h"

namespace {
// A new block of `size` bytes for `bin`, or null after the allocation error line (the
// record is then emptied).
uint8_t* NewBlock(BIN* bin, size_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (block == nullptr) {
    WEX_LOG_ERROR("error:memory allocation(%lld)", static_cast<long long>(size));
    *bin = BIN{0, nullptr};
  }
  return block;
}
}  // namespace

int BINAlloc(BIN* bin, size_t size, uint8_t fill) {
  if (bin == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return -1;
  }
  if (size > kBinMaxLength) {
    WEX_LOG_ERROR("error:invalid argument(%lld)", static_cast<long long>(size));
    return -1;
  }
  if (size == 0) {
    *bin = BIN{0, nullptr};
    return 0;
  }
  // On failure NewBlock has already logged the error and emptied the record.
  uint8_t* block = NewBlock(bin, size);
  if (block == nullptr) return -1;
  std::memset(block, fill, size);
  *bin = BIN{static_cast<uint32_t>(size), block};
  return 0;
}

int BINSet(BIN* bin, const void* source, size_t size) {
  if (bin == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return -1;
  }
  if (size > kBinMaxLength || (source == nullptr && size > 0)) {
    WEX_LOG_ERROR("error:invalid argument(%lld,%s)", static_cast<long long>(size),
                  source != nullptr ? "OK" : "null");
    return -1;
  }
  // A null source is accepted with size 0 and gives an empty record.
  if (size == 0) {
    *bin = BIN{0, nullptr};
    return 0;
  }
  uint8_t* block = NewBlock(bin, size);
  if (block == nullptr) return -1;
  std::memcpy(block, source, size);
  *bin = BIN{static_cast<uint32_t>(size), block};
  return 0;
}

int BINAppend(BIN* bin, const void* source, size_t size) {
  if (bin == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return -1;
  }
  // The record's own length is checked before the subtraction, so the room left cannot wrap around
  // and the sum cannot pass the limit.
  if (size > kBinMaxLength || (source == nullptr && size > 0) ||
      (bin->data == nullptr && bin->length > 0) || bin->length > kBinMaxLength ||
      size > kBinMaxLength - bin->length) {
    WEX_LOG_ERROR("error:invalid argument(%lld,%s)", static_cast<long long>(size),
                  source != nullptr ? "OK" : "null");
    return -1;
  }
  if (size == 0) return 0;
  size_t total = static_cast<size_t>(bin->length) + size;
  if (bin->data == nullptr) {
    // NewBlock is not used here because it empties the record on failure; a failed append leaves
    // the record as it was.
    auto* block = static_cast<uint8_t*>(std::malloc(total));
    if (block == nullptr) {
      WEX_LOG_ERROR("error:memory allocation(%lld)", static_cast<long long>(total));
      return -1;
    }
    std::memcpy(block, source, size);
    *bin = BIN{static_cast<uint32_t>(total), block};
    return 0;
  }
  // The source may lie inside the block that realloc is about to move.
  const auto* src = static_cast<const uint8_t*>(source);
  // An offset survives the move where the pointer would not. Appending 2 bytes from data + 1 to
  // "ABCD" keeps offset 1 and gives "ABCDBC".
  bool inside = src >= bin->data && src < bin->data + bin->length;
  size_t source_offset = inside ? static_cast<size_t>(src - bin->data) : 0;
  auto* block = static_cast<uint8_t*>(std::realloc(bin->data, total));
  // A failed realloc keeps the old block, so the record is still valid.
  if (block == nullptr) {
    WEX_LOG_ERROR("error:memory reallocation(%lld)", static_cast<long long>(total));
    return -1;
  }
  std::memmove(block + bin->length, inside ? block + source_offset : src, size);
  bin->data = block;
  bin->length = static_cast<uint32_t>(total);
  return 0;
}
