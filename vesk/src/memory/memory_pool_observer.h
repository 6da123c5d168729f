// vesk::MemoryPoolObserver: told by a MemoryPool that no free block fits a request, so
// that it gives memory back (the channel's segment manager drops an old segment).
#pragma once

namespace vesk {

class MemoryPoolObserver {
 public:
  virtual ~MemoryPoolObserver() = default;
  // Called without the pool's lock held; may free blocks through MemoryPool::Free.
  virtual void OnMemoryShortage() = 0;
};

}  // namespace vesk
