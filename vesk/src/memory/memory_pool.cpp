/*
 * Manages one buffer as a set of used and free byte ranges. The free ranges are kept in two maps,
 * by offset for merging neighbours and by size for finding the best fit, and both must change
 * together. Allocate splits a free range, Free joins it with its neighbours again, and a shortage
 * makes Allocate call the observer and retry. The pool's lock guards this state but is released
 * around the observer call.
 */
#include "memory/memory_pool.h"

#include <cstdlib>

#include "core/logger.h"

namespace vesk {

MemoryPool::MemoryPool(const uint32_t* pool_size, MemoryPoolObserver* observer)
    : observer_(observer), pool_size_(pool_size) {}

MemoryPool::~MemoryPool() {
  delete[] base_;
  for (void* address : plain_allocations_) std::free(address);
}

void MemoryPool::Initialize() {
  std::lock_guard<std::mutex> hold(lock_);
  if (base_ != nullptr) return;
  VLOG_INFO << "[Initialize] MemoryPool";
  capacity_ = pool_size_ != nullptr ? *pool_size_ : 0;
  // At least one byte is allocated, so a non-null base marks the pool as initialised even at
  // capacity 0. Each non-zero request then gets null, as it exceeds the capacity.
  base_ = new uint8_t[capacity_ > 0 ? capacity_ : 1]();
  if (capacity_ > 0) AddFreeBlock(0, capacity_);
}

void MemoryPool::set_observer(MemoryPoolObserver* observer) {
  std::lock_guard<std::mutex> hold(lock_);
  observer_ = observer;
}

uint8_t* MemoryPool::Allocate(uint32_t n) {
  if (n == 0) return &zero_size_token_;
  std::unique_lock<std::mutex> hold(lock_);
  if (base_ == nullptr) {
    void* address = std::malloc(n);
    // Remembered so that Free can tell heap blocks from pool blocks. They do not count towards the
    // used size.
    if (address != nullptr) plain_allocations_.insert(address);
    return static_cast<uint8_t*>(address);
  }
  uint32_t offset = 0;
  while (!TakeBestFit(n, offset)) {
    // Asking only helps while there is an observer, the request fits the buffer at all,
    // and the last call gave something back; otherwise this loop would never end.
    if (observer_ == nullptr || n > capacity_) return nullptr;
    uint64_t frees_before = frees_;
    MemoryPoolObserver* observer = observer_;  // read under the lock: set_observer may run meanwhile
    // The observer may call Free, which takes this same non-recursive lock and would deadlock if
    // it were still held.
    hold.unlock();
    observer->OnMemoryShortage();
    hold.lock();
    if (frees_ == frees_before) return nullptr;  // nothing was freed, so nothing fits now
  }
  uint8_t* address = base_ + offset;
  allocated_[address] = n;
  used_ += n;
  return address;
}

bool MemoryPool::TakeBestFit(uint32_t n, uint32_t& offset) {
  // Finds the smallest free size that is large enough, and the lowest offset among equals. With
  // 100 bytes free at 0 and 40 free at 200, a request for 30 gets offset 200 and leaves 230 to 240
  // free.
  auto fit = free_by_size_.lower_bound(n);
  if (fit == free_by_size_.end()) return false;
  uint32_t size = fit->first;
  uint32_t start = *fit->second.begin();
  RemoveFromSizeSet(start, size);
  free_by_offset_.erase(start);
  if (n < size) AddFreeBlock(start + n, start + size);
  offset = start;
  return true;
}

void MemoryPool::Free(void* address) {
  if (address == nullptr || address == &zero_size_token_) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Heap blocks are looked up first, so a block handed out before Initialize still goes back to
  // the heap when freed afterwards.
  if (plain_allocations_.erase(address) != 0) {
    std::free(address);
    return;
  }
  auto block = allocated_.find(static_cast<const uint8_t*>(address));
  if (block == allocated_.end()) return;
  uint32_t start = static_cast<uint32_t>(block->first - base_);
  uint32_t n = block->second;
  uint32_t end = start + n;
  allocated_.erase(block);

  // A free range starting exactly where this block ends is its right neighbour. With 0 to 10 and
  // 30 to 50 free, freeing 10 to 30 first extends the end to 50, then the start to 0, leaving one
  // range of 50 bytes.
  auto right = free_by_offset_.find(end);
  if (right != free_by_offset_.end()) {
    RemoveFromSizeSet(right->first, right->second - right->first);
    end = right->second;
    free_by_offset_.erase(right);
  }
  // Gives the first free range at or after the start, so the one before it is the only possible
  // left neighbour.
  auto left = free_by_offset_.lower_bound(start);
  if (left != free_by_offset_.begin()) {
    --left;
    if (left->second == start) {
      RemoveFromSizeSet(left->first, left->second - left->first);
      start = left->first;
      free_by_offset_.erase(left);
    }
  }
  AddFreeBlock(start, end);
  used_ -= n;
  // Allocate compares this count before and after the observer call to decide whether another try
  // is worthwhile. Heap blocks return earlier and are not counted.
  ++frees_;
}

void MemoryPool::AddFreeBlock(uint32_t start, uint32_t end) {
  free_by_offset_[start] = end;
  free_by_size_[end - start].insert(start);
}

void MemoryPool::RemoveFromSizeSet(uint32_t start, uint32_t size) {
  auto bucket = free_by_size_.find(size);
  if (bucket == free_by_size_.end()) return;
  bucket->second.erase(start);
  // An empty set must not stay behind, because TakeBestFit reads the first element of the set it
  // finds without checking.
  if (bucket->second.empty()) free_by_size_.erase(bucket);
}

uint32_t MemoryPool::used() const {
  std::lock_guard<std::mutex> hold(lock_);
  return used_;
}

uint32_t MemoryPool::capacity() const {
  std::lock_guard<std::mutex> hold(lock_);
  return capacity_;
}

const uint8_t* MemoryPool::base() const {
  std::lock_guard<std::mutex> hold(lock_);
  return base_;
}

std::vector<std::pair<uint32_t, uint32_t>> MemoryPool::FreeBlocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {free_by_offset_.begin(), free_by_offset_.end()};
}

}  // namespace vesk
