/*
 * Routes what arrives on the channel's queue by its sender, and turns peer handshakes into stored
 * session keys. OnPeerConnected starts the requester's side: StartHandshake posts an HSREQ through
 * the router to this same channel, where OnMessage hands it to the manager for sending. On the
 * acceptor's side OnHandshakeRequest makes the key, stores it and posts it back wrapped; the
 * requester's OnHandshakeResponse opens and stores it. The lists, keys and counters that tests
 * read are guarded by lock_, which is released before a message is posted or a virtual hook runs.
 */
#include "fake_channel.h"

#include <utility>

#include "core/logger.h"
#include "core/message_router.h"
#include "peer/handshake_key.h"
#include "peer/peer_message.h"

namespace vesk::test {

// The manager is given pointers to config_ and record_, so the record is filled in first and both
// must live as long as the manager does.
FakeChannel::FakeChannel(Options options) : MessageHandler(1), options_(std::move(options)) {
  record_.service_type = 1;
  record_.service_id = options_.service_id;
  record_.channel_id = options_.channel_id;
  manager_ = std::make_unique<PeerManager>(this, &config_, &record_, options_.identity);
}

// Stop runs while this class's members still exist. A subclass's part is already gone by now, so
// virtual calls made from here on reach the versions in this class.
FakeChannel::~FakeChannel() { Stop(); }

// The key pair is ready before the name is registered, because messages can arrive from then on.
// An empty key store falls back to a generated key. running_ is set before Initialize so that a
// slot called during start-up already finds the manager.
bool FakeChannel::Start() {
  key_pair_ = options_.key_store != nullptr ? options_.key_store->TakeKey() : nullptr;
  if (!key_pair_) key_pair_ = GenerateRsaKey();
  if (!key_pair_) return false;
  const std::string pem = PublicKeyPem(key_pair_.get());
  public_key_pem_.assign(pem.begin(), pem.end());
  if (!MessageRouter::GetInstance()->Register(this, record_.channel_id)) return false;
  registered_ = true;
  running_.store(manager_.get());
  manager_->Initialize();
  return true;
}

// Clearing running_ first makes OnPeerRemoved skip its lookup while the manager is ending.
// registered_ keeps a second call, such as the destructor's after an explicit Stop, from
// unregistering a name that another handler may have taken since.
void FakeChannel::Stop() {
  running_.store(nullptr);
  if (registered_) {
    MessageRouter::GetInstance()->Unregister(record_.channel_id);
    registered_ = false;
  }
  // Our lane calls into the manager: end it first, then the manager.
  StopQueue();
  manager_.reset();
}

void FakeChannel::OnMessage(Message message) {
  if (!manager_) return;
  if (message.from == "Tracker") {
    manager_->ProcessTrackerMessage(std::move(message));
    return;
  }
  if (message.from == "Scheduler") {
    manager_->SendMessageToPeer(std::move(message));
    return;
  }
  // Dropped here so that PeerMessages holds no server traffic; a sender matching none of the names
  // above counts as a peer.
  if (message.from == "Config Server" || message.from == "FennLive Server" || message.from == "Yarro Server" ||
      message.from == "Vasp") {
    return;
  }
  {
    std::lock_guard guard(lock_);
    peer_messages_.push_back(message);
  }
  switch (static_cast<PeerMessageType>(message.id)) {
    case PeerMessageType::HSREQ:
      OnHandshakeRequest(message);
      break;
    case PeerMessageType::HSRES:
      OnHandshakeResponse(message);
      break;
    default:
      break;
  }
}

void FakeChannel::OnHandshakeRequest(const Message& message) {
  auto request = DecodeHandshakeRequest(message);
  if (!request) {
    // Without decoded arguments there is no client id, so the refusal goes to the router's sender
    // name.
    Refuse(message.from, "request without its arguments");
    return;
  }
  VLOG_INFO << "[" << channel_id() << "] HSREQ from " << request->client_id << " start index "
            << request->start_index;
  const std::string key = MakeSessionKey();
  // A key that could not be made and a public key that does not work both end as nullopt, and so
  // in the same refusal.
  auto wrapped = key.empty() ? std::nullopt : EncryptSessionKey(request->public_key, key);
  if (!wrapped) {
    Refuse(request->client_id, "public key not usable");
    return;
  }
  {
    std::lock_guard guard(lock_);
    // Stored before the answer is posted, so the key is in place by the time the peer can use it.
    // A repeated HSREQ from the same client overwrites it.
    session_keys_[request->client_id] = key;
  }
  AnswerHandshake(request->client_id, request->start_index, std::move(*wrapped));
}

void FakeChannel::OnHandshakeResponse(const Message& message) {
  auto response = DecodeHandshakeResponse(message);
  if (!response) {
    Refuse(message.from, "response without its arguments");
    return;
  }
  VLOG_INFO << "[" << channel_id() << "] HSRES from " << response->client_id << " start index "
            << response->start_index;
  auto key = DecryptSessionKey(key_pair_.get(), response->encrypted_session_key);
  if (!key) {
    Refuse(response->client_id, "session key does not open to 32 hex characters");
    return;
  }
  {
    std::lock_guard guard(lock_);
    session_keys_[response->client_id] = std::move(*key);
  }
  // The empty key tells AnswerHandshake that this is the requester's side; an override still gets
  // the call with the peer's start index.
  AnswerHandshake(response->client_id, response->start_index, {});
}

void FakeChannel::Refuse(const std::string& peer_id, const std::string& why) {
  {
    std::lock_guard guard(lock_);
    problems_.push_back(peer_id + ": " + why);
  }
  PostAsScheduler(BuildRefusal(static_cast<uint32_t>(PeerErrorCode::InvalidMessage)), peer_id);
}

void FakeChannel::StartHandshake(const std::string& peer_id, uint16_t listening_port, const Bytes& public_key) {
  HandshakeRequest request;
  request.version = request.version_copy = options_.identity.library_version;
  request.channel_id = channel_id();
  request.public_key = public_key;
  request.client_id = options_.identity.client_id;
  request.start_index = options_.start_index;
  request.listening_port = listening_port;
  PostAsScheduler(BuildHandshakeRequest(request), peer_id);
}

// The peer's start index goes unused here and is passed for overrides. When no response can be
// built, nothing is sent and no problem is recorded.
void FakeChannel::AnswerHandshake(const std::string& peer_id, uint32_t, Bytes encrypted_key) {
  if (encrypted_key.empty()) return;  // the requester's job only announces segments
  HandshakeResponse response;
  response.version = response.version_copy = options_.identity.library_version;
  response.channel_id = channel_id();
  response.encrypted_session_key = std::move(encrypted_key);
  response.client_id = options_.identity.client_id;
  response.start_index = options_.start_index;
  if (auto message = BuildHandshakeResponse(response)) PostAsScheduler(std::move(*message), peer_id);
}

void FakeChannel::PostAsScheduler(Message message, const std::string& peer_id) {
  // OnMessage picks the sending branch by this exact text; under another name the message would
  // come back as one from a peer.
  message.from = "Scheduler";
  message.to = channel_id();
  AppendTargetPeer(message, peer_id);
  MessageRouter::GetInstance()->Post(std::move(message));
}

void FakeChannel::OnPeerConnected(std::string_view peer_id, uint16_t listening_port) {
  {
    std::lock_guard guard(lock_);
    connected_.emplace_back(peer_id);
  }
  // Called without lock_, so an override may use accessors such as ConnectedPeers, which take the
  // same non-recursive mutex.
  StartHandshake(std::string(peer_id), listening_port, public_key_pem_);
}

void FakeChannel::OnPeerRemoved(std::string_view peer_id) {
  // A slot may look the peer up: the manager calls it outside its maps lock, or this
  // would never return.
  if (PeerManager* manager = running_.load()) (void)manager->FindPeer(peer_id);
  std::lock_guard guard(lock_);
  removed_.emplace_back(peer_id);
  // From here on SessionKey answers nullopt for this peer until a new handshake succeeds.
  session_keys_.erase(std::string(peer_id));
}

void FakeChannel::OnPeerStatusReport(nlohmann::json peers, nlohmann::json candidates, nlohmann::json unchoked) {
  std::lock_guard guard(lock_);
  ++reports_;
  last_report_ = {{"peers", std::move(peers)}, {"candidates", std::move(candidates)}, {"unchoked", std::move(unchoked)}};
}

std::optional<std::string> FakeChannel::SessionKey(const std::string& peer_id) const {
  std::lock_guard guard(lock_);
  auto found = session_keys_.find(peer_id);
  if (found == session_keys_.end()) return std::nullopt;
  return found->second;
}

std::vector<Message> FakeChannel::PeerMessages() const {
  std::lock_guard guard(lock_);
  return peer_messages_;
}

std::vector<std::string> FakeChannel::RemovedPeers() const {
  std::lock_guard guard(lock_);
  return removed_;
}

std::vector<std::string> FakeChannel::ConnectedPeers() const {
  std::lock_guard guard(lock_);
  return connected_;
}

std::size_t FakeChannel::StatusReports() const {
  std::lock_guard guard(lock_);
  return reports_;
}

nlohmann::json FakeChannel::LastStatusReport() const {
  std::lock_guard guard(lock_);
  return last_report_;
}

std::vector<std::string> FakeChannel::Problems() const {
  std::lock_guard guard(lock_);
  return problems_;
}

}  // namespace vesk::test
