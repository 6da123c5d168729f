/*
 * Builds the jobs that the generators turn into messages, each with a key of kind, segment, piece
 * and a running number. Jobs own their data or share it by pointer, so they can wait after their
 * creator has moved on. The state is guarded by a lock, and ReadyAt tells when a delayed job may
 * run.
 */
#include "scheduler/job.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "wex/steady_clock.h"

namespace vesk {

namespace {
constexpr uint16_t Kind(PeerMessageType type) { return static_cast<uint16_t>(type); }
}  // namespace

uint64_t NextJobSequence(uint16_t kind) {
  // One counter per kind, shared by every channel of the process.
  static std::atomic<uint64_t> counters[kPeerMessageTypeCount];
  // The modulo keeps any kind inside the array. Relaxed order is enough, because only the
  // uniqueness of each number matters, not its order against other memory.
  return counters[kind % kPeerMessageTypeCount].fetch_add(1, std::memory_order_relaxed);
}

void JobBase::SetState(JobState state) {
  std::unique_lock guard(lock_);
  state_ = state;
}

// Gives the ready time only while it lies ahead: ready at 500, a call at 400 returns 500, and a
// call at 500 or later returns kNeverReady, as there is nothing left to wait for.
int64_t JobBase::NextReadyAfter(int64_t now_ns) const {
  const int64_t at = ReadyAt();
  return at > now_ns ? at : kNeverReady;
}

JobState JobBase::state() const {
  std::shared_lock guard(lock_);
  return state_;
}

// Segment and piece are 0 in the key, so the sequence number is what tells two handshake requests
// apart. The public key is shared, not copied, and key_length is kept as given; HsreqGenerator
// limits it to the buffer.
JobHSREQ::JobHSREQ(std::string peer_id, uint16_t port_in, std::shared_ptr<const Bytes> key, uint32_t length)
    : PeerJob(Kind(PeerMessageType::HSREQ), JobKey{Kind(PeerMessageType::HSREQ), 0, 0, NextJobSequence(0)},
              std::move(peer_id)),
      port(port_in),
      public_key(std::move(key)),
      key_length(length) {}

JobHSRES::JobHSRES(std::string peer_id, uint32_t peer_start, Bytes key, uint32_t length, uint32_t local_start)
    : PeerJob(Kind(PeerMessageType::HSRES), JobKey{Kind(PeerMessageType::HSRES), 0, 0, NextJobSequence(1)},
              std::move(peer_id)),
      send(!key.empty()),
      local_start_index(local_start),
      peer_start_index(peer_start),
      session_key(std::move(key)) {
  // The length names the part of the buffer that is the key; never more than it holds.
  if (length < session_key.size()) session_key.resize(length);
  // Set again after the cut, since a length of 0 empties a key that was not empty before. With 32
  // bytes held, a length of 16 keeps 16 and a length of 64 keeps all 32.
  send = !session_key.empty();
}

JobHSREF::JobHSREF(std::string peer_id, uint32_t code_in)
    : PeerJob(Kind(PeerMessageType::HSREF), JobKey{Kind(PeerMessageType::HSREF), 0, 0, NextJobSequence(2)},
              std::move(peer_id)),
      code(code_in) {}

JobPHAVE::JobPHAVE(std::string peer_id, uint32_t segment_in, int64_t creation, uint32_t lifetime_in)
    : PeerJob(Kind(PeerMessageType::PHAVE),
              JobKey{Kind(PeerMessageType::PHAVE), segment_in, 0, NextJobSequence(3)}, std::move(peer_id)),
      lifetime(lifetime_in),
      segment(segment_in),
      creation_time(creation) {}

JobHAVE::JobHAVE(std::string peer_id, uint32_t segment_in, uint32_t delay, int64_t created)
    : PeerJob(Kind(PeerMessageType::HAVE), JobKey{Kind(PeerMessageType::HAVE), segment_in, 0, NextJobSequence(4)},
              std::move(peer_id)),
      segment(segment_in),
      delay_ms(delay),
      created_ns(created) {}

// Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, which does not fit in 32
// bits.
int64_t JobHAVE::ReadyAt() const { return created_ns + int64_t{delay_ms} * wex::kNsPerMs; }

// Takes the piece bytes over; PresGenerator moves them out again, so the job holds them for one
// run only.
JobPRES::JobPRES(std::string peer_id, uint32_t segment_in, uint32_t piece_in, Bytes bytes)
    : PeerJob(Kind(PeerMessageType::PRES),
              JobKey{Kind(PeerMessageType::PRES), segment_in, piece_in, NextJobSequence(6)}, std::move(peer_id)),
      segment(segment_in),
      piece(piece_in),
      piece_bytes(std::move(bytes)) {}

// A null list becomes an empty deque, for which MpreqGenerator sends nothing. A given list stays
// shared with the caller, so the requests marked issued are the caller's own.
JobMPREQ::JobMPREQ(std::string peer_id, uint32_t segment_in, std::shared_ptr<PieceRequestDeque> list)
    : PeerJob(Kind(PeerMessageType::MPREQ),
              JobKey{Kind(PeerMessageType::MPREQ), segment_in, 0, NextJobSequence(8)}, std::move(peer_id)),
      segment(segment_in),
      requests(list ? std::move(list) : std::make_shared<PieceRequestDeque>()) {}

}  // namespace vesk
