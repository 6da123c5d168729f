/*
 * Keeps completed segments in a map by index and answers each HAVE job with an announcement built
 * from the stored context. Changes take the lock exclusively; lookups and Run share it.
 */
#include "scheduler/generator/have_generator.h"

#include <mutex>

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

void HaveGenerator::AddCompleted(std::shared_ptr<const SegmentContext> segment) {
  if (!segment) return;
  std::unique_lock guard(lock_);
  completed_.try_emplace(segment->index, std::move(segment));
}

bool HaveGenerator::HasCompleted(uint32_t index) const {
  std::shared_lock guard(lock_);
  return completed_.count(index) != 0;
}

void HaveGenerator::RemoveCompleted(uint32_t index) {
  std::unique_lock guard(lock_);
  // Drops only the map's share of the context; other holders keep it alive.
  completed_.erase(index);
}

bool HaveGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobHAVE*>(&base);
  if (!job) return false;
  // Held until Post returns, so RemoveCompleted cannot free the segment while it is read. Nothing
  // that Post calls on this thread may add or remove a segment, or it would deadlock.
  std::shared_lock guard(lock_);
  auto it = completed_.find(job->segment);
  if (it == completed_.end()) return false;
  const SegmentContext& segment = *it->second;
  Announcement announcement{segment.name(),   segment.checksum(),
                            segment.origin(), segment.size.load(),
                            segment.duration, segment.server_download_only,
                            segment.index};
  VLOG_INFO << generator_log::HaveLine(channel_id_, job->segment, job->peer_id());
  Post(BuildAnnouncement(announcement), job->peer_id());
  return true;
}

}  // namespace vesk
