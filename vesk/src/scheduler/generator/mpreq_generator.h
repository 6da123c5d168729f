// Builds the piece requests of one MPREQ job and marks each piece request issued.
// An MPREQ names each piece in one byte, so pieces past 255 go out as single-piece
// requests (PREQ) beside it: every piece asked for is the piece wanted.
#pragma once

#include <cstdint>

#include "scheduler/generator/generator_base.h"
#include "scheduler/job.h"

namespace vesk {

class MpreqGenerator : public GeneratorBase {
 public:
  using GeneratorBase::GeneratorBase;
  void Run(JobBase& job);
};

}  // namespace vesk
