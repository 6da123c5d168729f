// Builds PHAVE, the announcement of a segment that is about to exist.
#pragma once

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class PhaveGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  void Run(JobBase& job);
};

}  // namespace vesk
