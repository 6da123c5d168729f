// Builds HSREQ, the handshake request, and keeps the start index this engine asks peers
// to announce from (set at start, moved past every completed segment).
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class HsreqGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  bool Run(JobBase& job);

  uint32_t start_index() const;
  void set_start_index(uint32_t index);

 private:
  uint32_t start_index_ = 0;
  mutable std::shared_mutex lock_;
};

}  // namespace vesk
