// vesk::Chunks: the thread-safe store of a segment subscriber's fetched segments, by
// segment index. A background task pushes, the reader pops, and Evict trims the store
// around the reader's position. Owned by the subscriber.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "chunk/chunk.h"

namespace vesk {

class Chunks {
 public:
  // Stores `chunk` under `index` unless one is stored there already; the first one
  // stays and the new one is freed.
  void Push(uint32_t index, std::unique_ptr<Chunk> chunk);
  // Removes and returns the chunk of `index`; empty when there is none.
  std::unique_ptr<Chunk> Pop(uint32_t index);
  // Trims the store so that beyond the gap-free run from `start` at most `keep` − `reserve`
  // chunks remain: behind the reader first, then from the top. Answers the first index at
  // or after `start` that is not stored.
  uint32_t Evict(uint32_t start, uint32_t keep, uint32_t reserve);

  void set_owner_number(uint32_t number);
  size_t size() const;

 private:
  std::map<uint32_t, std::unique_ptr<Chunk>> chunks_;
  mutable std::mutex lock_;
  uint32_t owner_number_ = 0;
};

}  // namespace vesk
