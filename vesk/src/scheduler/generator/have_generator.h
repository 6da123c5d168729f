// Builds HAVE, the announcement of a completed segment, and keeps the completed segments
// (the scheduler fills the map; HAVE for a segment not in it sends nothing).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"
#include "segment/segment_context.h"

namespace vesk {

class HaveGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  // True when a message went out.
  bool Run(JobBase& job);

  // Inserts the segment; a segment already there keeps its stored context.
  void AddCompleted(std::shared_ptr<const SegmentContext> segment);
  bool HasCompleted(uint32_t index) const;
  // The channel let the stored segment go: it is no longer announced.
  void RemoveCompleted(uint32_t index);

 private:
  std::map<uint32_t, std::shared_ptr<const SegmentContext>> completed_;
  mutable std::shared_mutex lock_;
};

}  // namespace vesk
