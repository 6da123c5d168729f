// Builds HSREF, the refusal of a handshake with its code.
#pragma once

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class HsrefGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  bool Run(JobBase& job);
};

}  // namespace vesk
