// Builds PRES, one piece of a segment for the peer that asked for it.
#pragma once

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class PresGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  void Run(JobBase& job);
};

}  // namespace vesk
