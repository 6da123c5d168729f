/*
 * Works out when wanted pieces are due for asking. Readiness is not stored above the piece: the
 * holder asks its segment requests, these ask their piece requests, and the earliest time wins.
 * Issuing a piece moves its time forward, and its arrival takes it out of the segment request.
 * Queries take the shared lock and changes the exclusive one, going from holder down to piece.
 */
#include "scheduler/segment_request.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "wex/steady_clock.h"

namespace vesk {

namespace {
constexpr uint16_t kKindPREQ = static_cast<uint16_t>(PeerMessageType::PREQ);
constexpr uint16_t kKindSREQ = static_cast<uint16_t>(PeerMessageType::SREQ);
constexpr uint16_t kKindSREQS = static_cast<uint16_t>(PeerMessageType::SREQS);
}  // namespace

JobPREQ::JobPREQ(uint32_t segment_in, uint32_t piece_in, uint32_t timeout_ms, uint32_t timeout_limit)
    : JobBase(kKindPREQ, PieceRequestKey(segment_in, piece_in)),
      segment(segment_in),
      piece(piece_in),
      timeout_ms_(timeout_ms),
      timeout_limit_(timeout_limit) {}

// Derived from state and the last stamp at each call, so no timer has to be armed or cancelled.
int64_t JobPREQ::ReadyAt() const {
  std::shared_lock guard(lock_);
  switch (state_) {
    case JobState::Waiting:
      return kReadyNow;
    case JobState::Done:
      return kNeverReady;
    default:  // strictly more than the time-out
      // With a 300 ms time-out, an issue stamped 0 is ready at 300,000,001 ns. Widening before the
      // multiplication keeps long time-outs from overflowing 32 bits.
      return last_timed_issue_ns_ + int64_t{timeout_ms_} * wex::kNsPerMs + 1;
  }
}

void JobPREQ::MarkIssued(int64_t now_ns) {
  std::unique_lock guard(lock_);
  // With a limit of 10, the eleventh issue leaves the tenth's stamp in place, so the ready time
  // stops moving, while attempts_ goes on counting.
  if (timed_issues_ < timeout_limit_) {
    ++timed_issues_;
    last_timed_issue_ns_ = now_ns;
  }
  ++attempts_;
  state_ = JobState::Issued;
}

uint32_t JobPREQ::attempts() const {
  std::shared_lock guard(lock_);
  return attempts_;
}

uint32_t JobPREQ::timed_issues() const {
  std::shared_lock guard(lock_);
  return timed_issues_;
}

int64_t JobPREQ::last_timed_issue_ns() const {
  std::shared_lock guard(lock_);
  return last_timed_issue_ns_;
}

JobSREQ::JobSREQ(uint32_t segment_in, uint32_t count, uint32_t timeout_ms, uint32_t timeout_limit)
    : JobBase(kKindSREQ, JobKey{kKindSREQ, segment_in, 0, 0}), segment(segment_in), piece_count(count) {
  // Ascending order matters: GetReadyRequests walks this list backwards to build its own order. A
  // count of zero leaves the list empty, which reads as never ready.
  for (uint32_t piece = 0; piece < count; ++piece)
    requests_.push_back(std::make_shared<JobPREQ>(segment_in, piece, timeout_ms, timeout_limit));
}

int64_t JobSREQ::ReadyAt() const {
  int64_t earliest = kNeverReady;
  std::shared_lock guard(lock_);
  for (const auto& request : requests_) {
    earliest = std::min(earliest, request->ReadyAt());
    // One waiting piece settles the answer, so the rest need not be locked and read.
    if (earliest == kReadyNow) break;
  }
  return earliest;
}

int64_t JobSREQ::NextReadyAfter(int64_t now_ns) const {
  int64_t earliest = kNeverReady;
  std::shared_lock guard(lock_);
  for (const auto& request : requests_) earliest = std::min(earliest, request->NextReadyAfter(now_ns));
  return earliest;
}

void JobSREQ::CompletePiece(uint32_t piece) {
  std::unique_lock guard(lock_);
  // The piece is marked Done before it is erased because lists handed out earlier may still share
  // it; their holders then see it as never ready. A repeated or unknown piece number matches
  // nothing and changes no piece.
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->piece == piece) {
      (*it)->SetState(JobState::Done);
      requests_.erase(it);
      break;
    }
  }
  if (requests_.empty()) state_ = JobState::Done;
}

std::shared_ptr<PieceRequestList> JobSREQ::GetReadyRequests(int64_t now_ns) const {
  auto ready = std::make_shared<PieceRequestList>();
  std::shared_lock guard(lock_);
  // Walking backwards with two insertion ends gives both orders in one pass. With pieces 0 to 4
  // ready and 1 and 3 already issued, the result is 0, 2, 4, 3, 1.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (!(*it)->IsReady(now_ns)) continue;
    if ((*it)->attempts() == 0)
      ready->push_front(*it);
    else
      ready->push_back(*it);
  }
  return ready;
}

size_t JobSREQ::PendingCount() const {
  std::shared_lock guard(lock_);
  return requests_.size();
}

JobSREQS::JobSREQS() : JobBase(kKindSREQS, JobKey{kKindSREQS, 0, 0, 0}) {}

int64_t JobSREQS::ReadyAt() const {
  int64_t earliest = kNeverReady;
  std::shared_lock guard(lock_);
  for (const auto& [segment, request] : requests_) {
    earliest = std::min(earliest, request->ReadyAt());
    if (earliest == kReadyNow) break;
  }
  return earliest;
}

int64_t JobSREQS::NextReadyAfter(int64_t now_ns) const {
  int64_t earliest = kNeverReady;
  std::shared_lock guard(lock_);
  for (const auto& [segment, request] : requests_) earliest = std::min(earliest, request->NextReadyAfter(now_ns));
  return earliest;
}

void JobSREQS::Put(std::shared_ptr<JobSREQ> request) {
  std::unique_lock guard(lock_);
  const uint32_t segment = request->segment;
  requests_[segment] = std::move(request);
}

std::shared_ptr<JobSREQ> JobSREQS::Find(uint32_t segment) const {
  std::shared_lock guard(lock_);
  auto it = requests_.find(segment);
  return it == requests_.end() ? nullptr : it->second;
}

void JobSREQS::Remove(uint32_t segment) {
  std::unique_lock guard(lock_);
  requests_.erase(segment);
}

void JobSREQS::RemoveBefore(uint32_t index) {
  std::unique_lock guard(lock_);
  // The index itself stays: with segments 4, 5 and 7 and index 6, requests 4 and 5 go and 7
  // remains.
  requests_.erase(requests_.begin(), requests_.lower_bound(index));
}

// Returns shared pointers, so a request removed from the holder after the lock is released stays
// alive for the caller.
std::vector<std::shared_ptr<JobSREQ>> JobSREQS::ReadyRequests(int64_t now_ns) const {
  std::vector<std::shared_ptr<JobSREQ>> ready;
  std::shared_lock guard(lock_);
  for (const auto& [segment, request] : requests_)
    if (request->IsReady(now_ns)) ready.push_back(request);
  return ready;
}

std::vector<uint32_t> JobSREQS::Segments() const {
  std::vector<uint32_t> segments;
  std::shared_lock guard(lock_);
  for (const auto& [segment, request] : requests_) segments.push_back(segment);
  return segments;
}

}  // namespace vesk
