#include "scheduler/generator/pres_generator.h"

#include <utility>

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

void PresGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobPRES*>(&base);
  if (!job) return;
  VLOG_INFO << generator_log::PresLine(channel_id_, job->segment, job->piece, job->peer_id());
  // A job runs once: its piece moves on instead of being copied.
  Post(BuildPieceResponse(
           PieceResponse{std::move(job->piece_bytes), job->piece, job->segment, environment_->server_now_us()}),
       job->peer_id());
}

}  // namespace vesk
