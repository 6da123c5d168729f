// vesk::MemoryPool: one preallocated buffer per channel for its segments' bytes. Hands
// out blocks by best fit, merges freed blocks with free neighbours, and asks its
// observer to give memory back when nothing fits. Before Initialize it falls back to the
// heap and tracks those blocks. Owned by the channel; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "memory/memory_pool_observer.h"

namespace vesk {

class MemoryPool {
 public:
  // `pool_size` points at the owner's setting, read when the buffer is made.
  MemoryPool(const uint32_t* pool_size, MemoryPoolObserver* observer);
  virtual ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Makes the zero-filled buffer of the current pool size, once.
  void Initialize();
  // Replaces the observer (null: none); the segment manager makes itself the observer.
  void set_observer(MemoryPoolObserver* observer);

  // A block of `n` bytes, or null when nothing fits even after asking the observer.
  // n = 0 gives the same non-null token every time.
  uint8_t* Allocate(uint32_t n);
  // Returns a block; null, the zero-size token and unknown addresses change nothing.
  virtual void Free(void* address);

  // For the owner's status and for tests.
  uint32_t used() const;
  uint32_t capacity() const;
  const uint8_t* base() const;
  // The free blocks as (start offset, end offset), ascending.
  std::vector<std::pair<uint32_t, uint32_t>> FreeBlocks() const;

 private:
  bool TakeBestFit(uint32_t n, uint32_t& offset);
  void AddFreeBlock(uint32_t start, uint32_t end);
  void RemoveFromSizeSet(uint32_t start, uint32_t size);

  uint8_t* base_ = nullptr;
  uint32_t used_ = 0;
  std::map<uint32_t, uint32_t> free_by_offset_;         // start -> end (exclusive)
  std::map<uint32_t, std::set<uint32_t>> free_by_size_;  // size -> starts
  std::map<const uint8_t*, uint32_t> allocated_;         // address -> size
  mutable std::mutex lock_;
  MemoryPoolObserver* observer_;
  std::set<void*> plain_allocations_;
  const uint32_t* pool_size_;
  uint32_t capacity_ = 0;
  uint64_t frees_ = 0;  // pool blocks returned so far; tells whether a shortage call helped
  uint8_t zero_size_token_ = 0;
};

}  // namespace vesk
