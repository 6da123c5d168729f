// vesk::PeerManager: the peer side of one channel. It listens for other engines and
// registers the port with the tracker, dials candidates from the tracker's lists and from
// peer exchange, keeps the channel's peer connections in its maps, runs the one queue
// through which every packet received from any of them passes (handling the handshake,
// peer exchange, keep-alive and port updates itself and posting the rest to the channel
// with the peer id as sender), sends the scheduler's messages to the named peer, and runs
// the periodic jobs (monitoring with the choking rules, release, keep-alive, status
// print). The channel owns it and the three records it is given, which outlive it.
//
// What a remote engine can make us hold is bounded: its client id must be a plain id that
// names no internal component; candidate lists are capped, a peer-exchange answer adds
// only a few dialable candidates (none on loopback unless it came from this host), and
// an address that failed waits out its back-off; connections that have not
// handshaken wait without a thread of their own (PendingConnections), are capped in
// number, overall and per source address, free their slot once closed and are closed
// after keep_alive_timeout; the peers that hold threads are capped too; lines about
// accepted connections, and about what each peer sends and does, are limited per source
// address or peer and overall.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/periodic_worker.h"
#include "msg/message.h"
#include "peer/candidate_list.h"
#include "peer/log_allowance.h"
#include "peer/packet.h"
#include "peer/peer.h"
#include "peer/peer_listener.h"
#include "peer/peer_manager_config.h"
#include "peer/peer_manager_observer.h"
#include "peer/pending_connections.h"

namespace vesk {

// Connections accepted but not yet named by a handshake, at most.
inline constexpr std::size_t kMaxPendingHandshakes = 64;
// Peers (each with a send and a receive thread) beyond max_connection, at most: those
// whose handshake request is being answered and those on their way out. A handshake
// request past them is not taken up.
inline constexpr std::size_t kMaxUnnamedPeers = 16;
// Peer ids and listening addresses kept as banned, at most (a peer past them is still
// dropped when caught, only not remembered).
inline constexpr std::size_t kMaxBannedPeers = 4096;

class PeerManager : public PeerObserver {
 public:
  // Nothing runs but the receive worker until Initialize. `observer`, `config` and
  // `channel` must outlive the manager.
  PeerManager(PeerManagerObserver* observer, const PeerManagerConfig* config, const ChannelRecord* channel,
              EngineIdentity identity);
  ~PeerManager() override;
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Starts the accept task (unless one runs), asks the tracker for peers and starts the
  // periodic jobs.
  void Initialize();
  // A router message from "Tracker": 0 a peer list, 2 the registration answer.
  void ProcessTrackerMessage(Message message);
  // A router message from "Scheduler": its last argument names the target peer.
  void SendMessageToPeer(Message message);

  // PeerObserver: a connection reports itself gone; the channel hears it as removed.
  void OnPeerClosed(std::string_view peer_id) override;
  // A peer caught lying: its connection closes, its id is refused for the life of this
  // manager (handshakes, dials, messages), and so is its address when this engine had
  // dialled it.
  void BanPeer(std::string_view peer_id);

  // The connection tasks and periodic jobs; the workers call them, tests may too.
  void ConnectPeers();
  void RemovePeers();
  void CloseAllPeers();
  void UnchokeNoResponse();
  void UnchokeLowBandwidth();
  void BroadcastPeerExchangeRequest();
  void BroadcastKeepAlive();
  void BroadcastListeningPortUpdate();
  void RequestPeerList();
  void RunMonitoring();
  void RunRelease();
  void PrintPeerStatus() const;
  void ReportPeerStatus() const;

  // Lookups (maps lock shared).
  std::shared_ptr<Peer> FindPeer(std::string_view peer_id) const;
  std::size_t CountConnectedPeers() const;
  std::size_t CountEstablishedPeers() const;
  bool IsKnownPeer(std::string_view peer_id) const;
  // Refused or banned.
  bool IsRefusedPeer(std::string_view peer_id) const;
  bool IsBannedPeer(std::string_view peer_id) const;
  std::optional<uint32_t> RefusedCode(std::string_view peer_id) const;
  std::size_t PendingHandshakes() const;
  std::size_t RemovedQueueSize() const;
  nlohmann::json Candidates() const;
  uint16_t listening_port() const { return listener_.port(); }
  const std::string& channel_id() const { return channel_->channel_id; }
  const EngineIdentity& identity() const { return identity_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept;  // FNV-1a
  };
  using PeerMap = std::unordered_map<std::string, std::shared_ptr<Peer>, Hash, std::equal_to<>>;
  using RefusedTable = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;

  void ReceiveProcess(OwnedPacket item);
  // The handlers read the packet's payload as ReceiveProcess decoded it (nothing when it
  // did not decode).
  bool ProcessHandshakeRequest(OwnedPacket& item, const std::optional<Message>& message);
  bool ProcessHandShakeResponse(OwnedPacket& item, const std::optional<Message>& message);
  // `make_way` names the established peer whose slot the request takes, when all were taken.
  uint32_t ValidateHandshakeRequest(OwnedPacket& item, const std::optional<Message>& message,
                                    std::optional<std::string>& make_way);
  std::optional<std::string> SlotToFree() const;
  void ProcessRefusal(OwnedPacket& item, const std::optional<Message>& message);
  void ProcessPeerExchangeRequest(OwnedPacket& item);
  void ProcessPeerExchangeResponse(OwnedPacket& item, const std::optional<Message>& message);
  void ProcessKeepAlive(OwnedPacket& item);
  void ProcessListeningPortUpdate(OwnedPacket& item, const std::optional<Message>& message);
  void PassToChannel(const OwnedPacket& item, std::optional<Message> message);

  void UpdatePeerList(Message& message);
  void ProcessRegisterPeer(Message& message);
  void AcceptTask();
  bool OnAccepted(SocketWexClient client);
  // A waiting connection's first packet arrived: only a handshake request gets a peer.
  void OnFirstPacket(SocketWexClient client, Packet first);
  bool RoomForPeer();
  // RemovePeers without its line: dead peers leave the maps for the removed queue.
  void TakeDeadPeers();
  void ConnectTask(std::string id, std::string ip, uint16_t port);
  // Cuts a peer off; the caller holds maps_lock_ exclusively.
  void SetUnchoked(uint32_t code, const std::shared_ptr<Peer>& peer);
  void QueueRemoved(std::shared_ptr<Peer> peer);
  std::shared_ptr<Peer> CreatePeer();
  void SendRefusal(const std::shared_ptr<Peer>& peer, uint32_t code);
  std::string Prefix() const;
  // Whether a line about what a remote end sent or did may be written: bounded per peer
  // (Peer::LogKey, or a peer id) and over all of them, as a peer chooses how often it
  // sends and connects. Writes how many were left out before it.
  bool MayLog(const Peer& peer);
  bool MayLog(const std::string& key);

  PeerManagerObserver* const observer_;
  const ChannelRecord* const channel_;
  const PeerManagerConfig* const config_;
  const EngineIdentity identity_;

  // The peers of this manager until each one's teardown ended (see the destructor).
  std::shared_ptr<PeerTally> peer_tally_ = std::make_shared<PeerTally>();
  // Declared before the maps so that it outlives every peer, which pushes into it until
  // it is gone; the destructor stops its worker (which runs ReceiveProcess) before the
  // maps are released.
  PeerReceiveQueue receive_queue_;

  std::future<void> accept_task_;
  std::mutex accept_task_lock_;
  PeerListener listener_;

  mutable std::shared_mutex maps_lock_;
  PeerMap accepted_by_address_;
  PeerMap peers_by_id_;
  RefusedTable refused_;
  std::unordered_set<std::string, Hash, std::equal_to<>> banned_ids_;
  std::unordered_set<std::string, Hash, std::equal_to<>> banned_addresses_;  // "ip:port" dialled

  mutable std::mutex removed_lock_;
  std::deque<std::shared_ptr<Peer>> removed_;

  mutable std::shared_mutex candidate_lock_;
  nlohmann::json candidates_;
  DialBackoff dial_backoff_;  // guarded by candidate_lock_

  std::atomic<bool> stopping_{false};
  // Lines about accepted connections, per source address (a storm from one) and from all
  // of them (a storm from many).
  LogAllowance accept_lines_{5, 10000, 20};
  // Lines about what peers sent and did, shared with the peers (their state changes),
  // which may outlive the manager by a little.
  const std::shared_ptr<LogAllowance> peer_lines_ = std::make_shared<LogAllowance>(10, 10000, 50);

  // Accepted connections until their first packet; stopped before the maps go.
  PendingConnections pending_{[this](SocketWexClient client, Packet first) {
    OnFirstPacket(std::move(client), std::move(first));
  }};

  // Stopped first in the destructor; only then does what they use go.
  std::unique_ptr<PeriodicWorker> monitoring_worker_;
  std::unique_ptr<PeriodicWorker> release_worker_;
  std::unique_ptr<PeriodicWorker> keep_alive_worker_;
  std::unique_ptr<PeriodicWorker> status_print_worker_;

};

}  // namespace vesk
