// vesk::Scheduler: a channel's job store with its own loop. The channel reports what
// happens on the peer side and in its segment pipeline and queues jobs; the loop takes
// the jobs in key order, has the generators build their messages (from "Scheduler" to
// the channel, target peer last), chooses for every missing segment which peer to ask
// for which pieces, and announces completed segments to the peers that lack them, a few
// at once and the rest after a delay. One per channel, owned by the channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "scheduler/generator/have_generator.h"
#include "scheduler/generator/hsref_generator.h"
#include "scheduler/generator/hsreq_generator.h"
#include "scheduler/generator/hsres_generator.h"
#include "scheduler/generator/mpreq_generator.h"
#include "scheduler/generator/phave_generator.h"
#include "scheduler/generator/pres_generator.h"
#include "scheduler/job_manager.h"
#include "scheduler/peer_have_map.h"
#include "scheduler/scheduler_config.h"
#include "scheduler/scheduler_environment.h"
#include "segment/segment_context.h"

namespace vesk {

class Scheduler : public JobManager {
 public:
  // The channel id and the configuration stay owned by the channel and outlive the
  // scheduler. The loop does not run until Start.
  Scheduler(std::string_view channel_id, const SchedulerConfig* config,
            SchedulerEnvironment environment = SchedulerEnvironment::FromEngine());
  ~Scheduler() override;

  // Starts the loop with the start index; does nothing while a loop runs.
  void Start(uint32_t start_index);

  void AddHSREQ(const std::string& peer_id, uint16_t port, std::shared_ptr<const Bytes> public_key,
                uint32_t key_length) override;
  // The local start index argument is replaced by the current one.
  void AddHSRES(const std::string& peer_id, uint32_t peer_start_index, Bytes session_key, uint32_t key_length,
                uint32_t local_start_index) override;
  void AddHSREF(const std::string& peer_id, uint32_t code) override;
  void AddPHAVE(const std::string& peer_id, uint32_t segment, int64_t creation_time, uint32_t lifetime) override;
  void AddHAVE(const std::string& peer_id, uint32_t segment, uint32_t delay_ms) override;
  void AddPRES(const std::string& peer_id, uint32_t segment, uint32_t piece, uint32_t length,
               Bytes piece_bytes) override;
  // The time-outs come from the configuration; nothing for a completed segment.
  void AddSREQ(uint32_t segment, uint32_t piece_count, uint32_t timeout_ms = 0, uint32_t timeout_limit = 0) override;

  // A handshake with the peer completed (either side).
  void AddPeer(const std::string& peer_id);
  // A piece response was processed (success false: the peer could not deliver).
  void OnPieceResponse(uint32_t segment, uint32_t piece, bool success, const std::string& peer_id);
  // A segment became complete: announce it and drop its request.
  void OnSegmentCompleted(std::shared_ptr<const SegmentContext> segment);
  // Drops segment requests below the index (segment completed, or playback moved).
  void DropRequestsBefore(uint32_t index);
  void Notify(uint32_t index) { DropRequestsBefore(index); }
  void WakeUp();
  bool HasCompleted(uint32_t index) const { return have_.HasCompleted(index); }
  // The channel evicted the stored segment.
  void RemoveCompleted(uint32_t index);
  uint32_t start_index() const { return hsreq_.start_index(); }

  // Peers' announcements and removal, as the channel reports them. An announcement or an
  // activation wakes the loop.
  PeerHaveMap& peer_table() { return peers_; }
  const PeerHaveMap& peer_table() const { return peers_; }

  // One pass of request handling; true when piece requests went out. For the loop and
  // for tests that drive the scheduler without its loop.
  bool HandleRequests();
  // Turns the ready piece requests of a segment into one MPREQ job for the peer.
  bool RequestPieces(uint32_t segment, const std::string& peer_id, std::shared_ptr<PieceRequestList> ready);
  // Runs one popped job as the loop would; false when there was none.
  bool RunOnce();

 private:
  // How a pass ends: the next one at once, a wait for a reason, or a wait no longer than
  // the pending bound (a peer was passed over and gets its turn back on the next pass).
  enum class PassEnd { kGoOn, kWait, kPassSoon };
  struct RequestPass {
    bool sent = false;
    bool skipped = false;
    int64_t retry_at = kNeverReady;  // when a segment's wait for a proven peer ends
  };

  void ProcessTask();
  void BeginPass();
  void Wait(PassEnd end);
  void HandleHSRES(JobHSRES& job);
  void HandleHAVE(JobHAVE& job);
  RequestPass HandleRequestPass();
  RequestPass HandleSegment(const std::shared_ptr<JobSREQ>& request);
  PassEnd Dispatch(const std::shared_ptr<JobBase>& job);

  const std::string channel_id_;
  const SchedulerEnvironment environment_;
  PeerHaveMap peers_;
  int64_t retry_at_ = kNeverReady;  // the last pass's, for the wait after it (the loop's own)
  std::thread loop_;
  std::atomic<bool> loop_running_{false};
  HsreqGenerator hsreq_;
  HsresGenerator hsres_;
  HsrefGenerator hsref_;
  PhaveGenerator phave_;
  HaveGenerator have_;
  PresGenerator pres_;
  MpreqGenerator mpreq_;
  const SchedulerConfig* config_;
  std::atomic<bool> stop_{false};
  bool pending_ = false;
  std::condition_variable wake_;
  std::mutex flags_lock_;
  std::mutex start_lock_;
};

}  // namespace vesk
