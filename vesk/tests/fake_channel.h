// A small stand-in for a VESK channel, for the peer layer's tests and helper programs:
// it keeps exactly what the peer manager needs of a channel. It owns the identity record,
// the live "peer_manager" settings and the PeerManager; registers under its channel id
// and routes by sender ("Tracker" to ProcessTrackerMessage, "Scheduler" to
// SendMessageToPeer, any other sender is a peer); makes and reads the session keys of
// accepted HSREQ/HSRES with its own RSA key pair; and records what it sees.
//
// Until a scheduler drives the handshake, the channel sends HSREQ and HSRES itself the way
// the scheduler's generators do: a router message from "Scheduler" to the channel id with
// the target peer id as last argument. Subclasses replace StartHandshake/AnswerHandshake
// to hand these jobs to a real scheduler instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/message_handler.h"
#include "key_store/key_store.h"
#include "msg/message.h"
#include "peer/peer_manager.h"
#include "peer/peer_manager_config.h"
#include "peer/peer_manager_observer.h"

namespace vesk::test {

class FakeChannel : public MessageHandler, public PeerManagerObserver {
 public:
  struct Options {
    std::string channel_id = "fake_channel";
    uint8_t service_id = 1;
    EngineIdentity identity;
    uint32_t start_index = 0;
    KeyStore* key_store = nullptr;  // null: the key pair is generated here
  };

  explicit FakeChannel(Options options);
  ~FakeChannel() override;

  // Registers under the channel id, makes the key pair and starts the peer manager.
  // False when the name is taken or no key pair could be made.
  bool Start();
  // Ends the manager (which says CLOSE to its peers) and unregisters; idempotent.
  void Stop();

  PeerManager& manager() { return *manager_; }
  PeerManagerConfig& config() { return config_; }
  const ChannelRecord& record() const { return record_; }
  const std::string& channel_id() const { return record_.channel_id; }

  // What the channel saw.
  std::optional<std::string> SessionKey(const std::string& peer_id) const;
  std::vector<Message> PeerMessages() const;  // every message from a peer, HSREQ/HSRES included
  std::vector<std::string> RemovedPeers() const;
  std::vector<std::string> ConnectedPeers() const;  // peer-connected calls, in order
  std::size_t StatusReports() const;
  nlohmann::json LastStatusReport() const;  // {"peers", "candidates", "unchoked"}
  std::vector<std::string> Problems() const;  // handshakes the channel refused, and why

  // MessageHandler.
  void OnMessage(Message message) override;
  // PeerManagerObserver.
  void OnPeerConnected(std::string_view peer_id, uint16_t listening_port) override;
  void OnPeerRemoved(std::string_view peer_id) override;
  void OnPeerStatusReport(nlohmann::json peers, nlohmann::json candidates, nlohmann::json unchoked) override;

 protected:
  // The requester's side: the HSREQ job (peer, our listening port, our public key PEM).
  virtual void StartHandshake(const std::string& peer_id, uint16_t listening_port, const Bytes& public_key);
  // The acceptor's side: the HSRES job with the wrapped key (empty on the requester's
  // side, where nothing is sent).
  virtual void AnswerHandshake(const std::string& peer_id, uint32_t peer_start_index, Bytes encrypted_key);
  // Posts a message as the scheduler would: from "Scheduler" to this channel, target last.
  void PostAsScheduler(Message message, const std::string& peer_id);

  uint32_t start_index() const { return options_.start_index; }
  const Options& options() const { return options_; }

 private:
  void OnHandshakeRequest(const Message& message);
  void OnHandshakeResponse(const Message& message);
  void Refuse(const std::string& peer_id, const std::string& why);

  const Options options_;
  ChannelRecord record_;
  PeerManagerConfig config_;
  RsaKey key_pair_;
  Bytes public_key_pem_;
  bool registered_ = false;
  // The manager while it runs, for the slots' lookups (as a real channel's slots look
  // peers up in its manager).
  std::atomic<PeerManager*> running_{nullptr};

  mutable std::mutex lock_;
  std::map<std::string, std::string> session_keys_;
  std::vector<Message> peer_messages_;
  std::vector<std::string> removed_;
  std::vector<std::string> connected_;
  std::vector<std::string> problems_;
  std::size_t reports_ = 0;
  nlohmann::json last_report_;

  // Last: built once everything it may call exists, destroyed first.
  std::unique_ptr<PeerManager> manager_;
};

}  // namespace vesk::test
