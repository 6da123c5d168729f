/*
 * Splits a job's pieces between one multi-piece request and single requests, posts them, then
 * marks the requests issued. A job with no list or an empty one sends nothing.
 */
#include "scheduler/generator/mpreq_generator.h"

#include <vector>

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"
#include "scheduler/segment_request.h"

namespace vesk {

void MpreqGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobMPREQ*>(&base);
  if (!job || !job->requests || job->requests->empty()) return;
  // Pieces 3, 255 and 256 put 3 and 255 in multi and 256 in single, while all keeps the job's
  // order for the log line.
  std::vector<uint32_t> all, multi, single;
  for (const auto& request : *job->requests) {
    all.push_back(request->piece);
    (request->piece <= kMaxMultiPieceIndex ? multi : single).push_back(request->piece);
  }
  VLOG_INFO << generator_log::MpreqLine(channel_id_, job->segment, job->peer_id(), all);
  if (!multi.empty()) {
    if (std::optional<Message> message = BuildMultiPieceRequest(multi, job->segment))
      Post(std::move(*message), job->peer_id());
  }
  for (uint32_t piece : single) Post(BuildPieceRequest(PieceRequest{job->segment, piece}), job->peer_id());
  // One clock reading gives the whole batch the same issue time.
  const int64_t now = environment_->steady_ns();
  for (const auto& request : *job->requests) request->MarkIssued(now);
}

}  // namespace vesk
