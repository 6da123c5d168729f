/*
 * Keeps segments ordered by index together with a running total of their bytes, so the byte bound
 * can be tested without walking the map. Insert adds a segment's size and Erase subtracts it,
 * which balances only while the size of a stored segment does not change.
 */
#include "segment/segments.h"

#include "core/logger.h"

namespace vesk {

namespace {
constexpr const char* kPrefix = "\t\t\t\t\t\t\t\t\tBUFFERING[SRC]\tCount : ";
}

bool Segments::Insert(uint32_t index, std::shared_ptr<Segment> segment) {
  if (!segment) return false;
  // Read before try_emplace, which moves the pointer away when it inserts. A taken index returns
  // before bytes_ is touched.
  uint32_t size = segment->size;
  if (!segments_.try_emplace(index, std::move(segment)).second) return false;
  bytes_ += size;
  VLOG_INFO << kPrefix << segments_.size() << "\tPush : " << index;
  return true;
}

uint32_t Segments::Erase(uint32_t index) {
  auto found = segments_.find(index);
  if (found == segments_.end()) return 0;
  uint32_t size = found->second->size;
  bytes_ -= size;
  segments_.erase(found);
  VLOG_INFO << kPrefix << segments_.size() << "\t\tPop  : " << index;
  return size;
}

const std::shared_ptr<Segment>* Segments::Find(uint32_t index) const {
  auto found = segments_.find(index);
  return found == segments_.end() ? nullptr : &found->second;
}

}  // namespace vesk
