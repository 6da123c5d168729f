// The jobs of the scheduler's store: one record per outgoing peer message (or, for piece
// and segment requests, per piece still wanted). The store owns them through shared
// pointers; whoever runs a job holds a further reference. Readiness is a monotonic time,
// so the loop can both test it against `now_ns` and sleep until the next one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>

#include "msg/message.h"
#include "peer/peer_message.h"
#include "scheduler/job_key.h"

namespace vesk {

enum class JobState : uint32_t { Waiting = 0, Issued = 1, Done = 3 };

// Monotonic nanoseconds at which a job turns ready, at the two ends.
inline constexpr int64_t kReadyNow = INT64_MIN;
inline constexpr int64_t kNeverReady = INT64_MAX;

class JobBase {
 public:
  JobBase(uint16_t kind, JobKey key) : key_(key), kind_(kind) {}
  virtual ~JobBase() = default;
  JobBase(const JobBase&) = delete;
  JobBase& operator=(const JobBase&) = delete;

  virtual void SetState(JobState state);
  // When the job turns ready: kReadyNow for the kinds that always are, kNeverReady when
  // the passing of time alone never makes it ready.
  virtual int64_t ReadyAt() const { return kReadyNow; }
  bool IsReady(int64_t now_ns) const { return ReadyAt() <= now_ns; }
  // The first moment after `now_ns` at which the job, or a request it holds, turns ready;
  // kNeverReady when none does by time alone.
  virtual int64_t NextReadyAfter(int64_t now_ns) const;
  JobState state() const;

  const JobKey& key() const { return key_; }
  uint16_t kind() const { return kind_; }

 protected:
  mutable std::shared_mutex lock_;
  JobState state_ = JobState::Waiting;

 private:
  const JobKey key_;
  const uint16_t kind_;
};

// Jobs that become one message for one peer.
class PeerJob : public JobBase {
 public:
  PeerJob(uint16_t kind, JobKey key, std::string peer_id) : JobBase(kind, key), peer_id_(std::move(peer_id)) {}
  const std::string& peer_id() const { return peer_id_; }

 private:
  const std::string peer_id_;
};

class JobHSREQ : public PeerJob {
 public:
  JobHSREQ(std::string peer_id, uint16_t port, std::shared_ptr<const Bytes> public_key, uint32_t key_length);
  uint16_t port;
  std::shared_ptr<const Bytes> public_key;
  uint32_t key_length;  // bytes of public_key that are the key
};

class JobHSRES : public PeerJob {
 public:
  JobHSRES(std::string peer_id, uint32_t peer_start_index, Bytes session_key, uint32_t key_length,
           uint32_t local_start_index);
  bool send;  // a key is present: the acceptor answers; the requester only announces
  uint32_t local_start_index;
  uint32_t peer_start_index;
  Bytes session_key;  // the encrypted session key, key_length bytes
};

class JobHSREF : public PeerJob {
 public:
  JobHSREF(std::string peer_id, uint32_t code);
  uint32_t code;
};

class JobPHAVE : public PeerJob {
 public:
  JobPHAVE(std::string peer_id, uint32_t segment, int64_t creation_time, uint32_t lifetime);
  uint32_t lifetime;
  uint32_t segment;
  int64_t creation_time;
};

class JobHAVE : public PeerJob {
 public:
  JobHAVE(std::string peer_id, uint32_t segment, uint32_t delay_ms, int64_t created_ns);
  // Once `delay_ms` have passed since construction (equal counts).
  int64_t ReadyAt() const override;
  uint32_t segment;
  uint32_t delay_ms;
  int64_t created_ns;
};

class JobPRES : public PeerJob {
 public:
  JobPRES(std::string peer_id, uint32_t segment, uint32_t piece, Bytes piece_bytes);
  uint32_t segment;
  uint32_t piece;
  Bytes piece_bytes;
};

class JobPREQ;
using PieceRequestDeque = std::deque<std::shared_ptr<JobPREQ>>;

class JobMPREQ : public PeerJob {
 public:
  JobMPREQ(std::string peer_id, uint32_t segment, std::shared_ptr<PieceRequestDeque> requests);
  uint32_t segment;
  std::shared_ptr<PieceRequestDeque> requests;  // shared with their segment request
};

}  // namespace vesk
