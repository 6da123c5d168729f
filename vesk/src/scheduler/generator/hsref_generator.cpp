/*
 * Turns a refusal job into a message for its peer and then logs it. A job of another type sends
 * nothing, yet still returns true.
 */
#include "scheduler/generator/hsref_generator.h"

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

bool HsrefGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobHSREF*>(&base);
  if (!job) return true;
  Post(BuildRefusal(job->code), job->peer_id());
  VLOG_INFO << generator_log::HsrefLine(channel_id_, job->peer_id(), job->code);
  return true;
}

}  // namespace vesk
