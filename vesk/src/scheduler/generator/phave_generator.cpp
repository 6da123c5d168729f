/*
 * Logs a pre-announcement job and posts its segment index, creation time and lifetime to the peer.
 * A job of another type is ignored without a message.
 */
#include "scheduler/generator/phave_generator.h"

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

void PhaveGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobPHAVE*>(&base);
  if (!job) return;
  VLOG_INFO << generator_log::PhaveLine(channel_id_, job->segment, job->peer_id(), job->creation_time, job->lifetime);
  Post(BuildPreAnnouncement(PreAnnouncement{job->lifetime, job->creation_time, job->segment}), job->peer_id());
}

}  // namespace vesk
