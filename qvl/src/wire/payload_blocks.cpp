/*
 * Hands out heap blocks and keeps returned ones for reuse. TakePayloadBlock rounds a size up to a
 * power-of-two class and tries that class's list before malloc; GivePayloadBlock steps back from
 * the pointer to the head, reads the class there and lists or frees the block. All threads share
 * the lists under one lock, which is not held during malloc.
 */
#include "wire/payload_blocks.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qvl {
namespace {

constexpr unsigned kSmallestClass = 12;  // 4 KiB
constexpr unsigned kLargestKeptClass = std::countr_zero(kPayloadBlockKeptMax);
constexpr uint32_t kHeadMagic = 0x51564C42;  // "QVLB"
constexpr size_t kCopyLimit = 0x40000000;     // what BINSet refuses

// In front of every block; 16 bytes keep the payload as aligned as malloc's blocks.
struct alignas(16) BlockHead {
  uint32_t magic;
  uint32_t size_class;  // log2 of the capacity, 0 for a block of exact size
  uint64_t capacity;
};
static_assert(sizeof(BlockHead) == 16);

BlockHead* HeadOf(uint8_t* block) { return reinterpret_cast<BlockHead*>(block) - 1; }
uint8_t* BlockOf(BlockHead* head) { return reinterpret_cast<uint8_t*>(head + 1); }

class KeptBlocks {
 public:
  ~KeptBlocks() {
    for (auto& list : lists_) {
      for (BlockHead* head : list) std::free(head);
    }
  }
  BlockHead* Take(unsigned size_class) {
    std::lock_guard<std::mutex> hold(lock_);
    auto& list = lists_[size_class - kSmallestClass];
    if (list.empty()) return nullptr;
    BlockHead* head = list.back();
    list.pop_back();
    return head;
  }
  // False when the class is full: the caller frees the block.
  bool Keep(BlockHead* head) {
    // With these limits a class keeps 1024 blocks of 4 KiB, 64 of 64 KiB or 4 of 1 MiB.
    const size_t most = std::max<size_t>(2, kPayloadBlockKeptPerClass >> head->size_class);
    std::lock_guard<std::mutex> hold(lock_);
    auto& list = lists_[head->size_class - kSmallestClass];
    if (list.size() >= most) return false;
    list.push_back(head);
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (auto& list : lists_) n += list.size();
    return n;
  }

 private:
  std::mutex lock_;
  std::array<std::vector<BlockHead*>, kLargestKeptClass - kSmallestClass + 1> lists_;
};

KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks;  // outlives hosts that free at exit
  return *kept;
}

// Log2 of the size rounded up: 4096 gives 12, 4097 gives 13. The size must not be 0, as size - 1
// would wrap; TakePayloadBlock refuses 0 beforehand.
unsigned ClassFor(size_t size) {
  if (size > kPayloadBlockKeptMax) return 0;
  return std::max(kSmallestClass, static_cast<unsigned>(std::bit_width(size - 1)));
}

}  // namespace

uint8_t* TakePayloadBlock(size_t size) {
  // The second test keeps head plus size from wrapping round to a tiny allocation.
  if (size == 0 || size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  const unsigned size_class = ClassFor(size);
  if (size_class != 0) {
    if (BlockHead* head = Kept().Take(size_class)) return BlockOf(head);
  }
  const size_t capacity = size_class != 0 ? size_t{1} << size_class : size;
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + capacity));
  if (head == nullptr) return nullptr;
  *head = BlockHead{kHeadMagic, size_class, capacity};
  return BlockOf(head);
}

uint8_t* ResizePayloadBlock(uint8_t* block, size_t size) {
  if (block == nullptr) return TakePayloadBlock(size);
  BlockHead* head = HeadOf(block);
  if (size <= head->capacity) return block;
  uint8_t* grown = TakePayloadBlock(size);
  if (grown == nullptr) return nullptr;
  // The head stores the capacity, not the size asked for, so the whole old capacity is copied. It
  // fits because the new block is larger.
  std::memcpy(grown, block, head->capacity);
  GivePayloadBlock(block);
  return grown;
}

void GivePayloadBlock(uint8_t* block) {
  if (block == nullptr) return;
  BlockHead* head = HeadOf(block);
  if (head->magic != kHeadMagic) std::abort();  // not ours: freeing it would corrupt the heap
  // Class 0 has no list and would index below the array, so exact-size blocks go straight to free.
  if (head->size_class != 0 && Kept().Keep(head)) return;
  head->magic = 0;
  std::free(head);
}

// Size 0 succeeds with a null `out`, so success shows in the return value alone. A size of 1 GiB
// or more, or a null source with bytes to copy, gives -1.
int CopyToPayloadBlock(const uint8_t* source, size_t size, uint8_t** out) {
  *out = nullptr;
  if (size >= kCopyLimit || (size > 0 && source == nullptr)) return -1;
  if (size == 0) return 0;
  uint8_t* block = TakePayloadBlock(size);
  if (block == nullptr) return -1;
  std::memcpy(block, source, size);
  *out = block;
  return 0;
}

size_t KeptPayloadBlocks() { return Kept().count(); }

}  // namespace qvl
