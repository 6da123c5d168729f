// vesk::JobManager: the ordered store of a channel's outgoing peer jobs. The channel
// queues jobs through the seven Add operations; the scheduler loop (which derives from
// the store) takes the first ready one with Pop, has it built and sets it Done. Segment
// requests live in the standing holder, which sorts after every other job.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "msg/message.h"
#include "scheduler/job.h"
#include "scheduler/job_key.h"
#include "scheduler/scheduler_config.h"
#include "scheduler/scheduler_environment.h"
#include "scheduler/segment_request.h"

namespace vesk {

class JobManager {
 public:
  // The configuration stays owned by the channel and must outlive the store.
  explicit JobManager(const SchedulerConfig* config, SteadyClock clock = SteadyNowNs);
  virtual ~JobManager() = default;
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  virtual void AddHSREQ(const std::string& peer_id, uint16_t port, std::shared_ptr<const Bytes> public_key,
                        uint32_t key_length);
  virtual void AddHSRES(const std::string& peer_id, uint32_t peer_start_index, Bytes session_key,
                        uint32_t key_length, uint32_t local_start_index);
  virtual void AddHSREF(const std::string& peer_id, uint32_t code);
  virtual void AddPHAVE(const std::string& peer_id, uint32_t segment, int64_t creation_time, uint32_t lifetime);
  virtual void AddHAVE(const std::string& peer_id, uint32_t segment, uint32_t delay_ms);
  virtual void AddPRES(const std::string& peer_id, uint32_t segment, uint32_t piece, uint32_t length, Bytes piece_bytes);
  // Stores a segment request in the standing holder, replacing one of the same segment.
  virtual void AddSREQ(uint32_t segment, uint32_t piece_count, uint32_t timeout_ms, uint32_t timeout_limit);

  // Inserts the job unless its key is taken (then the job already stored stays).
  void Add(std::shared_ptr<JobBase> job);
  std::shared_ptr<JobBase> Find(const JobKey& key) const;
  void Complete(const JobBase& job);
  // The first ready job in key order; Done jobs met on the way are erased. With the end
  // game on, the first job even when none is ready. Empty when there is nothing to do.
  std::shared_ptr<JobBase> Pop(int64_t now_ns);
  std::shared_ptr<JobBase> Pop() { return Pop(clock_()); }
  // The first moment after `now_ns` at which a job in the store, or a request the
  // standing holder keeps, turns ready; kNeverReady when none does by time alone.
  int64_t NextReadyAfter(int64_t now_ns) const;

  // Jobs in the map, the standing holder included.
  size_t Size() const;
  const std::shared_ptr<JobSREQS>& segment_requests() const { return segment_requests_; }

 protected:
  const SteadyClock clock_;

 private:
  std::map<JobKey, std::shared_ptr<JobBase>> jobs_;
  mutable std::shared_mutex jobs_lock_;
  const SchedulerConfig* config_;
  std::shared_ptr<JobSREQS> segment_requests_;
};

}  // namespace vesk
