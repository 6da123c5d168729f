// vesk::Segments: the segment manager's map of completed segments by index. Not locked
// itself; the segment manager guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "segment/segment.h"

namespace vesk {

class Segments {
 public:
  // Stores `segment` unless `index` is taken (the stored one stays); true when stored.
  bool Insert(uint32_t index, std::shared_ptr<Segment> segment);
  // Removes `index`; its size in bytes, or 0 when it was not stored.
  uint32_t Erase(uint32_t index);
  // The stored segment or null.
  const std::shared_ptr<Segment>* Find(uint32_t index) const;

  bool empty() const { return segments_.empty(); }
  size_t size() const { return segments_.size(); }
  uint32_t smallest_index() const { return segments_.begin()->first; }
  // The bytes of every stored segment together.
  uint64_t bytes() const { return bytes_; }

 private:
  std::map<uint32_t, std::shared_ptr<Segment>> segments_;
  uint64_t bytes_ = 0;
};

}  // namespace vesk
