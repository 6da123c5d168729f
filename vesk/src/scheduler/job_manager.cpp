/*
 * Keeps a channel's outgoing jobs in a map sorted by key and hands them out one at a time. A job
 * returned by Pop stays in the map until Complete marks it Done, and a later Pop erases it.
 * Segment requests do not enter the map: they go into the holder that the constructor stores
 * there. One shared mutex guards the map, and since jobs are shared pointers, a job already handed
 * out survives its erasure.
 */
#include "scheduler/job_manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vesk {

JobManager::JobManager(const SchedulerConfig* config, SteadyClock clock)
    : clock_(clock ? std::move(clock) : SteadyClock(SteadyNowNs)), config_(config) {
  auto holder = std::make_shared<JobSREQS>();
  Add(holder);
  segment_requests_ = std::static_pointer_cast<JobSREQS>(Find(holder->key()));
}

void JobManager::AddHSREQ(const std::string& peer_id, uint16_t port, std::shared_ptr<const Bytes> public_key,
                          uint32_t key_length) {
  Add(std::make_shared<JobHSREQ>(peer_id, port, std::move(public_key), key_length));
}

void JobManager::AddHSRES(const std::string& peer_id, uint32_t peer_start_index, Bytes session_key,
                          uint32_t key_length, uint32_t local_start_index) {
  Add(std::make_shared<JobHSRES>(peer_id, peer_start_index, std::move(session_key), key_length, local_start_index));
}

void JobManager::AddHSREF(const std::string& peer_id, uint32_t code) {
  Add(std::make_shared<JobHSREF>(peer_id, code));
}

void JobManager::AddPHAVE(const std::string& peer_id, uint32_t segment, int64_t creation_time, uint32_t lifetime) {
  Add(std::make_shared<JobPHAVE>(peer_id, segment, creation_time, lifetime));
}

void JobManager::AddHAVE(const std::string& peer_id, uint32_t segment, uint32_t delay_ms) {
  // The delay counts from this clock reading, taken when the job is queued.
  Add(std::make_shared<JobHAVE>(peer_id, segment, delay_ms, clock_()));
}

void JobManager::AddPRES(const std::string& peer_id, uint32_t segment, uint32_t piece, uint32_t length,
                         Bytes piece_bytes) {
  // Cuts the payload down to `length`; a payload that is already shorter is left as it is, not
  // padded.
  if (length < piece_bytes.size()) piece_bytes.resize(length);
  Add(std::make_shared<JobPRES>(peer_id, segment, piece, std::move(piece_bytes)));
}

void JobManager::AddSREQ(uint32_t segment, uint32_t piece_count, uint32_t timeout_ms, uint32_t timeout_limit) {
  segment_requests_->Put(std::make_shared<JobSREQ>(segment, piece_count, timeout_ms, timeout_limit));
}

void JobManager::Add(std::shared_ptr<JobBase> job) {
  if (!job) return;
  std::unique_lock guard(jobs_lock_);
  const JobKey key = job->key();
  jobs_.try_emplace(key, std::move(job));
}

std::shared_ptr<JobBase> JobManager::Find(const JobKey& key) const {
  std::shared_lock guard(jobs_lock_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobManager::Complete(const JobBase& job) {
  std::shared_lock guard(jobs_lock_);
  auto it = jobs_.find(job.key());
  // Only marks the stored job. Erasing needs the exclusive lock, so that is left to Pop.
  if (it != jobs_.end()) it->second->SetState(JobState::Done);
}

std::shared_ptr<JobBase> JobManager::Pop(int64_t now_ns) {
  std::unique_lock guard(jobs_lock_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second->state() == JobState::Done) {
      it = jobs_.erase(it);
      continue;
    }
    // The job is not removed here, so a second Pop without a Complete in between can return it
    // again. Jobs that are not ready are stepped over, so a delayed HAVE does not hold up the jobs
    // behind it.
    if (it->second->IsReady(now_ns)) return it->second;
    ++it;
  }
  // Reached only when no job was ready. The loop has erased the Done jobs, so the first entry was
  // still unfinished when it was met.
  if (config_ && config_->enable_end_game_protocol.load() && !jobs_.empty()) return jobs_.begin()->second;
  return nullptr;
}

int64_t JobManager::NextReadyAfter(int64_t now_ns) const {
  int64_t earliest = kNeverReady;
  std::shared_lock guard(jobs_lock_);
  for (const auto& [key, job] : jobs_)
    if (job->state() != JobState::Done) earliest = std::min(earliest, job->NextReadyAfter(now_ns));
  return earliest;
}

size_t JobManager::Size() const {
  std::shared_lock guard(jobs_lock_);
  return jobs_.size();
}

}  // namespace vesk
