// vesk::Peer: one TCP connection between this engine and one remote engine for one
// channel. It owns the socket, runs the state machine of peer_state.h, sends framed
// packets from a bounded queue on its own worker, and while connected runs a receive
// loop that hands every checked packet, with a pointer to the peer, to the peer
// manager's receive queue. The peer manager creates peers, feeds them events and
// messages, and hears from them through vesk::PeerObserver.
//
// Peers are always held by shared pointers (Create). Events may come from any thread.
// The last reference may be dropped anywhere, also on the peer's own send worker or
// receive thread (inside an observer call or when a packet is dropped): the teardown
// then moves to a thread of its own, so that no worker ever waits for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/tasker.h"
#include "msg/message.h"
#include "peer/bandwidth_meter.h"
#include "peer/log_allowance.h"
#include "peer/packet.h"
#include "peer/peer_state.h"
#include "peer/serving_budget.h"
#include "peer/socket_wex_client.h"
#include "server/live_setting.h"

namespace vesk {

// The "peer" object of the channel's "peer_manager" settings, read at each use. Defaults
// are the live channel's.
struct PeerConfig {
  LiveU32 connect_retry_interval{100};  // ms
  LiveU32 connect_retry_max_count{5};   // attempts in all; 0 counts as 1
  LiveU32 send_retry_interval{100};     // ms
  LiveU32 send_retry_max_count{5};      // attempts in all; 0 counts as 1
};

// Implemented by the peer manager.
class PeerObserver {
 public:
  virtual ~PeerObserver() = default;
  // The connection with `peer_id` is gone (an established connection broke, a send
  // failed for good, or we sent CLOSE). Called outside the peer's state lock, from the
  // peer's send worker or receive thread.
  virtual void OnPeerClosed(std::string_view peer_id) = 0;
};

namespace event {
struct Connect {
  std::string address;  // dotted IPv4
  uint16_t port = 0;
};
struct Accept {
  SocketWexClient client;  // connected, from PeerListener::Accept
  // The packet that was read before the peer took the connection over (its handshake
  // request); handed to the receive queue ahead of everything received after it.
  std::optional<Packet> first;
};
struct HandshakeDone {};
struct Shutdown {};
struct Close {};
struct Unchoke {
  uint32_t code = 0;
};
}  // namespace event

using PeerEvent = std::variant<event::Connect, event::Accept, event::HandshakeDone, event::Shutdown, event::Close,
                               event::Unchoke>;

// The peer manager's single-lane receive queue.
using PeerReceiveQueue = Tasker<OwnedPacket, true>;

// What one peer may hold in its send queue before new packets are refused, and the
// piece responses we take on for it at once (counted at the piece size).
struct PeerSendLimits {
  std::size_t max_packets = 4096;
  std::size_t max_bytes = 32u << 20;  // payload + header bytes
  std::size_t serving_bytes = 8u << 20;
};

// Counts the peers of one owner that are not torn down yet. A peer leaves the count only
// at the very end of its teardown, after its send worker and receive thread ended: an
// owner that waits for none lets go of what those threads use (its receive queue, itself
// as observer) safely. The count is shared, so a peer may outlive its owner's wait.
class PeerTally {
 public:
  // True once no counted peer is left, false when the time ran out first.
  bool WaitForNone(std::chrono::milliseconds timeout);
  std::size_t live() const;

 private:
  friend class Peer;
  void Enter();
  void Leave();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t live_ = 0;  // guarded by lock_
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // A peer in state::Disconnected with its send worker running, or null when the
  // system has no thread (or memory) to give for it. `observer` and `receive_queue` may
  // be null (nothing is reported, received packets are dropped); `config` must outlive
  // the peer; `channel_id` is copied. The lines about the peer's state changes count
  // against `lines` (shared with its manager, under LogKey) when it is given.
  static std::shared_ptr<Peer> Create(PeerObserver* observer, const PeerConfig* config,
                                      PeerReceiveQueue* receive_queue, std::string_view channel_id,
                                      PeerSendLimits limits = {}, std::shared_ptr<PeerTally> tally = nullptr,
                                      std::shared_ptr<LogAllowance> lines = nullptr);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Applies one event under the state lock, runs its socket action, stores and logs the
  // new state. Answers the new state when it changed. Connect runs all its attempts
  // (with their sleeps) inside: apply it before the peer is visible to other threads.
  // A connection whose receive thread cannot start is closed at once (state::Closed).
  std::optional<PeerState> OnEvent(PeerEvent event);

  // Frames the message (its id is the type) and queues it. False when it was dropped:
  // the queue stopped, or it is full (see PeerSendLimits).
  bool Push(const Message& message);
  bool PushPacket(Packet packet);

  // One send with retries (run by the send worker; public for the manager's tests).
  SocketError Send(Packet packet);
  // What the worker does with one queued packet: send, then act on the result.
  void SendProcess(Packet packet);

  void PrintStateTransition(const PeerState& from, const PeerState& to) const;

  // Read access.
  PeerState state() const;
  std::string_view state_name() const { return PeerStateName(state()); }
  uint32_t connect_failures() const { return connect_failures_.load(); }
  uint32_t send_failures() const { return send_failures_.load(); }
  uint32_t receive_failures() const { return receive_failures_.load(); }
  std::string peer_id() const;
  void set_peer_id(std::string id);
  uint16_t listening_port() const { return listening_port_.load(); }
  void set_listening_port(uint16_t port) { listening_port_.store(port); }
  // Whether this engine dialled the peer: only then is its address known to be its own
  // (an accepting side has only the port the peer claims).
  bool dialled() const { return dialled_.load(); }
  void set_dialled() { dialled_.store(true); }
  // "address:port" of the remote end ("" and 0 before connect or accept).
  std::string AddressText() const;
  std::string_view channel_id() const { return channel_id_; }
  // How the peer is named in log lines: its id, or its address while the id is empty.
  std::string LogName() const;
  // Whom the lines about the peer are bounded for: its id, or while it has none the
  // remote address without its port (a source that connects again and again is one).
  std::string LogKey() const;
  std::size_t queued_packets() const;

  // Takes one piece response on for this peer within its serving budget; false when the
  // pieces on their way already fill it. The piece is released when its PRES leaves
  // the send queue or is refused; a caller that takes one and sends nothing releases it.
  bool TakeServingPiece(uint32_t piece_bytes) { return serving_.TryTake(piece_bytes, limits_.serving_bytes); }
  void ReleaseServingPiece() { serving_.Release(); }
  uint32_t serving_pieces() const { return serving_.pieces(); }

  const BandwidthMeter& meter() const { return meter_; }
  BandwidthMeter& meter() { return meter_; }
  uint64_t UploadedBytes(uint64_t window_us = BandwidthMeter::kMaxWindowUs) const {
    return meter_.UploadedBytes(window_us);
  }
  uint64_t DownloadedBytes(uint64_t window_us = BandwidthMeter::kMaxWindowUs) const {
    return meter_.DownloadedBytes(window_us);
  }
  double UploadSpeed(uint64_t window_us = BandwidthMeter::kMaxWindowUs) const { return meter_.UploadSpeed(window_us); }
  double DownloadSpeed(uint64_t window_us = BandwidthMeter::kMaxWindowUs) const {
    return meter_.DownloadSpeed(window_us);
  }

  // Tests shorten the socket's receive wait; call before connect or accept.
  void set_receive_timeout_ms(int ms);

 private:
  Peer(PeerObserver* observer, const PeerConfig* config, PeerReceiveQueue* receive_queue, std::string_view channel_id,
       PeerSendLimits limits, std::shared_ptr<PeerTally> tally, std::shared_ptr<LogAllowance> lines);

  std::optional<PeerState> ApplyLocked(PeerEvent& event, PeerState& old_state);
  PeerState RunConnect(const event::Connect& connect);
  bool StartReceiving();
  void ReceiveTask();
  void SendWorker();
  void DropQueued();
  void NotifyClosed();
  bool OnOwnThread() const;
  std::string Prefix() const;

  // First, so destroyed last: the peer leaves its tally once everything below is gone.
  struct TallyMark {
    explicit TallyMark(std::shared_ptr<PeerTally> t);
    ~TallyMark();
    TallyMark(const TallyMark&) = delete;
    TallyMark& operator=(const TallyMark&) = delete;
    std::shared_ptr<PeerTally> tally;
  };
  const TallyMark tally_mark_;

  // The log-prefix and peer-name texts.
  const std::string channel_id_;
  PeerObserver* const observer_;
  const PeerConfig* const config_;
  PeerReceiveQueue* const receive_queue_;
  const PeerSendLimits limits_;
  const std::shared_ptr<LogAllowance> lines_;

  mutable std::shared_mutex state_lock_;
  PeerState state_;  // guarded by state_lock_

  mutable std::mutex id_lock_;
  std::string peer_id_;  // guarded by id_lock_
  std::atomic<uint16_t> listening_port_{0};
  std::atomic<bool> dialled_{false};

  SocketWexClient socket_;
  std::optional<Packet> first_packet_;  // set before the receive thread starts, taken by it
  int receive_timeout_ms_ = SocketWexClient::kReceiveTimeoutMs;

  // Send queue.
  mutable std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  std::deque<Packet> queue_;     // guarded by queue_lock_
  std::size_t queued_bytes_ = 0;  // guarded by queue_lock_
  bool queue_stopped_ = false;    // guarded by queue_lock_
  bool overflow_logged_ = false;  // guarded by queue_lock_

  BandwidthMeter meter_;
  ServingBudget serving_;
  std::atomic<uint32_t> connect_failures_{0};
  std::atomic<uint32_t> send_failures_{0};
  std::atomic<uint32_t> receive_failures_{0};
  // Set when teardown begins: observer calls stop, the queue drains without waiting.
  std::atomic<bool> destroying_{false};

  std::thread receive_thread_;  // started once, by connect or accept, under state_lock_
  std::thread send_thread_;     // last: starts once everything above exists
};

}  // namespace vesk
