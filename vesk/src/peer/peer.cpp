/*
 * Runs one connection to a remote engine with two threads: a send worker that lives as long as the
 * peer and a receive loop started once a socket is connected or accepted. Push queues packets, the
 * worker sends them, and what was sent can raise events; the loop hands received packets to the
 * shared receive queue. OnEvent is the one place where the state changes, under state_lock_.
 * Queue, id and state have separate locks. Teardown refuses new packets, drains the queue, closes
 * the socket and then joins the receive loop.
 */
#include "peer/peer.h"

#include <chrono>
#include <iomanip>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_router.h"
#include "peer/peer_message.h"
#include "platform/socket_errors.h"
#include "server/log_server.h"
#include "wex/socket_codes.h"
#include "wex/steady_clock.h"

namespace vesk {
namespace {

// The peer whose send worker or receive loop runs on this thread.
thread_local const Peer* tl_own_peer = nullptr;

// Marks the current thread as the peer's own for as long as the worker or loop runs, which
// OnOwnThread reads to keep a thread from joining itself.
class OwnThreadMark {
 public:
  explicit OwnThreadMark(const Peer* peer) { tl_own_peer = peer; }
  ~OwnThreadMark() { tl_own_peer = nullptr; }
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;
};

constexpr uint32_t kConnectNotSocket = wex::SocketCode(wex::kSocketConnectFailed, platform::kWsaEnotsock);
constexpr uint32_t kConnectTimedOut = wex::SocketCode(wex::kSocketConnectFailed, platform::kWsaEtimedout);

// A retry count of 0 still means one attempt, and the log then reads 1/1.
uint32_t AtLeastOne(const LiveU32& setting) {
  const uint32_t value = setting.load();
  return value == 0 ? 1 : value;
}

// The variant's index is used as the kind, so PeerEvent's alternatives and PeerEventKind must keep
// the same order; the asserts below catch a mismatch in those they name.
PeerEventKind KindOf(const PeerEvent& event) {
  static_assert(std::variant_size_v<PeerEvent> == 6);
  return static_cast<PeerEventKind>(event.index());
}
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PeerEventKind::Connect), PeerEvent>,
                             event::Connect>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PeerEventKind::Accept), PeerEvent>,
                             event::Accept>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PeerEventKind::Unchoke), PeerEvent>,
                             event::Unchoke>);

bool IsPieceResponse(const Packet& packet) {
  return packet.header.type == static_cast<uint16_t>(PeerMessageType::PRES);
}

void SleepMs(uint32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// False when peers are still alive at the time-out.
bool PeerTally::WaitForNone(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [this] { return live_ == 0; });
}

std::size_t PeerTally::live() const {
  std::lock_guard guard(lock_);
  return live_;
}

void PeerTally::Enter() {
  std::lock_guard guard(lock_);
  ++live_;
}

void PeerTally::Leave() {
  {
    std::lock_guard guard(lock_);
    --live_;
  }
  changed_.notify_all();
}

Peer::TallyMark::TallyMark(std::shared_ptr<PeerTally> t) : tally(std::move(t)) {
  if (tally) tally->Enter();
}

// Members are destroyed after the destructor's body, so a peer leaves the tally only once its
// teardown has run.
Peer::TallyMark::~TallyMark() {
  if (tally) tally->Leave();
}

std::shared_ptr<Peer> Peer::Create(PeerObserver* observer, const PeerConfig* config, PeerReceiveQueue* receive_queue,
                                   std::string_view channel_id, PeerSendLimits limits,
                                   std::shared_ptr<PeerTally> tally, std::shared_ptr<LogAllowance> lines) {
  Peer* peer = nullptr;
  try {
    peer = new Peer(observer, config, receive_queue, channel_id, limits, std::move(tally), std::move(lines));
  } catch (const std::exception& error) {
    // No send worker to be had (threads or memory ran out): no peer either.
    VLOG_WARN << "[P2P][" << channel_id.substr(0, 4) << "] peer not created: " << error.what();
    return nullptr;
  }
  return std::shared_ptr<Peer>(peer, [](Peer* p) {
    // Dropped on the peer's own worker (an observer call let go of it, or a dropped
    // packet held the last reference): the teardown waits for that worker, so it runs
    // on a thread of its own.
    if (!p->OnOwnThread()) {
      delete p;
      return;
    }
    try {
      std::thread([p] { delete p; }).detach();
    } catch (const std::system_error&) {
      // Without a thread the teardown cannot wait for this worker: the peer is left,
      // its socket closed, rather than freed under its own running thread.
      p->OnEvent(event::Close{});
    }
  });
}

Peer::Peer(PeerObserver* observer, const PeerConfig* config, PeerReceiveQueue* receive_queue,
           std::string_view channel_id, PeerSendLimits limits, std::shared_ptr<PeerTally> tally,
           std::shared_ptr<LogAllowance> lines)
    : tally_mark_(std::move(tally)),
      channel_id_(channel_id),
      observer_(observer),
      config_(config),
      receive_queue_(receive_queue),
      limits_(limits),
      lines_(std::move(lines)),
      state_(state::Disconnected{}) {
  // The worker starts before Create's shared_ptr exists. It sleeps until a packet is queued, so it
  // does not ask weak_from_this for an owner before then.
  send_thread_ = std::thread(&Peer::SendWorker, this);
}

Peer::~Peer() {
  // Set first, so that from here on the observer is not told of a close and received packets are
  // no longer delivered.
  destroying_.store(true);
  // Packets still queued go out first; a closed socket or a time-out empties the queue.
  {
    std::lock_guard guard(queue_lock_);
    // Changed under the queue lock, so the worker cannot miss it between testing its condition and
    // going to sleep. PushPacket refuses packets from now on.
    queue_stopped_ = true;
  }
  queue_wake_.notify_all();
  if (send_thread_.joinable()) {
    if (send_thread_.get_id() == std::this_thread::get_id()) {
      send_thread_.detach();  // not reached: Create's deleter moves such a teardown away
    } else {
      send_thread_.join();
    }
  }
  // Close before waiting: a remote end that stays silent would otherwise hold the wait
  // for ever. The state is Closed (or Unchoked) afterwards, so the loop reports nothing.
  OnEvent(event::Close{});
  if (receive_thread_.joinable()) {
    if (receive_thread_.get_id() == std::this_thread::get_id()) {
      receive_thread_.detach();
    } else {
      receive_thread_.join();
    }
  }
}

bool Peer::OnOwnThread() const { return tl_own_peer == this; }

std::string Peer::Prefix() const {
  return "[P2P][" + channel_id_.substr(0, 4) + "]";
}

std::string Peer::peer_id() const {
  std::lock_guard guard(id_lock_);
  return peer_id_;
}

void Peer::set_peer_id(std::string id) {
  std::lock_guard guard(id_lock_);
  peer_id_ = std::move(id);
}

std::string Peer::AddressText() const { return socket_.AddressText(); }

std::string Peer::LogName() const {
  std::string id = peer_id();
  return id.empty() ? socket_.AddressText() : id;
}

std::string Peer::LogKey() const {
  std::string id = peer_id();
  if (!id.empty()) return id;
  const std::string address = socket_.AddressText();
  // Drops the port, so connections from one host share an allowance: "host:6000" becomes "host".
  // Without a colon rfind gives npos and the whole text is kept.
  return address.substr(0, address.rfind(':'));
}

PeerState Peer::state() const {
  std::shared_lock guard(state_lock_);
  return state_;
}

std::size_t Peer::queued_packets() const {
  std::lock_guard guard(queue_lock_);
  return queue_.size();
}

void Peer::set_receive_timeout_ms(int ms) {
  std::unique_lock guard(state_lock_);
  // Taken up by the next connect or accept; a socket already in use keeps its time-out.
  receive_timeout_ms_ = ms;
}

// ---------------------------------------------------------------------------------------
// Events

std::optional<PeerState> Peer::OnEvent(PeerEvent event) {
  PeerState old_state;
  std::optional<PeerState> changed;
  {
    // Decision, socket action and new state form one step under the exclusive lock, so events from
    // several threads take effect one after another. A Connect holds it through its retries and
    // sleeps, and state() waits that long.
    std::unique_lock guard(state_lock_);
    old_state = state_;
    changed = ApplyLocked(event, old_state);
    if (changed) state_ = *changed;
  }
  if (changed) PrintStateTransition(old_state, *changed);
  return changed;
}

std::optional<PeerState> Peer::ApplyLocked(PeerEvent& event, PeerState& current) {
  const PeerEventKind kind = KindOf(event);
  // Only an Unchoke event carries a code; std::get on another alternative would throw.
  const uint32_t code = kind == PeerEventKind::Unchoke ? std::get<event::Unchoke>(event).code : 0;
  PeerTransition transition = DecidePeerTransition(current, kind, code);
  switch (transition.action) {
    case PeerAction::None:
      break;
    case PeerAction::Connect:
      // The outcome depends on the attempts made, so RunConnect's state is used instead of the
      // transition's own.
      return RunConnect(std::get<event::Connect>(event));
    case PeerAction::TakeSocket: {
      event::Accept& accept = std::get<event::Accept>(event);
      socket_ = std::move(accept.client);
      // Time-out and first packet are set before the thread starts, because the receive loop reads
      // first_packet_ without a lock.
      socket_.set_receive_timeout_ms(receive_timeout_ms_);
      first_packet_ = std::move(accept.first);
      if (!StartReceiving()) {
        socket_.Close();
        return state::Closed{};
      }
      break;
    }
    case PeerAction::ShutdownSend:
      socket_.ShutdownSend();
      break;
    case PeerAction::CloseSocket:
      socket_.Close();
      break;
  }
  return transition.next;
}

// Runs with state_lock_ held by OnEvent, so nothing here may call OnEvent or state(): the lock is
// not recursive. The new state is returned for OnEvent to store.
PeerState Peer::RunConnect(const event::Connect& connect) {
  const uint32_t attempts = AtLeastOne(config_->connect_retry_max_count);
  for (uint32_t n = 0;;) {
    const uint32_t code = socket_.Connect(connect.address, connect.port);
    if (code == 0) {
      socket_.set_receive_timeout_ms(receive_timeout_ms_);
      // The loop may receive at once, but its own look at the state waits for state_lock_ and so
      // sees the result of this connect.
      if (!StartReceiving()) {
        socket_.Close();
        return state::Closed{};
      }
      nlohmann::json record{{"channel", channel_id_}, {"id", peer_id()}};
      Message message(LogServer::kPeerConnect);
      message.to = "Log Server";
      message.Append<Bytes>(nlohmann::json::to_msgpack(record));
      MessageRouter::GetInstance()->Post(std::move(message));
      return state::Connected{false};
    }
    // Ends the connect at once, with neither a warning nor a counted failure. A time-out also ends
    // it, but is counted.
    if (code == kConnectNotSocket) return state::Closed{};
    if (code == kConnectTimedOut) {
      VLOG_WARN << Prefix() << " Peer (" << peer_id() << ") connect timeout";
      connect_failures_.fetch_add(1);
      return state::Closed{};
    }
    VLOG_WARN << Prefix() << " Peer (" << peer_id() << ") connect failed (" << (n + 1) << "/" << attempts << ")";
    connect_failures_.fetch_add(1);
    SleepMs(config_->connect_retry_interval.load());
    // With 3 attempts, failures are logged as 1/3, 2/3 and 3/3, each followed by the interval,
    // before the peer becomes Closed.
    if (++n >= attempts) return state::Closed{};
  }
}

bool Peer::StartReceiving() {
  // A thread that has finished but is not joined is still joinable, so a loop that ended is not
  // started again.
  if (receive_thread_.joinable()) return true;  // one receive loop per peer
  try {
    receive_thread_ = std::thread(&Peer::ReceiveTask, this);
  } catch (const std::system_error& error) {
    VLOG_WARN << Prefix() << " Peer (" << LogName() << ") no receive thread: " << error.what();
    return false;
  }
  return true;
}

void Peer::PrintStateTransition(const PeerState& from, const PeerState& to) const {
  // A remote end chooses how often it connects: a storm of connections is as bounded in
  // lines as anything else it sends.
  std::optional<uint64_t> left_out = 0;
  // Without an allowance the 0 above stands and the transition is printed; an empty result means
  // that this line is left out.
  if (lines_) left_out = lines_->Take(LogKey(), wex::SteadyNowNs());
  if (!left_out) return;
  const std::string name = LogName();
  VLOG_DEBUG << Prefix() << " Peer (" << name << ")\t" << std::setw(13) << std::right << PeerStateName(from) << " -> "
             << PeerStateName(to) << LeftOutText(*left_out);
  // Shares the allowance of the line above: when that is left out, so is the unchoke code.
  if (const auto* unchoked = std::get_if<state::Unchoked>(&to)) {
    VLOG_WARN << Prefix() << " Peer (" << name << ") unchoke code : " << PeerErrorCodeName(unchoked->code);
  }
}

void Peer::NotifyClosed() {
  // While the peer is torn down its manager is letting go of it; nothing to report.
  if (destroying_.load() || observer_ == nullptr) return;
  observer_->OnPeerClosed(peer_id());
}

// ---------------------------------------------------------------------------------------
// Sending

bool Peer::Push(const Message& message) { return PushPacket(FrameMessage(message)); }

bool Peer::PushPacket(Packet packet) {
  // Size and kind are read here because the packet may be moved into the queue below.
  const std::size_t bytes = kPacketHeaderSize + packet.payload.size();
  const bool piece = IsPieceResponse(packet);
  bool queued = false;
  bool log_overflow = false;
  {
    std::lock_guard guard(queue_lock_);
    if (queue_stopped_) return false;
    // The header counts towards the byte limit. With max_bytes 1000 and 900 queued, a payload of
    // 88 bytes still fits, one of 89 does not.
    if (queue_.size() >= limits_.max_packets || queued_bytes_ + bytes > limits_.max_bytes) {
      // A remote end that does not read must not make us hold without bound. One line
      // per run of refused packets.
      log_overflow = !overflow_logged_;
      overflow_logged_ = true;
    } else {
      overflow_logged_ = false;
      queued_bytes_ += bytes;
      queue_.push_back(std::move(packet));
      queued = true;
    }
  }
  if (queued) {
    queue_wake_.notify_one();
    return true;
  }
  // A queued piece response gives its serving slot back after the worker has handled it. One
  // refused for lack of room never gets there, so its slot is returned now.
  if (piece) serving_.Release();
  if (log_overflow) {
    VLOG_WARN << Prefix() << " Peer (" << LogName() << ") send queue full, packets dropped";
  }
  return false;
}

// Counts the piece responses it removes so that their serving slots can be returned. The packet
// the worker is handling has already left the queue, and SendWorker releases that one itself.
void Peer::DropQueued() {
  uint32_t pieces = 0;
  {
    std::lock_guard guard(queue_lock_);
    for (const Packet& packet : queue_) pieces += IsPieceResponse(packet) ? 1 : 0;
    queue_.clear();
    queued_bytes_ = 0;
  }
  serving_.Release(pieces);
}

void Peer::SendWorker() {
  OwnThreadMark mark(this);
  for (;;) {
    Packet packet;
    {
      std::unique_lock guard(queue_lock_);
      queue_wake_.wait(guard, [this] { return !queue_.empty() || queue_stopped_; });
      // A stop alone does not end the worker: it goes on until the queue is empty, so packets
      // queued before the teardown are still tried.
      if (queue_.empty()) break;  // stopped and drained
      packet = std::move(queue_.front());
      queue_.pop_front();
      // Must subtract the same size that PushPacket added, or queued_bytes_ would drift away from
      // what the queue holds.
      queued_bytes_ -= kPacketHeaderSize + packet.payload.size();
    }
    // Holds the peer while the packet is handled (an observer call may let the manager
    // drop it); empty once the teardown began, which then waits for this worker.
    std::shared_ptr<Peer> self = weak_from_this().lock();
    // Read before the move, since the packet is gone after SendProcess.
    const bool piece = IsPieceResponse(packet);
    SendProcess(std::move(packet));
    if (piece) serving_.Release();
  }
}

// Only Failed is tried again. Closed and a final Failed raise a Close event, while Timeout is
// counted and leaves the state as it is.
SocketError Peer::Send(Packet packet) {
  const uint32_t attempts = AtLeastOne(config_->send_retry_max_count);
  for (uint32_t n = 0;;) {
    const SocketError result = socket_.SendPacket(packet);
    switch (result) {
      case SocketError::Failed:
        VLOG_WARN << Prefix() << " Peer (" << peer_id() << ") send failed (" << (n + 1) << "/" << attempts << ")";
        send_failures_.fetch_add(1);
        SleepMs(config_->send_retry_interval.load());
        // continue goes on with the for loop, not the switch. With 3 attempts the third failure
        // falls through to the Close, and a socket closed meanwhile ends the retries earlier.
        if (++n < attempts && !socket_.closed()) continue;
        OnEvent(event::Close{});
        return SocketError::Failed;
      case SocketError::Closed:
        OnEvent(event::Close{});
        return SocketError::Closed;
      case SocketError::Timeout:
        VLOG_WARN << Prefix() << " Peer (" << peer_id() << ") send timeout";
        send_failures_.fetch_add(1);
        return SocketError::Timeout;
      case SocketError::Success:
        meter_.OnSent(packet);
        return SocketError::Success;
      case SocketError::Invalid:
        return SocketError::Invalid;
    }
    return result;
  }
}

void Peer::SendProcess(Packet packet) {
  // Kept because the packet is moved into Send, while the log lines and follow-up events below
  // need its type.
  const uint16_t type = packet.header.type;
  const SocketError result = Send(std::move(packet));
  switch (result) {
    case SocketError::Closed:
      // On a closed socket the packets still queued cannot go out, so they are dropped together
      // rather than failing one by one.
      DropQueued();
      [[fallthrough]];
    case SocketError::Failed:
      VLOG_WARN << Prefix() << "   >> " << PeerMessageTypeName(type) << " " << peer_id() << " Failed";
      NotifyClosed();
      break;
    case SocketError::Success:
      if (type == static_cast<uint16_t>(PeerMessageType::HSRES)) {
        // Raised only once the handshake response has been sent, so the state does not run ahead
        // of what went out.
        OnEvent(event::HandshakeDone{});
      } else if (type == static_cast<uint16_t>(PeerMessageType::HSREF)) {
        // Sending is shut down after the refusal has gone out; the other way round it could not be
        // sent.
        OnEvent(event::Shutdown{});
      } else if (type == static_cast<uint16_t>(PeerMessageType::CLOSE)) {
        NotifyClosed();
        OnEvent(event::Shutdown{});
      }
      break;
    case SocketError::Timeout:
      VLOG_WARN << Prefix() << "   >> " << PeerMessageTypeName(type) << " " << peer_id() << " Timeout";
      // A teardown drains the queue; against a remote end that stopped reading that
      // would cost one time-out per packet.
      if (destroying_.load()) DropQueued();
      break;
    case SocketError::Invalid:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Receiving

void Peer::ReceiveTask() {
  OwnThreadMark mark(this);
  auto deliver = [this](Packet packet) {
    meter_.OnReceived(packet);
    // Empty once the last owner is gone. The packet is then metered but not delivered, because an
    // OwnedPacket has to keep its peer alive.
    std::shared_ptr<Peer> self = weak_from_this().lock();
    if (self && receive_queue_ != nullptr && !destroying_.load()) {
      receive_queue_->Push(OwnedPacket{std::move(packet), std::move(self)});
    }
  };
  // The packet read before the peer took the socket goes first, which keeps the stream's order;
  // the exchange empties the member.
  if (first_packet_) deliver(*std::exchange(first_packet_, std::nullopt));
  for (;;) {
    Packet packet;
    const SocketError result = socket_.ReceivePacket(packet);
    if (result == SocketError::Success) {
      deliver(std::move(packet));
      continue;
    }
    if (result == SocketError::Timeout) continue;  // the time-out only bounds each wait
    // Closed is an ordinary end and is not counted as a failure, but it takes the same way out
    // below.
    if (result == SocketError::Failed || result == SocketError::Invalid) {
      VLOG_WARN << Prefix() << " Peer (" << LogName() << ") receive failed (" << (receive_failures_.load() + 1) << ")";
      receive_failures_.fetch_add(1);
    }
    bool established = false;
    {
      // Read before the events below change the state, so a peer that was not established ends
      // without a report. The shared lock must be gone by then, because OnEvent takes the same
      // lock exclusively.
      std::shared_lock guard(state_lock_);
      established = IsEstablishedState(state_);
    }
    if (established) NotifyClosed();
    OnEvent(event::Shutdown{});
    OnEvent(event::Close{});
    return;
  }
}

}  // namespace vesk
