/*
 * Runs the peers of one channel: it dials candidates, takes in connections, judges handshakes,
 * cuts off poor peers and releases dead ones. Packets reach ReceiveProcess through receive_queue_
 * and are handled here or posted to the channel. A dialled peer enters peers_by_id_ directly; an
 * accepted one goes through pending_ and accepted_by_address_ until its handshake request names
 * it. Removed peers wait in removed_ so that RunRelease can drop them outside the locks.
 * maps_lock_ guards the peer, refusal and ban maps, candidate_lock_ the candidates and the dial
 * back-off. Initialize starts the accept task and the workers; the destructor stops them before it
 * lets the peers go.
 */
#include "peer/peer_manager.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/logger.h"
#include "core/message_router.h"
#include "peer/candidate_list.h"
#include "peer/choking.h"
#include "peer/handshake.h"
#include "peer/peer_exchange.h"
#include "peer/peer_message.h"
#include "peer/peer_port.h"
#include "server/tracker_answer.h"
#include "server/tracker_request.h"

namespace vesk {
namespace {

constexpr auto kStatusPrintInterval = std::chrono::milliseconds(1000);
// How long the destructor waits for the last peers to finish their teardown.
constexpr auto kPeerTeardownWait = std::chrono::seconds(15);

// The cast holds only while PeerStateKind lists its values in the order of the PeerState
// alternatives.
PeerStateKind KindOf(const PeerState& state) { return static_cast<PeerStateKind>(state.index()); }

// Gives 0 for a peer in any state other than Unchoked, so 0 carries no refusal.
uint32_t UnchokeCodeOf(const PeerState& state) {
  const auto* unchoked = std::get_if<state::Unchoked>(&state);
  return unchoked != nullptr ? unchoked->code : 0;
}

// The remote address without its port, as peer exchange lists it.
std::string AddressOnly(const std::string& address_text) {
  const auto colon = address_text.rfind(':');
  return colon == std::string::npos ? address_text : address_text.substr(0, colon);
}

// Moves the last argument out of the message when it has the type T. An empty list or another type
// gives nullopt and leaves the message as it was.
template <typename T>
std::optional<T> TakeLast(Message& message) {
  if (message.args.empty()) return std::nullopt;
  T* value = std::get_if<T>(&message.args.back());
  if (value == nullptr) return std::nullopt;
  // Moved out before pop_back, which destroys the element that value points into.
  T out = std::move(*value);
  message.args.pop_back();
  return out;
}

}  // namespace

// 64-bit FNV-1a over the bytes of the key, wrapping modulo 2^64. It takes a string_view so that
// the maps can be searched by a view without building a string first.
std::size_t PeerManager::Hash::operator()(std::string_view key) const noexcept {
  uint64_t hash = 14695981039346656037ull;
  // Read as unsigned char: a byte above 127 in a signed char would be sign-extended and flip the
  // upper bits of the hash as well.
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

// Starts no thread of its own choosing beyond what the members do; the accept task and the
// periodic workers wait for Initialize. The observer, config and channel are kept as pointers and
// used until the destructor ends, so they must outlive the manager.
PeerManager::PeerManager(PeerManagerObserver* observer, const PeerManagerConfig* config, const ChannelRecord* channel,
                         EngineIdentity identity)
    : observer_(observer),
      channel_(channel),
      config_(config),
      identity_(std::move(identity)),
      receive_queue_([this](OwnedPacket item) { ReceiveProcess(std::move(item)); }) {}

// Takes things down from the sources inwards: first what creates or dials peers, then the peers'
// CLOSE packets and the receive queue, then the references. Whatever can still call into this
// object has to end before its members go.
PeerManager::~PeerManager() {
  // Set first: a ConnectPeers pass that is under way starts no further dials, and a late
  // Initialize starts no new accept task.
  stopping_.store(true);
  for (auto* worker : {&status_print_worker_, &keep_alive_worker_, &monitoring_worker_, &release_worker_}) {
    if (*worker) (*worker)->Stop();
  }
  listener_.Close();
  {
    std::lock_guard guard(accept_task_lock_);
    // Closing the listener ended the accept wait. The task still posts its unregistration and uses
    // this object until then, so it is waited for, and pending_ is stopped only afterwards because
    // the task admits connections into it.
    if (accept_task_.valid()) accept_task_.wait();
  }
  pending_.Stop();
  CloseAllPeers();
  receive_queue_.Stop();

  {
    std::unique_lock guard(candidate_lock_);
    candidates_ = nullptr;
  }
  monitoring_worker_.reset();
  release_worker_.reset();
  keep_alive_worker_.reset();
  status_print_worker_.reset();
  // The maps are swapped into locals so that dropping the references, which may tear peers down,
  // happens after maps_lock_ is released.
  PeerMap ids, accepted;
  {
    std::lock_guard guard(removed_lock_);
    removed_.clear();
  }
  {
    std::unique_lock guard(maps_lock_);
    refused_.clear();
    ids.swap(peers_by_id_);
    accepted.swap(accepted_by_address_);
  }
  ids.clear();
  accepted.clear();
  // Peers call back into this manager and push to its receive queue from their own
  // threads until their teardown ends, which may be after their last reference went (a
  // receive thread still inside a push): wait, bounded, for the last teardown to end.
  peer_tally_->WaitForNone(kPeerTeardownWait);
}

bool PeerManager::MayLog(const Peer& peer) { return MayLog(peer.LogKey()); }

// The allowance answers nullopt when the line must not be written, else the number of lines held
// back before it. With 12 held back, a line saying so is written first and the caller may then log
// its own; with 0 only the caller's line follows.
bool PeerManager::MayLog(const std::string& key) {
  const std::optional<uint64_t> left_out = peer_lines_->Take(key, wex::SteadyNowNs());
  if (left_out && *left_out > 0) VLOG_INFO << Prefix() << " Peer (" << key << ") " << *left_out << " lines left out";
  return left_out.has_value();
}

// An id shorter than four characters is used whole, since substr clips the count.
std::string PeerManager::Prefix() const { return "[P2P][" + channel_id().substr(0, 4) + "]"; }

// Hands the peer this manager as observer and the shared receive queue, and enters it in
// peer_tally_, which the destructor waits on. The result is null when no thread could be had, so
// callers check it.
std::shared_ptr<Peer> PeerManager::CreatePeer() {
  return Peer::Create(this, &config_->peer, &receive_queue_, channel_id(), {}, peer_tally_, peer_lines_);
}

// May be called again: a running accept task is left alone, one that has ended is started anew,
// the workers are created once and then started with the intervals now in the config.
void PeerManager::Initialize() {
  {
    std::lock_guard guard(accept_task_lock_);
    // The zero wait only polls. A future that is valid but not ready belongs to a task that is
    // still accepting.
    const bool running =
        accept_task_.valid() && accept_task_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!running && !stopping_.load()) {
      // Started before the accept task, which puts accepted connections into it. Without the
      // watcher no accept task is started, but the rest of Initialize goes on, so the channel can
      // still dial out.
      if (!pending_.Start()) {
        VLOG_ERROR_C({}, channel_id()) << "[Initialize] Peer Manager - no watcher of accepted connections " << channel_id();
      } else {
        try {
          // Assigning over the old future does not block: it is either empty or belongs to a
          // finished task. A std::async future that was still running would make this line wait
          // for it.
          accept_task_ = std::async(std::launch::async, [this] { AcceptTask(); });
        } catch (const std::system_error& error) {
          VLOG_ERROR_C({}, channel_id()) << "[Initialize] Peer Manager - AcceptTask Failed " << channel_id() << ": "
                                         << error.what();
        }
      }
    }
  }
  RequestPeerList();
  if (!monitoring_worker_) {
    monitoring_worker_ = std::make_unique<PeriodicWorker>([this] { RunMonitoring(); }, true);
    release_worker_ = std::make_unique<PeriodicWorker>([this] { RunRelease(); }, true);
    keep_alive_worker_ = std::make_unique<PeriodicWorker>([this] { BroadcastKeepAlive(); }, true);
    status_print_worker_ = std::make_unique<PeriodicWorker>([this] { PrintPeerStatus(); }, true);
  }
  monitoring_worker_->Start(RawWord(config_->monitoring_interval));
  release_worker_->Start(RawWord(config_->monitoring_interval));
  keep_alive_worker_->Start(RawWord(config_->keep_alive_interval));
  status_print_worker_->Start(kStatusPrintInterval);
}

// Only posts the question. The answer comes back later as a kPeerList message through
// ProcessTrackerMessage, so a caller finds no new candidates right after this returns.
void PeerManager::RequestPeerList() {
  Message request(kPeerList);
  request.from = channel_id();
  request.to = "Tracker";
  request.Append<uint8_t>(channel_->service_id);
  MessageRouter::GetInstance()->Post(std::move(request));
}

// ---------------------------------------------------------------------------------------
// Tracker replies and the scheduler's messages.

void PeerManager::ProcessTrackerMessage(Message message) {
  switch (message.id) {
    case kPeerList:
      UpdatePeerList(message);
      break;
    case kRegisterPeer:
      ProcessRegisterPeer(message);
      break;
    default:
      break;
  }
}

// Merges the tracker's peers into the candidates, leaving out this engine itself, the peers it
// already has and those refused or banned. A missing or unparsable body changes nothing.
void PeerManager::UpdatePeerList(Message& message) {
  auto body = TakeLast<Bytes>(message);
  if (!body) return;
  PeerListAnswer answer = ParsePeerListAnswer(*body);
  if (!answer.parsed) return;
  if (answer.document) VLOG_DEBUG << answer.document->dump(4);
  for (const TrackerPeerEntry& entry : answer.peers) {
    if (entry.id == identity_.client_id || IsKnownPeer(entry.id) || IsRefusedPeer(entry.id)) continue;
    // Taken per entry, after the lookups above have released maps_lock_, so the two locks are not
    // nested here.
    std::unique_lock guard(candidate_lock_);
    AddTrackerCandidate(candidates_, entry.id, entry.public_ip, entry.port);
  }
  // With nobody connected the dials start at once, and this call lasts until they are finished.
  // Otherwise the candidates wait for the next monitoring pass.
  if (CountConnectedPeers() == 0) ConnectPeers();
}

// The answer changes no state here; it is only written out at debug level, and the level is
// checked first to spare the parsed document's dump.
void PeerManager::ProcessRegisterPeer(Message& message) {
  auto body = TakeLast<Bytes>(message);
  if (!body) return;
  RegisterAnswer answer = ParseRegisterAnswer(*body);
  if (answer.parsed && answer.code == 3001 && answer.document && Logger::GetInstance().Enabled(kLogDebug)) {
    VLOG_DEBUG << answer.document->dump(4);
  }
}

// Queues the message for its target peer. When that peer is unknown or no longer connected, the
// observer is told it is gone, so that the channel stops addressing it. A message that names no
// target is dropped.
void PeerManager::SendMessageToPeer(Message message) {
  auto target = TakeTargetPeer(message);
  if (!target) return;
  std::shared_ptr<Peer> peer = FindPeer(*target);
  if (peer && IsConnectedState(peer->state())) {
    peer->Push(message);
    return;
  }
  if (MayLog(*target)) VLOG_WARN << Prefix() << " Peer (" << *target << ") isn't connected";
  observer_->OnPeerRemoved(*target);
}

void PeerManager::OnPeerClosed(std::string_view peer_id) { observer_->OnPeerRemoved(peer_id); }

// Records the ban, takes the peer out of the map and closes it. A ban list that is already full
// takes no new id, but the connection is still closed.
void PeerManager::BanPeer(std::string_view peer_id) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock guard(maps_lock_);
    if (banned_ids_.size() < kMaxBannedPeers) banned_ids_.emplace(peer_id);
    auto found = peers_by_id_.find(peer_id);
    if (found != peers_by_id_.end()) {
      // Moved out under the lock so that the Close event and the queueing below run after
      // maps_lock_ is released.
      peer = std::move(found->second);
      peers_by_id_.erase(found);
    }
    // The address only when it was dialled: a port the peer merely claimed may be
    // another engine's behind the same address, which it could get banned so.
    if (peer && peer->dialled() && banned_addresses_.size() < kMaxBannedPeers)
      banned_addresses_.insert(peer->AddressText());
  }
  VLOG_WARN << Prefix() << " Peer (" << peer_id << ") banned";
  if (!peer) return;
  peer->OnEvent(event::Close{});
  QueueRemoved(std::move(peer));
}

// ---------------------------------------------------------------------------------------
// The receive path.

void PeerManager::ReceiveProcess(OwnedPacket item) {
  // An exception from decoding or from a handler is caught here, so one malformed packet costs
  // only itself and not the queue's lane.
  try {
    if (!item.peer) return;
    // The payload is decoded once: the handlers here and the channel read this one list.
    std::optional<Message> message = MessageFromPacket(item.packet, item.peer->peer_id(), channel_id());
    // A break sends the packet on to PassToChannel, a return ends it here. Handshake requests and
    // responses go on only when they were accepted, refusals go on in each case, and exchange,
    // ALIVE and LPORT packets stay within the manager.
    switch (static_cast<PeerMessageType>(item.packet.header.type)) {
      case PeerMessageType::HSREQ:
        if (!ProcessHandshakeRequest(item, message)) return;
        break;
      case PeerMessageType::HSRES:
        if (!ProcessHandShakeResponse(item, message)) return;
        break;
      case PeerMessageType::HSREF:
        ProcessRefusal(item, message);
        break;
      case PeerMessageType::PXREQ:
        ProcessPeerExchangeRequest(item);
        return;
      case PeerMessageType::PXRES:
        ProcessPeerExchangeResponse(item, message);
        return;
      case PeerMessageType::ALIVE:
        ProcessKeepAlive(item);
        return;
      case PeerMessageType::LPORT:
        ProcessListeningPortUpdate(item, message);
        return;
      default:
        break;
    }
    PassToChannel(item, std::move(message));
  } catch (const std::exception& error) {
    VLOG_ERROR_C({}, channel_id()) << Prefix() << " " << PeerMessageTypeName(item.packet.header.type)
                                   << " handling failed: " << error.what();
  }
}

void PeerManager::PassToChannel(const OwnedPacket& item, std::optional<Message> message) {
  const std::string peer_id = item.peer->peer_id();
  // What a banned peer still sends before its connection closes is not heard.
  if (IsBannedPeer(peer_id)) return;
  // A connection that no handshake has named speaks for nobody: its messages would reach
  // the channel without a sender.
  if (peer_id.empty()) {
    if (MayLog(*item.peer)) {
      VLOG_WARN << Prefix() << " Peer (" << item.peer->AddressText() << ") "
                << PeerMessageTypeName(item.packet.header.type) << " before the handshake, dropped";
    }
    return;
  }
  // The handlers above receive an undecodable message as an empty optional and deal with it
  // themselves; for the types that go to the channel the failure is reported here.
  if (!message) {
    VLOG_ERROR_C({}, channel_id()) << PeerMessageTypeName(item.packet.header.type) << " Deserialization has failed";
    return;
  }
  message->from = peer_id;  // the request that named the connection is its own first message
  MessageRouter::GetInstance()->Post(std::move(*message));
}

// Queues the refusal and leaves the connection open; whether the peer is also cut off is decided
// by the callers through SetUnchoked.
void PeerManager::SendRefusal(const std::shared_ptr<Peer>& peer, uint32_t code) { peer->Push(BuildRefusal(code)); }

// The caller holds maps_lock_ exclusively, since refused_ is written. With code 5 stored and 7
// passed in, the map keeps 5 while the event carries 7. OnEvent takes the peer's state lock, so
// the order is maps lock before state lock, and nobody may take the maps lock while holding a
// peer's state lock.
void PeerManager::SetUnchoked(uint32_t code, const std::shared_ptr<Peer>& peer) {
  refused_.emplace(peer->peer_id(), code);  // the first code stays
  peer->OnEvent(event::Unchoke{code});
}

// Gathers the established peers with their age and response rate under the shared lock and lets
// the choking rules choose after it is released. The peer chosen may therefore have left by the
// time the id is used; the caller looks it up again.
std::optional<std::string> PeerManager::SlotToFree() const {
  std::vector<SlotHolder> holders;
  {
    std::shared_lock guard(maps_lock_);
    for (const auto& [id, peer] : peers_by_id_) {
      if (IsEstablishedState(peer->state())) {
        holders.push_back({id, peer->meter().CreatedTime(), peer->meter().ResponseRate()});
      }
    }
  }
  return ChokingRules::SlotToFree(holders, wex::SteadyNowNs(), config_->keep_alive_timeout.load());
}

// Answers 0 when the request may pass, else the error code to refuse it with. make_way is set as
// soon as a slot holder is found, even if a later check refuses the request, so it counts only
// together with code 0.
uint32_t PeerManager::ValidateHandshakeRequest(OwnedPacket& item, const std::optional<Message>& message,
                                               std::optional<std::string>& make_way) {
  const std::shared_ptr<Peer>& peer = item.peer;
  const uint32_t max_connection = config_->max_connection.load();
  std::size_t established = CountEstablishedPeers();
  if (established >= max_connection && max_connection > 0) {
    // Full: the slot of one that gives little goes to the newcomer, once it passed.
    make_way = SlotToFree();
    // Example: with 10 of 10 slots taken and one holder to give up, the reading below is told 9 of
    // 10, so the request is not judged against a full engine.
    if (make_way) --established;
  }
  const RequestContext context{established, max_connection, identity_.library_version, channel_id()};
  RequestReading reading = ReadHandshakeRequest(item.packet.payload, message, context);
  if (reading.code != PeerErrorCode::NoError) return static_cast<uint32_t>(reading.code);
  const HandshakeRequest& fields = *reading.fields;
  // A connection keeps the id it was dialled or named under: a second request cannot
  // move it to another identity.
  const std::string current = peer->peer_id();
  if (!current.empty() && current != fields.client_id) return static_cast<uint32_t>(PeerErrorCode::InvalidMessage);
  // Set before the checks that follow, because a refusal is logged and stored in refused_ under
  // the peer's id.
  peer->set_peer_id(fields.client_id);
  peer->set_listening_port(fields.listening_port);

  const bool refuse = config_->refuse_unchoked_peer.load();
  std::optional<KnownPeer> known;
  // The peer found may be this very connection, when it was dialled under the same id.
  if (std::shared_ptr<Peer> found = FindPeer(fields.client_id)) {
    const PeerState state = found->state();
    known = KnownPeer{KindOf(state), UnchokeCodeOf(state)};
  }
  if (auto code = JudgeKnownPeer(known, refuse)) return *code;

  // Taken only now because FindPeer locks maps_lock_ itself, and a thread must not lock a
  // std::shared_mutex it already holds. It is exclusive since a forgiven entry is erased below,
  // with the iterator found under this same lock.
  std::unique_lock guard(maps_lock_);
  if (banned_ids_.count(fields.client_id) != 0) return static_cast<uint32_t>(PeerErrorCode::InvalidPeerId);
  auto entry = refused_.find(fields.client_id);
  std::optional<uint32_t> stored;
  if (entry != refused_.end()) stored = entry->second;
  const RefusedEntryVerdict verdict = JudgeRefusedEntry(stored, refuse, config_->forgive_unchoked_peer.load());
  if (verdict.erase) refused_.erase(entry);
  return verdict.code;
}

// Refuses the request, or files the connection under the id it named and returns true so that the
// request reaches the channel. An older connection with that id is replaced by the new one.
bool PeerManager::ProcessHandshakeRequest(OwnedPacket& item, const std::optional<Message>& message) {
  const std::shared_ptr<Peer>& peer = item.peer;
  std::optional<std::string> make_way;
  const uint32_t code = ValidateHandshakeRequest(item, message, make_way);
  // A connection that asks again may itself be the one chosen to leave; it does not have to make
  // way for itself.
  if (make_way && *make_way == peer->peer_id()) make_way.reset();
  if (code != 0) {
    const std::string id = peer->peer_id();
    if (MayLog(*peer)) {
      VLOG_INFO << Prefix() << " <<   [HSREQ] " << id << "(" << peer->AddressText() << ")";
      VLOG_WARN << Prefix() << "   >> [HSREF] " << id << "(" << peer->AddressText()
                << ") / error_code : " << PeerErrorCodeName(code);
    }
    // Cut-off codes also mark the peer as unchoked and remember its id; with other codes it is
    // just told, and may ask again on the same connection.
    if (IsCutOffCode(code)) {
      std::unique_lock guard(maps_lock_);
      SetUnchoked(code, peer);
    }
    SendRefusal(peer, code);
    return false;
  }
  const std::string id = peer->peer_id();
  const std::string address = peer->AddressText();
  std::shared_ptr<Peer> older;
  {
    std::unique_lock guard(maps_lock_);
    auto entry = accepted_by_address_.find(address);
    // A connection that was dialled or has been named before is not waiting under its address.
    // Nothing is moved then, nobody loses a slot, and the request simply goes on to the channel.
    if (entry == accepted_by_address_.end() || entry->second != peer) return true;
    accepted_by_address_.erase(entry);
    auto existing = peers_by_id_.find(id);
    if (existing != peers_by_id_.end()) {
      // Both steps happen under one lock, so a lookup by id finds either the older or the newer
      // connection and never a gap.
      older = std::move(existing->second);
      existing->second = peer;
    } else {
      peers_by_id_.emplace(id, peer);
    }
  }
  if (MayLog(*peer)) {
    VLOG_INFO << Prefix() << " Peer (" << address << ") is identified as " << id << " with listening port "
              << peer->listening_port();
  }
  if (older) {
    older->OnEvent(event::Close{});
    QueueRemoved(std::move(older));
  }
  if (make_way) {
    // Looked up anew because the choice was made before the lock was released: the peer may have
    // gone or left the established state since, and then no slot needs freeing.
    std::shared_ptr<Peer> leaving = FindPeer(*make_way);
    if (leaving && IsEstablishedState(leaving->state())) {
      VLOG_INFO << Prefix() << " Peer (" << *make_way << ") gives its slot to " << id;
      // Its sending side ends; the connection closes when the remote end answers that.
      leaving->OnEvent(event::Shutdown{});
      observer_->OnPeerRemoved(*make_way);
    }
  }
  return true;
}

// Checks the answer against the id this connection was dialled under. A failed check is refused as
// in ProcessHandshakeRequest and keeps the message from the channel.
bool PeerManager::ProcessHandShakeResponse(OwnedPacket& item, const std::optional<Message>& message) {
  const std::shared_ptr<Peer>& peer = item.peer;
  const std::string id = peer->peer_id();
  const ResponseReading reading = ReadHandshakeResponse(message, id);
  const uint32_t code = static_cast<uint32_t>(reading.code);
  if (code != 0) {
    if (MayLog(*peer)) {
      VLOG_INFO << Prefix() << " <<   [HSRES] " << id << "(" << peer->AddressText() << ")";
      VLOG_WARN << Prefix() << "   >> [HSREF] " << id << "(" << peer->AddressText()
                << ") / error_code : " << PeerErrorCodeName(code);
    }
    if (IsCutOffCode(code)) {
      std::unique_lock guard(maps_lock_);
      SetUnchoked(code, peer);
    }
    SendRefusal(peer, code);
    return false;
  }
  // Applied before returning true, so the peer's state has already moved on when the channel
  // receives the response.
  peer->OnEvent(event::HandshakeDone{});
  return true;
}

void PeerManager::ProcessRefusal(OwnedPacket& item, const std::optional<Message>& message) {
  const uint32_t code = ReadRefusalCode(message);
  if (!IsCutOffCode(code)) return;
  std::unique_lock guard(maps_lock_);
  // Stored as UnchokedByPeer whatever cut-off code the remote end gave: the entry records that the
  // other side ended it, not a judgement of ours.
  SetUnchoked(static_cast<uint32_t>(PeerErrorCode::UnchokedByPeer), item.peer);
}

// Takes a snapshot of the peers under the shared lock and builds the answer after releasing it. An
// empty list is not sent, so a requester may get no PXRES at all.
void PeerManager::ProcessPeerExchangeRequest(OwnedPacket& item) {
  const std::shared_ptr<Peer>& peer = item.peer;
  const std::string requester = peer->peer_id();
  // Asked once for both lines, so a request and its answer use up one place in the allowance and
  // appear together or not at all.
  const bool log = MayLog(*peer);
  if (log) VLOG_INFO << Prefix() << " <<   [PXREQ] " << requester;
  std::vector<ExchangePeer> known;
  {
    std::shared_lock guard(maps_lock_);
    known.reserve(peers_by_id_.size());
    for (const auto& [id, each] : peers_by_id_) {
      known.push_back({id, IsEstablishedState(each->state()), each->listening_port(), AddressOnly(each->AddressText())});
    }
  }
  const nlohmann::json list = BuildExchangeList(known, requester);
  if (!IsConnectedState(peer->state()) || list.empty()) return;
  auto response = BuildPeerExchangeResponse(list);
  if (!response) return;
  if (log) VLOG_INFO << Prefix() << "   >> [PXRES] " << requester;
  peer->Push(*response);
}

// Merges the offered peers into the candidates. A payload that is not a non-empty JSON object is
// ignored.
void PeerManager::ProcessPeerExchangeResponse(OwnedPacket& item, const std::optional<Message>& message) {
  if (MayLog(*item.peer)) VLOG_INFO << Prefix() << " <<   [PXRES] " << item.peer->peer_id();
  if (!message) return;
  auto offered = DecodePeerExchangeResponse(*message);
  if (!offered || !offered->is_object() || offered->empty()) return;
  // The ids to skip are collected under maps_lock_ first and then used under candidate_lock_, so
  // the two locks are not held together. Only the offered ids are looked up, which keeps the set
  // as small as the offer.
  std::unordered_set<std::string> excluded{identity_.client_id};
  {
    std::shared_lock guard(maps_lock_);
    for (auto it = offered->begin(); it != offered->end(); ++it) {
      if (peers_by_id_.find(it.key()) != peers_by_id_.end() || refused_.find(it.key()) != refused_.end() ||
          banned_ids_.find(it.key()) != banned_ids_.end()) {
        excluded.insert(it.key());
      }
    }
  }
  ExchangeRules rules;
  rules.per_source = config_->exchange_candidates_per_source.load();
  rules.per_address = config_->candidates_per_address.load();
  rules.source_on_loopback = IsLoopback(AddressOnly(item.peer->AddressText()));
  rules.now_ns = wex::SteadyNowNs();
  std::unique_lock guard(candidate_lock_);
  // Points at a member guarded by candidate_lock_, so the rules must not be used once this guard
  // is gone.
  rules.backoff = &dial_backoff_;
  MergeExchangeCandidates(
      candidates_, *offered, [&excluded](std::string_view id) { return excluded.count(std::string(id)) != 0; },
      rules);
}

// Answers only when nothing went out to the peer for a whole interval, which keeps two engines
// from answering each other's ALIVE without end. With an interval of 30000 ms, an upload 10 s ago
// means silence, one 31 s ago means an answer.
void PeerManager::ProcessKeepAlive(OwnedPacket& item) {
  const std::shared_ptr<Peer>& peer = item.peer;
  // A peer chooses how often it sends these: its lines are bounded.
  const bool log = MayLog(*peer);
  if (log) VLOG_INFO << Prefix() << " <<   [ALIVE] " << peer->peer_id();
  if (!IsConnectedState(peer->state())) return;
  if (!ShouldAnswerKeepAlive(peer->meter().LastUploadTime(), wex::SteadyNowNs(),
                             config_->keep_alive_interval.load())) {
    return;
  }
  if (log) VLOG_INFO << Prefix() << "   >> [ALIVE] " << peer->LogName();
  peer->Push(BuildKeepAlive());
}

// The port is what later exchange lists offer for this peer; until one is known the peer is left
// out of them.
void PeerManager::ProcessListeningPortUpdate(OwnedPacket& item, const std::optional<Message>& message) {
  if (MayLog(*item.peer)) VLOG_INFO << Prefix() << " <<   [LPORT] " << item.peer->peer_id();
  if (!message) return;
  if (auto port = DecodeListeningPortUpdate(*message)) item.peer->set_listening_port(*port);
}

// ---------------------------------------------------------------------------------------
// Broadcasts.

void PeerManager::BroadcastPeerExchangeRequest() {
  std::shared_lock guard(maps_lock_);
  for (const auto& [id, peer] : peers_by_id_) {
    if (!IsEstablishedState(peer->state())) continue;
    VLOG_INFO << Prefix() << "   >> [PXREQ] " << id;
    peer->Push(BuildPeerExchangeRequest());
  }
}

// All peers are measured against one reading of the clock. The shared lock may stay held over the
// loop since Push only queues a packet and does not wait for the socket.
void PeerManager::BroadcastKeepAlive() {
  const int64_t now = wex::SteadyNowNs();
  const uint32_t interval = config_->keep_alive_interval.load();
  std::shared_lock guard(maps_lock_);
  for (const auto& [id, peer] : peers_by_id_) {
    if (!IsEstablishedState(peer->state())) continue;
    if (!ShouldSendKeepAlive(peer->meter().LastDownloadTime(), now, interval)) continue;
    VLOG_INFO << Prefix() << "   >> [ALIVE] " << id;
    peer->Push(BuildKeepAlive());
  }
}

void PeerManager::BroadcastListeningPortUpdate() {
  const uint16_t port = listening_port();
  // Port 0 means nothing is bound yet, so there is nothing to announce.
  if (port == 0) return;
  std::shared_lock guard(maps_lock_);
  for (const auto& [id, peer] : peers_by_id_) {
    if (!IsEstablishedState(peer->state())) continue;
    VLOG_WARN << Prefix() << "   >> [LPORT] " << id;
    peer->Push(BuildListeningPortUpdate(port));
  }
}

// ---------------------------------------------------------------------------------------
// Accepting, connecting, removing.

void PeerManager::AcceptTask() {
  PeerPortBase(identity_.client_id);
  if (listener_.Listen() != 0) {
    VLOG_ERROR_C({}, channel_id()) << "[Initialize] Peer Manager - AcceptTask Failed " << channel_id();
    // Leaves before the registration, so there is nothing to unregister either.
    return;
  }
  VLOG_INFO << "[Initialize] PeerManager::AcceptTask - listening port " << channel_id() << " : " << listening_port();
  // Dialling does not wait for this task, so peers may be connected already that could not be told
  // a port in time.
  BroadcastListeningPortUpdate();
  {
    // Posted only after Listen succeeded, because the registration carries the port that was
    // really bound.
    Message registration(kRegisterPeer);
    registration.from = channel_id();
    registration.to = "Tracker";
    registration.Append<uint8_t>(channel_->service_id);
    registration.Append<uint16_t>(listening_port());
    MessageRouter::GetInstance()->Post(std::move(registration));
  }
  // A timeout just starts the next wait. Any other failure, which includes the listener having
  // been closed, ends the loop and leads to the unregistration below.
  for (;;) {
    SocketWexClient client;
    const SocketError result = listener_.Accept(client);
    if (result == SocketError::Success) {
      if (!OnAccepted(std::move(client))) break;
    } else if (result != SocketError::Timeout) {
      break;
    }
  }
  {
    Message unregistration(kUnregisterPeer);
    unregistration.to = "Tracker";
    unregistration.Append<std::string>(channel_id());
    unregistration.Append<uint8_t>(channel_->service_id);
    MessageRouter::GetInstance()->Post(std::move(unregistration));
  }
  VLOG_INFO << "[Release] PeerManager::AcceptTask";
}

// Gives the new connection neither a Peer nor a thread yet: it goes to pending_ with a deadline
// and becomes a peer in OnFirstPacket, once its first packet has been read.
bool PeerManager::OnAccepted(SocketWexClient client) {
  const std::string address = client.AddressText();
  const std::string source = AddressOnly(address);
  const int64_t now = wex::SteadyNowNs();
  const std::optional<uint64_t> log = accept_lines_.Take(source, now);
  if (log) {
    VLOG_INFO << Prefix() << " Peer (" << address << ") is accepted";
    if (*log > 0) VLOG_INFO << Prefix() << " Peer (" << source << ") " << *log << " lines left out";
  }
  // Widened to 64 bits before multiplying: a timeout of 60000 ms is 6 x 10^10 ns, which 32 bits
  // cannot hold.
  const int64_t deadline = now + int64_t{config_->keep_alive_timeout.load()} * wex::kNsPerMs;
  // Those whose request is being answered count against the bound too.
  std::size_t answered = 0;
  {
    std::shared_lock guard(maps_lock_);
    answered = accepted_by_address_.size();
  }
  // Checked before subtracting, since the unsigned difference would wrap to a huge room. At or
  // past the bound the room given is 1 and not 0.
  const std::size_t room = answered < kMaxPendingHandshakes ? kMaxPendingHandshakes - answered : 1;
  const PendingConnections::Admission admission =
      pending_.Admit(std::move(client), room, config_->pending_handshakes_per_source.load(), deadline);
  if (admission == PendingConnections::Admission::kSourceFull && log) {
    VLOG_WARN << Prefix() << " Peer (" << address << ") dropped: too many handshakes pending from its address";
  }
  return true;
}

// Counts the peers that are not torn down yet, including those already removed from the maps. Call
// it without holding a lock of the manager: the cleanup takes maps_lock_ and removed_lock_ itself
// and may tear peers down on this thread.
bool PeerManager::RoomForPeer() {
  const std::size_t cap = config_->max_connection.load() + kMaxUnnamedPeers;
  if (peer_tally_->live() < cap) return true;
  // Peers on their way out hold threads until the monitoring and release jobs: let them
  // go now.
  TakeDeadPeers();
  RunRelease();
  // Counted again rather than assumed: a peer that is still referenced elsewhere, such as by a
  // queued packet, stays in the tally after RunRelease.
  return peer_tally_->live() < cap;
}

// Turns a connection whose first packet has arrived into a peer. Anything but a handshake request
// ends it here, before a peer with its threads is created.
void PeerManager::OnFirstPacket(SocketWexClient client, Packet first) {
  const std::string address = client.AddressText();
  const std::optional<uint64_t> log = accept_lines_.Take(AddressOnly(address), wex::SteadyNowNs());
  if (first.header.type != static_cast<uint16_t>(PeerMessageType::HSREQ)) {
    if (log) {
      VLOG_WARN << Prefix() << " Peer (" << address << ") " << PeerMessageTypeName(first.header.type)
                << " before the handshake, dropped";
    }
    return;
  }
  std::vector<std::shared_ptr<Peer>> ended;
  {
    // A connection that closed or was refused before its handshake frees its slot now,
    // not at the next monitoring pass: a connect-and-close trickle holds no slot.
    std::unique_lock guard(maps_lock_);
    for (auto it = accepted_by_address_.begin(); it != accepted_by_address_.end();) {
      const PeerStateKind kind = KindOf(it->second->state());
      if (kind == PeerStateKind::Unchoked || kind == PeerStateKind::Shutdown || kind == PeerStateKind::Closed) {
        ended.push_back(std::move(it->second));
        it = accepted_by_address_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Queued before RoomForPeer is asked, so its RunRelease can free these peers as well when the
  // engine is at its cap.
  for (auto& peer : ended) QueueRemoved(std::move(peer));
  // Runs outside the maps lock, which RoomForPeer may need for its own cleanup.
  std::shared_ptr<Peer> fresh = RoomForPeer() ? CreatePeer() : nullptr;
  if (!fresh) {
    if (log) VLOG_WARN << Prefix() << " Peer (" << address << ") dropped: no room for another peer";
    return;
  }
  {
    // Entered in the map before the Accept event, which hands the first packet to the receive
    // queue. ProcessHandshakeRequest looks for the peer under its address and could otherwise run
    // before it is there, leaving it without a place under its id.
    std::unique_lock guard(maps_lock_);
    if (!accepted_by_address_.try_emplace(address, fresh).second) return;
  }
  fresh->OnEvent(event::Accept{std::move(client), std::move(first)});
}

// Dials candidates in batches no larger than the number of free slots and waits for each batch.
// The call therefore lasts as long as the slowest dial, with its retries, and must not be made
// with a lock held.
void PeerManager::ConnectPeers() {
  VLOG_INFO << "\tConnectPeers";
  const uint32_t max_connection = config_->max_connection.load();
  std::size_t connected = CountConnectedPeers();
  if (connected >= max_connection) return;
  nlohmann::json copy;
  {
    std::shared_lock guard(candidate_lock_);
    // The loop walks a copy, so the tracker and peer exchange can add candidates during the dials;
    // those are left for the next pass.
    copy = candidates_;
  }
  if (!copy.is_object()) return;
  std::size_t need = max_connection - connected;
  std::vector<std::future<void>> pending;
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    if (stopping_.load()) break;
    const std::string& id = it.key();
    {
      // Taken off the list before it is tried, also when a check below skips it, so a bad entry
      // does not come up again on each pass. The list is tested again because it may have been
      // replaced since the copy.
      std::unique_lock guard(candidate_lock_);
      if (candidates_.is_object()) candidates_.erase(id);
    }
    if (IsKnownPeer(id) || IsRefusedPeer(id)) continue;
    auto address = ReadCandidate(it.value());
    if (!address) {
      VLOG_WARN << Prefix() << " Peer (" << id << ") candidate without a usable address";
      continue;
    }
    {
      std::shared_lock guard(maps_lock_);
      // Built as "address:port", the form in which BanPeer stores AddressText.
      if (banned_addresses_.count(address->ip + ":" + std::to_string(address->port)) != 0) continue;
    }
    {
      std::shared_lock guard(candidate_lock_);
      if (dial_backoff_.Barred(*address, wex::SteadyNowNs())) continue;
    }
    try {
      // The id, address and port are copied into the task, since they live in this loop's
      // variables. It also uses this object, which is why the function waits for its tasks before
      // it returns.
      pending.push_back(std::async(std::launch::async, [this, id, ip = address->ip, port = address->port]() mutable {
        ConnectTask(std::move(id), std::move(ip), port);
      }));
    } catch (const std::system_error& error) {
      // No thread for the dial now; the candidates left wait for the next pass.
      VLOG_WARN << Prefix() << " Peer (" << id << ") not dialled: " << error.what();
      break;
    }
    // Example: with 10 allowed and 7 connected, need is 3. After three dials the batch is awaited;
    // if two succeeded, 9 are connected and the next batch is a single dial.
    if (pending.size() >= need) {
      for (auto& task : pending) task.wait();
      pending.clear();
      connected = CountConnectedPeers();
      if (connected >= max_connection) return;
      need = max_connection - connected;
    }
  }
  // Waits for the last, smaller batch, also after a stop or a failed thread start.
  for (auto& task : pending) task.wait();
}

// Runs one dial from start to end on its own thread and then settles which connection keeps the
// id.
void PeerManager::ConnectTask(std::string id, std::string ip, uint16_t port) {
  VLOG_DEBUG << Prefix() << " Peer (" << id << ") is created";
  std::shared_ptr<Peer> peer = CreatePeer();
  if (!peer) return;
  peer->set_peer_id(id);
  peer->set_listening_port(port);
  peer->set_dialled();
  // Comes back after the last attempt. The peer is in no map until then, so nobody else meets it
  // halfway through its retries.
  peer->OnEvent(event::Connect{ip, port});
  const bool connected = IsConnectedState(peer->state());
  {
    std::unique_lock guard(candidate_lock_);
    const CandidateAddress address{ip, port};
    if (connected) {
      dial_backoff_.Succeeded(address);
    } else {
      dial_backoff_.Failed(address, wex::SteadyNowNs(), config_->dial_backoff.load());
    }
  }
  bool kept = true;
  std::shared_ptr<Peer> older;
  {
    std::unique_lock guard(maps_lock_);
    auto existing = peers_by_id_.find(id);
    if (existing == peers_by_id_.end()) {
      // A peer whose dial failed is entered as well: until TakeDeadPeers takes it out, IsKnownPeer
      // keeps the same id from being dialled again.
      peers_by_id_.emplace(id, peer);
    } else if (IsConnectedState(existing->second->state())) {
      // The remote end may have connected to us while we dialled. The connection that already
      // stands wins and the new one is closed.
      kept = false;
    } else {
      older = std::move(existing->second);
      existing->second = peer;
    }
  }
  if (!kept) {
    peer->OnEvent(event::Close{});
    QueueRemoved(peer);
    return;
  }
  if (older) QueueRemoved(std::move(older));
  // Called after the peer is in the map and the lock is released, so the observer can look it up
  // or send to it right away.
  if (connected) observer_->OnPeerConnected(id, listening_port());
}

void PeerManager::RemovePeers() {
  VLOG_INFO << "\tRemovePeers";
  TakeDeadPeers();
}

// Moves dead peers from both maps to the removal queue. Those in peers_by_id_ go as soon as they
// are not connected; entries in refused_ stay, so a refusal outlasts the peer it was made for.
void PeerManager::TakeDeadPeers() {
  const int64_t now = wex::SteadyNowNs();
  const uint32_t deadline_ms = config_->keep_alive_timeout.load();
  std::vector<std::shared_ptr<Peer>> removed;
  std::vector<std::shared_ptr<Peer>> overdue;
  {
    std::unique_lock guard(maps_lock_);
    for (auto it = peers_by_id_.begin(); it != peers_by_id_.end();) {
      if (IsConnectedState(it->second->state())) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = peers_by_id_.erase(it);
    }
    // Accepted connections that no handshake named: those that ended or were refused go,
    // and so do those that never sent a request in time.
    for (auto it = accepted_by_address_.begin(); it != accepted_by_address_.end();) {
      const PeerState state = it->second->state();
      const PeerStateKind kind = KindOf(state);
      const bool ended = kind == PeerStateKind::Unchoked || kind == PeerStateKind::Shutdown ||
                         kind == PeerStateKind::Closed;
      // Only a peer still waiting in Connected can be late. The limit is the keep-alive timeout,
      // counted from the creation of its meter.
      const bool late = kind == PeerStateKind::Connected &&
                        ChokingRules::MoreThanAgo(it->second->meter().CreatedTime(), now, deadline_ms);
      if (!ended && !late) {
        ++it;
        continue;
      }
      (late ? overdue : removed).push_back(std::move(it->second));
      it = accepted_by_address_.erase(it);
    }
  }
  // Unlike the others these are still open, so they get a Close event first, outside the maps
  // lock.
  for (auto& peer : overdue) {
    if (MayLog(*peer)) VLOG_WARN << Prefix() << " Peer (" << peer->AddressText() << ") sent no handshake in time";
    peer->OnEvent(event::Close{});
    QueueRemoved(std::move(peer));
  }
  for (auto& peer : removed) QueueRemoved(std::move(peer));
}

// Queues a CLOSE for each connected peer, named or not, and returns without waiting for it to be
// sent. The maps stay as they are; the destructor empties them.
void PeerManager::CloseAllPeers() {
  std::shared_lock guard(maps_lock_);
  for (const PeerMap* map : {&peers_by_id_, &accepted_by_address_}) {
    for (const auto& [key, peer] : *map) {
      if (!IsConnectedState(peer->state())) continue;
      VLOG_INFO << Prefix() << "   >> " << PeerMessageTypeName(static_cast<uint16_t>(PeerMessageType::CLOSE)) << " "
                << key;
      peer->Push(BuildClose());
    }
  }
}

// Puts the last step off, so that whoever removes a peer does not have to run its teardown in the
// middle of its own work.
void PeerManager::QueueRemoved(std::shared_ptr<Peer> peer) {
  std::lock_guard guard(removed_lock_);
  removed_.push_back(std::move(peer));
}

// Releases as many peers as were queued when it began; those added meanwhile wait for the next
// run, which keeps a pass finite.
void PeerManager::RunRelease() {
  std::size_t count = 0;
  {
    std::lock_guard guard(removed_lock_);
    count = removed_.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard guard(removed_lock_);
      // The release worker and RoomForPeer can run this at the same time, so the queue may be
      // shorter than it was when counted.
      if (removed_.empty()) break;
      peer = std::move(removed_.front());
      removed_.pop_front();
    }
    peer.reset();  // outside every lock: the last reference tears the peer down
  }
}

// ---------------------------------------------------------------------------------------
// Choking rules and the monitoring pass.

void PeerManager::UnchokeNoResponse() {
  VLOG_INFO << "\tUnchokeNoResponse";
  const int64_t now = wex::SteadyNowNs();
  const uint32_t timeout = config_->keep_alive_timeout.load();
  std::vector<std::string> cut_off;
  {
    std::unique_lock guard(maps_lock_);
    for (const auto& [id, peer] : peers_by_id_) {
      const PeerState state = peer->state();
      const ChokingInput input{id, KindOf(state), IsEstablishedState(state), peer->meter().LastDownloadTime(), 0.0};
      auto decision = ChokingRules::NoResponse(input, now, timeout);
      if (!decision) continue;
      VLOG_INFO << ChokingRules::LogText(*decision);
      // Changes refused_ and the peer's state but not peers_by_id_, so the loop's iterator stays
      // valid. The peer itself leaves the map in a later TakeDeadPeers.
      SetUnchoked(static_cast<uint32_t>(PeerErrorCode::NoResponse), peer);
      cut_off.push_back(id);
    }
  }
  for (const std::string& id : cut_off) observer_->OnPeerRemoved(id);
}

// Judges by the response rate alone and hands the rule 0 as download time. Peers cut off just
// before by UnchokeNoResponse are seen here in their new state.
void PeerManager::UnchokeLowBandwidth() {
  VLOG_INFO << "\tUnchokeLowBandwidth";
  std::vector<std::string> cut_off;
  {
    std::unique_lock guard(maps_lock_);
    for (const auto& [id, peer] : peers_by_id_) {
      const PeerState state = peer->state();
      const ChokingInput input{id, KindOf(state), IsEstablishedState(state), 0, peer->meter().ResponseRate()};
      auto decision = ChokingRules::LowBandwidth(input);
      if (!decision) continue;
      VLOG_INFO << ChokingRules::LogText(*decision);
      SetUnchoked(static_cast<uint32_t>(PeerErrorCode::LowBandwidth), peer);
      cut_off.push_back(id);
    }
  }
  // Outside the maps lock: the channel may look the peer up while it forgets it.
  for (const std::string& id : cut_off) observer_->OnPeerRemoved(id);
}

// The order matters: peers are cut off before ConnectPeers counts the free slots, and RemovePeers
// comes last so that dials which failed in this pass are cleared in it too. Replies to the
// requests sent at the top arrive later, so the candidates they bring are usually for a following
// pass.
void PeerManager::RunMonitoring() {
  std::size_t candidates = 0;
  {
    std::shared_lock guard(candidate_lock_);
    candidates = CountCandidates(candidates_);
  }
  if (candidates < config_->min_candidates.load()) {
    RequestPeerList();
    BroadcastPeerExchangeRequest();
  }
  UnchokeNoResponse();
  UnchokeLowBandwidth();
  ConnectPeers();
  ReportPeerStatus();
  RemovePeers();
}

// ---------------------------------------------------------------------------------------
// Lookups.

std::shared_ptr<Peer> PeerManager::FindPeer(std::string_view peer_id) const {
  // The shared pointer returned keeps the peer alive after the lock is released, even if it is
  // removed at once; its state may have changed by then.
  std::shared_lock guard(maps_lock_);
  auto found = peers_by_id_.find(peer_id);
  return found == peers_by_id_.end() ? nullptr : found->second;
}

std::size_t PeerManager::CountConnectedPeers() const {
  // Looks at named peers only: connections still waiting in accepted_by_address_ are not counted.
  std::shared_lock guard(maps_lock_);
  std::size_t count = 0;
  for (const auto& [id, peer] : peers_by_id_) count += IsConnectedState(peer->state()) ? 1 : 0;
  return count;
}

std::size_t PeerManager::CountEstablishedPeers() const {
  std::shared_lock guard(maps_lock_);
  std::size_t count = 0;
  for (const auto& [id, peer] : peers_by_id_) count += IsEstablishedState(peer->state()) ? 1 : 0;
  return count;
}

bool PeerManager::IsKnownPeer(std::string_view peer_id) const {
  std::shared_lock guard(maps_lock_);
  // True in whatever state the peer is, so one that has died counts as known until it is taken out
  // of the map.
  return peers_by_id_.find(peer_id) != peers_by_id_.end();
}

bool PeerManager::IsRefusedPeer(std::string_view peer_id) const {
  std::shared_lock guard(maps_lock_);
  // Covers both lists: neither a refused nor a banned id is to become a candidate or be dialled.
  return refused_.find(peer_id) != refused_.end() || banned_ids_.find(peer_id) != banned_ids_.end();
}

bool PeerManager::IsBannedPeer(std::string_view peer_id) const {
  std::shared_lock guard(maps_lock_);
  return banned_ids_.find(peer_id) != banned_ids_.end();
}

// Gives the first code stored for the id. A ban stores none, so an id that is only banned gives
// nullopt.
std::optional<uint32_t> PeerManager::RefusedCode(std::string_view peer_id) const {
  std::shared_lock guard(maps_lock_);
  auto found = refused_.find(peer_id);
  if (found == refused_.end()) return std::nullopt;
  return found->second;
}

std::size_t PeerManager::PendingHandshakes() const {
  std::shared_lock guard(maps_lock_);
  // Adds both stages: connections that have not sent their first packet and peers whose request
  // has not been accepted yet.
  return pending_.size() + accepted_by_address_.size();
}

std::size_t PeerManager::RemovedQueueSize() const {
  std::lock_guard guard(removed_lock_);
  return removed_.size();
}

nlohmann::json PeerManager::Candidates() const {
  std::shared_lock guard(candidate_lock_);
  // Returns a copy made under the lock, so the caller may read it while the candidates change.
  return candidates_;
}

}  // namespace vesk
