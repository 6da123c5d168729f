// Builds HSRES, the acceptor's answer that carries the encrypted session key.
#pragma once

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class HsresGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  bool Run(JobBase& job);
};

}  // namespace vesk
