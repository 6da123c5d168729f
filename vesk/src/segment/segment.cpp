/*
 * Gives a dying segment's buffer back to its pool.
 */
#include "segment/segment.h"

#include "memory/memory_pool.h"

namespace vesk {

Segment::~Segment() {
  // The pool must outlive any segment still holding a buffer.
  if (pool != nullptr && data != nullptr) pool->Free(data);
}

}  // namespace vesk
