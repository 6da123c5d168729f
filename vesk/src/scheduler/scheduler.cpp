#include "scheduler/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace vesk {

Scheduler::Scheduler(std::string_view channel_id, const SchedulerConfig* config, SchedulerEnvironment environment)
    : JobManager(config, environment.steady_ns ? environment.steady_ns : SteadyClock(SteadyNowNs)),
      channel_id_(channel_id),
      environment_([&] {
        if (!environment.steady_ns) environment.steady_ns = SteadyNowNs;
        return std::move(environment);
      }()),
      peers_(config, [this] { WakeUp(); }),
      hsreq_(channel_id_, &environment_),
      hsres_(channel_id_, &environment_),
      hsref_(channel_id_, &environment_),
      phave_(channel_id_, &environment_),
      have_(channel_id_, &environment_),
      pres_(channel_id_, &environment_),
      mpreq_(channel_id_, &environment_),
      config_(config) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard guard(flags_lock_);
    stop_.store(true);
  }
  wake_.notify_all();
  std::lock_guard guard(start_lock_);
  if (loop_.joinable()) loop_.join();
}

void Scheduler::Start(uint32_t start_index) {
  std::lock_guard guard(start_lock_);
  if (loop_running_.load() || stop_.load()) return;
  if (loop_.joinable()) loop_.join();
  hsreq_.set_start_index(start_index);
  loop_running_.store(true);
  loop_ = std::thread([this] {
    ProcessTask();
    loop_running_.store(false);
  });
}

void Scheduler::WakeUp() {
  {
    std::lock_guard guard(flags_lock_);
    pending_ = true;
  }
  wake_.notify_one();
}

// A pass consumes the wake-ups that came before it: everything they announced is in the
// store by then. One that comes during the pass stays set and cuts the next wait short.
// (Clearing the flag in Wait instead would lose a job queued between Pop and Wait, and the
// loop would sleep on with work in the store.)
void Scheduler::BeginPass() {
  std::lock_guard guard(flags_lock_);
  pending_ = false;
}

// Between two passes only a producer (a job, a piece answer, a peer's announcement or
// handshake, a completed or dropped segment) or the clock changes what a pass decides, so
// the loop sleeps until a wake-up, the next moment a job turns ready or a segment's wait
// for a proven peer ends, and with nothing timed, until woken.
void Scheduler::Wait(PassEnd end) {
  const int64_t now = clock_();
  int64_t until = std::min(NextReadyAfter(now), std::exchange(retry_at_, kNeverReady));
  if (end == PassEnd::kPassSoon) {
    until = std::min(until, now + std::chrono::nanoseconds(environment_.pending_wait).count());
  }
  std::unique_lock guard(flags_lock_);
  const auto woken = [this] { return pending_ || stop_.load(); };
  if (until == kNeverReady) {
    wake_.wait(guard, woken);
  } else {
    wake_.wait_for(guard, std::chrono::nanoseconds(until - now), woken);
  }
}

void Scheduler::AddHSREQ(const std::string& peer_id, uint16_t port, std::shared_ptr<const Bytes> public_key,
                         uint32_t key_length) {
  JobManager::AddHSREQ(peer_id, port, std::move(public_key), key_length);
  WakeUp();
}

void Scheduler::AddHSRES(const std::string& peer_id, uint32_t peer_start_index, Bytes session_key,
                         uint32_t key_length, uint32_t) {
  JobManager::AddHSRES(peer_id, peer_start_index, std::move(session_key), key_length, hsreq_.start_index());
  WakeUp();
}

void Scheduler::AddHSREF(const std::string& peer_id, uint32_t code) {
  JobManager::AddHSREF(peer_id, code);
  WakeUp();
}

void Scheduler::AddPHAVE(const std::string& peer_id, uint32_t segment, int64_t creation_time, uint32_t lifetime) {
  JobManager::AddPHAVE(peer_id, segment, creation_time, lifetime);
  WakeUp();
}

void Scheduler::AddHAVE(const std::string& peer_id, uint32_t segment, uint32_t delay_ms) {
  JobManager::AddHAVE(peer_id, segment, delay_ms);
  WakeUp();
}

void Scheduler::AddPRES(const std::string& peer_id, uint32_t segment, uint32_t piece, uint32_t length,
                        Bytes piece_bytes) {
  JobManager::AddPRES(peer_id, segment, piece, length, std::move(piece_bytes));
  WakeUp();
}

void Scheduler::AddSREQ(uint32_t segment, uint32_t piece_count, uint32_t, uint32_t) {
  if (have_.HasCompleted(segment)) return;
  JobManager::AddSREQ(segment, piece_count, config_->piece_download_timeout.load(),
                      config_->piece_download_timeout_max_count.load());
  WakeUp();
}

void Scheduler::AddPeer(const std::string& peer_id) { peers_.Activate(peer_id); }

void Scheduler::OnPieceResponse(uint32_t segment, uint32_t piece, bool success, const std::string& peer_id) {
  if (!success) {
    peers_.RemoveSegment(peer_id, segment);
  } else if (auto request = segment_requests()->Find(segment)) {
    request->CompletePiece(piece);
  }
  peers_.CompleteRequest(peer_id, PieceRequestKey(segment, piece), clock_());
  WakeUp();
}

void Scheduler::OnSegmentCompleted(std::shared_ptr<const SegmentContext> segment) {
  if (!segment) return;
  const uint32_t index = segment->index;
  have_.AddCompleted(std::move(segment));
  // Also when an older segment completes late: peers are asked from the newest on.
  hsreq_.set_start_index(index + 1);
  const uint32_t immediate = config_->have_transfer_immediate_count.load();
  const uint32_t delay = config_->have_transfer_timeout.load();
  uint32_t sent = 0;
  for (const std::string& peer : peers_.GetPeersWithout(index)) AddHAVE(peer, index, sent++ < immediate ? 0 : delay);
  segment_requests()->Remove(index);
  WakeUp();
}

void Scheduler::RemoveCompleted(uint32_t index) {
  have_.RemoveCompleted(index);
  WakeUp();  // a request left for the segment may be served again
}

void Scheduler::DropRequestsBefore(uint32_t index) {
  segment_requests()->RemoveBefore(index);
  WakeUp();
}

void Scheduler::ProcessTask() {
  VLOG_INFO << "[Initialize] Scheduler::ProcessTask ";
  while (true) {
    BeginPass();
    std::shared_ptr<JobBase> job = Pop(clock_());
    if (stop_.load()) break;
    const PassEnd end = job ? Dispatch(job) : PassEnd::kWait;
    if (end != PassEnd::kGoOn) Wait(end);
  }
  VLOG_INFO << "[Release] Scheduler::ProcessTask ";
}

bool Scheduler::RunOnce() {
  std::shared_ptr<JobBase> job = Pop(clock_());
  if (!job) return false;
  Dispatch(job);
  return true;
}

// Runs one job and says how the pass ends.
Scheduler::PassEnd Scheduler::Dispatch(const std::shared_ptr<JobBase>& job) {
  switch (static_cast<PeerMessageType>(job->kind())) {
    case PeerMessageType::HSREQ:
      hsreq_.Run(*job);
      break;
    case PeerMessageType::HSREF:
      hsref_.Run(*job);
      break;
    case PeerMessageType::PHAVE:
      phave_.Run(*job);
      break;
    case PeerMessageType::PRES:
      pres_.Run(*job);
      break;
    case PeerMessageType::MPREQ:
      mpreq_.Run(*job);
      break;
    case PeerMessageType::HSRES:
      HandleHSRES(static_cast<JobHSRES&>(*job));
      break;
    case PeerMessageType::HAVE:
      HandleHAVE(static_cast<JobHAVE&>(*job));
      break;
    case PeerMessageType::SREQS: {  // the standing holder is never completed
      const RequestPass pass = HandleRequestPass();
      if (pass.sent) return PassEnd::kGoOn;
      retry_at_ = pass.retry_at;
      return pass.skipped ? PassEnd::kPassSoon : PassEnd::kWait;
    }
    default:
      return PassEnd::kGoOn;
  }
  Complete(*job);
  return PassEnd::kGoOn;
}

void Scheduler::HandleHSRES(JobHSRES& job) {
  if (job.send) hsres_.Run(job);
  // Tell the new peer about the run of completed segments from the index it asked for.
  for (uint32_t index = job.peer_start_index; have_.HasCompleted(index); ++index) {
    AddHAVE(job.peer_id(), index, 0);
    if (index == UINT32_MAX) break;
  }
}

void Scheduler::HandleHAVE(JobHAVE& job) {
  if (peers_.HasAnnounced(job.peer_id(), job.segment)) return;
  have_.Run(job);
}

bool Scheduler::HandleRequests() { return HandleRequestPass().sent; }

Scheduler::RequestPass Scheduler::HandleRequestPass() {
  RequestPass pass;
  for (const auto& request : segment_requests()->ReadyRequests(clock_())) {
    const RequestPass segment = HandleSegment(request);
    pass.sent |= segment.sent;
    pass.skipped |= segment.skipped;
    pass.retry_at = std::min(pass.retry_at, segment.retry_at);
  }
  return pass;
}

Scheduler::RequestPass Scheduler::HandleSegment(const std::shared_ptr<JobSREQ>& request) {
  if (have_.HasCompleted(request->segment)) return {};
  int64_t proven_wait_ends = kNeverReady;
  std::optional<std::string> peer =
      peers_.ChoosePeer(request->segment, environment_.proven_peer, clock_(), &proven_wait_ends);
  if (!peer) return {.retry_at = proven_wait_ends};
  auto ready = request->GetReadyRequests(clock_());
  if (ready->empty()) return {};
  if (RequestPieces(request->segment, *peer, std::move(ready))) return {.sent = true};
  peers_.SkipOnce(*peer);
  return {.skipped = true};
}

bool Scheduler::RequestPieces(uint32_t segment, const std::string& peer_id, std::shared_ptr<PieceRequestList> ready) {
  if (!ready) return false;
  for (const JobKey& key : peers_.InFlight(peer_id)) {
    if (key.segment != segment) continue;
    for (auto it = ready->begin(); it != ready->end(); ++it) {
      if ((*it)->piece == key.piece) {
        ready->erase(it);
        break;
      }
    }
  }
  if (ready->empty()) return false;
  const uint32_t free = peers_.GetFreeCapacity(peer_id);
  if (ready->size() > free) ready->resize(free);
  auto job = std::make_shared<JobMPREQ>(peer_id, segment, ready);
  Add(job);
  const int64_t now = clock_();
  for (const auto& request : *job->requests) peers_.RecordRequest(peer_id, request->key(), now);
  return true;
}

}  // namespace vesk
