// Piece and segment requests: what the channel still wants from peers. A segment request
// holds one piece request per missing piece; all segment requests hang in the store's
// standing holder, which never leaves the store and always sorts last. A piece request
// is issued, may time out and be issued again, and ends when its piece arrives.
//
// Lock order: holder, then segment request, then piece request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "scheduler/job.h"

namespace vesk {

class JobPREQ : public JobBase {
 public:
  JobPREQ(uint32_t segment, uint32_t piece, uint32_t timeout_ms, uint32_t timeout_limit);

  // Waiting: ready. Done: never. Issued: once more than the time-out has passed since
  // the last timed issue.
  int64_t ReadyAt() const override;
  // Bookkeeping of one issue: the time-out clock restarts only while the timed issues
  // are below the limit; afterwards the request stays overdue until its piece arrives.
  void MarkIssued(int64_t now_ns);

  uint32_t attempts() const;
  uint32_t timed_issues() const;
  int64_t last_timed_issue_ns() const;

  const uint32_t segment;
  const uint32_t piece;

 private:
  uint32_t attempts_ = 0;
  const uint32_t timeout_ms_;
  const uint32_t timeout_limit_;
  uint32_t timed_issues_ = 0;
  int64_t last_timed_issue_ns_ = 0;
};

using PieceRequestList = PieceRequestDeque;

class JobSREQ : public JobBase {
 public:
  JobSREQ(uint32_t segment, uint32_t piece_count, uint32_t timeout_ms, uint32_t timeout_limit);

  // Ready when any of its piece requests is.
  int64_t ReadyAt() const override;
  int64_t NextReadyAfter(int64_t now_ns) const override;
  // Ends the request of that piece; the segment request is Done once none is left.
  void CompletePiece(uint32_t piece);
  // The ready piece requests: never-issued ones first in ascending piece order, then
  // those to re-issue in descending piece order.
  std::shared_ptr<PieceRequestList> GetReadyRequests(int64_t now_ns) const;
  // Pieces still wanted (for tests and status).
  size_t PendingCount() const;

  const uint32_t segment;
  const uint32_t piece_count;

 private:
  PieceRequestList requests_;  // ascending piece order
};

class JobSREQS : public JobBase {
 public:
  JobSREQS();

  // Ready when any segment request is.
  int64_t ReadyAt() const override;
  int64_t NextReadyAfter(int64_t now_ns) const override;
  // Stores the request under its segment, replacing an older one.
  void Put(std::shared_ptr<JobSREQ> request);
  std::shared_ptr<JobSREQ> Find(uint32_t segment) const;
  void Remove(uint32_t segment);
  // Removes the requests of segments below `index`.
  void RemoveBefore(uint32_t index);
  // The ready segment requests in ascending segment order.
  std::vector<std::shared_ptr<JobSREQ>> ReadyRequests(int64_t now_ns) const;
  std::vector<uint32_t> Segments() const;

 private:
  std::map<uint32_t, std::shared_ptr<JobSREQ>> requests_;
};

}  // namespace vesk
