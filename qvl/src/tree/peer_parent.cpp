/*
 * Runs one outgoing link to a peer or server that sends this node media. Start connects, asks for
 * the attached sub-streams and acknowledges on the caller's thread; then a receive thread takes
 * over and starts a monitor and a writer of its own. Incoming units go to the in-stream in slot
 * sequence modulo substreams_, while outgoing messages wait in a bounded queue for the writer. Any
 * thread may end the link through Stop or Fail, which only set flags and wake waiters. The receive
 * thread alone then tears it down: it joins the writer, sends the viewer stop, informs the
 * in-streams, joins the monitor, closes the socket and empties the slots.
 */
#include "tree/peer_parent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

#include "settings/engine_settings.h"
#include "settings/socket_timeouts.h"
#include "settings/text_codec.h"
#include "tree/candidate_selection.h"
#include "tree/peer_candidate.h"
#include "wex/file_log.h"
#include "wex/socket_reader.h"
#include "wire/media_record.h"
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

constexpr uint64_t kUnwantedLimitMs = 5000;
// The in-streams' notice events.
constexpr int kRestoreEvent = 0;
constexpr int kServerConnectedEvent = 4;

// The socket's cancel test: quiet, as it runs every 50 ms of a wait.
int Cancelled(void* context) { return static_cast<CQVLPeerParent*>(context)->stopped() ? 1 : 0; }

// Scoped hold of a CWexSync, so that early returns and loops under subStreamLock release it on
// every path.
class SyncHold {
 public:
  explicit SyncHold(CWexSync& sync) : sync_(sync) { sync_.Lock(); }
  ~SyncHold() { sync_.Unlock(); }
  SyncHold(const SyncHold&) = delete;
  SyncHold& operator=(const SyncHold&) = delete;

 private:
  CWexSync& sync_;
};

// Reads what the parent has already sent, so that it sees an orderly close, but never
// waits and stops after a bound: a parent that keeps sending cannot hold the thread.
void DrainReceived(int fd) {
  // The bound is 256 full reads of 4096 bytes, tested before each read, so the last read may pass
  // it by less than one buffer. An interrupted read is repeated; end of stream, an empty socket or
  // an error ends the drain.
  constexpr size_t kDrainLimit = 1 << 20;
  std::array<uint8_t, 4096> scratch{};
  size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t n = recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Truncates: a gap of 29,999,999 units of 100 ns counts as 2 seconds.
int32_t WholeSeconds(int64_t gap_100ns) { return static_cast<int32_t>(gap_100ns / 10'000'000); }

}  // namespace

// Decides in three steps: the cooling time must have passed; then a notice is due unless the
// children already take every sub-stream and this link carries them all; in that case the modulus
// picks which sessions still push. With modulus 3, channel 10 and session 13 both leave 1 and give
// no notice, while session 14 leaves 2 and gives one.
bool ServerNoticeDue(const ServerNoticeInput& input) {
  int32_t cooling = (input.p2p_mode & kP2PModeHalfCooling) != 0 ? input.cooling_s / 2 : input.cooling_s;
  // A negative cooling time counts as 0 instead of turning into a huge unsigned value, and the
  // product is made in 64 bits. A cooling time of 30 halved by the mode bit needs 15000 ms.
  if (input.elapsed_ms < uint64_t{static_cast<uint32_t>(std::max(0, cooling))} * 1000) return false;
  bool children_take_all = input.children_streams >= input.substreams && input.carries_all;
  if (!children_take_all) return true;
  // A modulus of 0 or below would divide by zero: no push then.
  if ((input.p2p_mode & kP2PModePushPeerModulus) == 0 || input.modulus <= 0) return false;
  uint64_t m = static_cast<uint64_t>(input.modulus);
  return input.chid % m != input.sid % m;
}

// A quarter of the sub-streams, rounded down, but at least one: 3 gives 1, 9 gives 2 and 32 gives
// 8.
int ServerNoticeCount(int substreams) { return substreams < 4 ? 1 : substreams / 4; }

// Turns this node's stop reason into the code the viewer stop message carries. Reason 3, which
// Fail and a detached last sub-stream use, becomes 5; unlisted reasons become 0.
uint32_t ViewerStopReason(int stop_reason) {
  switch (stop_reason) {
    case 3: return 5;
    case 7:
    case 15: return 1;
    case 16: return 2;
    default: return 0;
  }
}

// The sub-stream count is held to 1 to 32: each slot then has its own bit in the 32-bit stream
// mask, and PushData's modulo cannot divide by zero. A null channel counts as one sub-stream.
CQVLPeerParent::CQVLPeerParent(const CQVLPeer& parent, ParentLinkChannel* channel)
    : CQVLPeer(parent),
      channel_(channel),
      substreams_(channel != nullptr ? std::clamp(channel->SubStreamCount(), 1, 32) : 1),
      subStreams(static_cast<size_t>(substreams_), nullptr) {
  SetTimeouts(kSocketTimeoutMs, kSocketTimeoutMs, kSocketTimeoutMs, kSocketWaitSliceMs);
  serverNoticeTick = Now();
}

// Waiting for the receive thread is enough, since that thread joins the monitor and the writer
// before it ends.
CQVLPeerParent::~CQVLPeerParent() {
  Stop(0);
  Join();
  WEX_LOG_INFO("thread clear");
}

// The send and receive times are also kept outside the socket. The writer overwrites the socket's
// send time-out for each message, and the monitor changes the receive time through recvTimeoutMs_,
// which the receiver copies to the socket before each read.
void CQVLPeerParent::SetTimeouts(int send_ms, int recv_ms, int connect_ms, int extra_ms) {
  socket->m_sendTimeout = send_ms;
  sendTimeoutMs_ = send_ms;
  socket->m_recvTimeout = recv_ms;
  socket->m_connectTimeout = connect_ms;
  socket->m_selectTimeout = extra_ms;
  recvTimeoutMs_ = recv_ms;
}

bool CQVLPeerParent::IsOwnServer() {
  const CQVLPeer& server = channel_->ServerRecord();
  return IsEqual(server) && port == server.port;
}

// A peer id of 0 marks a server even when it is not the channel's own server record; IsOtherServer
// picks out just those.
bool CQVLPeerParent::IsServerParent() { return IsOwnServer() || peerId == 0; }

bool CQVLPeerParent::IsOtherServer() { return IsServerParent() && !IsOwnServer(); }

// Used for the header check of incoming messages: another server's replies are checked against
// kAnyChannel instead of this link's channel id.
uint64_t CQVLPeerParent::ExpectedChid() { return IsOtherServer() ? kAnyChannel : channelId; }

// Static, so that it can be asked about a null link, which counts as not stopped. The answer is 0
// or -1, not a bool.
int CQVLPeerParent::IsAlreadyStopped(CQVLPeerParent* link) {
  if (link == nullptr || !link->stopped()) return 0;
  WEX_LOG_INFO("already stopped");
  return -1;
}

// Safe to call from the link's own threads, as it joins nothing. Only the first call sets the
// reason, and the actual closing happens later on the receive thread.
void CQVLPeerParent::Stop(int reason) {
  if (stopped_.exchange(true)) {
    WEX_LOG_INFO("already stopped");
    return;
  }
  stopReason = ViewerStopReason(reason);
  stopEvent.Set();
  {
    // Without this empty hold the wake-up could fall between the writer's test of the flag and its
    // sleep, and the writer would sleep on with nobody to wake it.
    std::lock_guard hold(sendLock_);  // the writer tests the flag under it
  }
  sendWake_.notify_all();
  WEX_LOG_INFO("end");
}

// The exchange succeeds only while no failure is recorded, so the first cause survives whichever
// thread reports next. The state turns dead before the stop is raised: the receive thread, once
// woken, must already see that the in-streams need a notice.
void CQVLPeerParent::Fail(uint32_t result) {
  uint32_t none = kResultOk;
  receiveResult_.compare_exchange_strong(none, result);
  state_ = kDead;
  Stop(3);
}

// Must not be called on the receive thread, which would then wait for itself. Callers take turns
// under the lock, and later ones find nothing left to join.
void CQVLPeerParent::Join() {
  std::lock_guard<std::mutex> hold(threadsLock_);
  if (receiveThread_.joinable()) receiveThread_.join();
}

// Fills the slot and books the sub-stream's load on the parent, but sends nothing. That suits a
// link not yet started, whose service request carries the whole mask; the overload with a sequence
// also tells a running parent.
uint32_t CQVLPeerParent::AttachSubStream(CQVLInStream* in_stream) {
  if (in_stream == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  if (state_ == kDead) {
    WEX_LOG_ERROR("error:maybe dead peer(%s)", ToString().c_str());
    return kResultParentUnavailable;
  }
  int index = in_stream->index();
  if (index < 0 || index >= substreams_) return kResultInvalidArgument;
  {
    SyncHold hold(subStreamLock);
    subStreams[static_cast<size_t>(index)] = in_stream;
  }
  // Selection and restores see what this parent already carries for us.
  channel_->CalibrateParentBW(*this, -NeedKbps());
  return kResultOk;
}

// One sub-stream's share of the media rate: 2000 kbit/s with a factor of 1.5 over 8 sub-streams is
// 375.
int32_t CQVLPeerParent::NeedKbps() {
  const float need = static_cast<float>(channel_->MediaQualityKbps()) * channel_->BwFactor() / static_cast<float>(substreams_);
  // Written as a negation so that a NaN also gives 0. The upper cap keeps the conversion to
  // int32_t within range.
  if (!(need > 0)) return 0;
  return need >= static_cast<float>(CQVLPeerCandidate::kMaxCurBW) ? CQVLPeerCandidate::kMaxCurBW : static_cast<int32_t>(need);
}

// Refuses when a positive remainder is smaller than one sub-stream's need: 300 left against a need
// of 375. A remainder of 0 or below does not refuse, and a parameter of 0 switches the test off.
uint32_t CQVLPeerParent::CheckRemainingBW() {
  if (channel_->Params().Get(SysParam::QVL_CHECK_REMAINING_BW) == 0) return kResultOk;
  const int32_t remaining = channel_->ParentRemainingBW(*this);
  if (remaining > 0 && remaining < NeedKbps()) {
    WEX_LOG_ERROR("error:can't serve potentially(%d,%d)", remaining, std::popcount(GetStreamMask()));
    return kResultParentUnavailable;
  }
  return kResultOk;
}

// Adds a sub-stream to a link that is starting or already serving. It waits for the start, tests
// whether the parent can carry more, fills the slot and queues the request; a request that cannot
// be queued undoes the slot.
uint32_t CQVLPeerParent::AttachSubStream(CQVLInStream* in_stream, uint64_t request_sequence) {
  if (in_stream == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  if (stopped()) {
    WEX_LOG_ERROR("error:already stopped");
    return kResultAlreadyStopped;
  }
  const int index = in_stream->index();
  if (index < 0 || index >= substreams_) return kResultInvalidArgument;
  WEX_LOG_INFO("start:%d,%lld", index, static_cast<long long>(request_sequence));
  // A link still starting gets the time its socket may take to be served (the receive
  // time-out is the receiver's). Its writer runs only once it serves, so the socket's
  // time-outs are read before.
  if (state_ == kStarting) {
    // Sleeps of 5 ms up to the sum of the three time-outs: 30000 ms in total makes 6000 rounds. If
    // the link is still not serving after that, QueueUpdate refuses the request.
    const int waits = (socket->m_connectTimeout + socket->m_sendTimeout + recvTimeoutMs_.load()) / 5;
    for (int i = 0; i < waits && state_ == kStarting && !stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    // A filled slot counts as success and no second request is sent, so repeating the call does no
    // harm.
    SyncHold hold(subStreamLock);
    if (subStreams[static_cast<size_t>(index)] != nullptr) {
      WEX_LOG_INFO("already my stream(%s,0x%08X):idx=%d", ToString().c_str(), GetStreamMask(), index);
      return kResultOk;
    }
  }
  const uint64_t started = recvStartTick.load();
  if (IsOwnServer()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (started != 0 && Now() - started > 250 && WholeSeconds(channel_->VideoQueueGap()) - 3 < 3) {
    if (uint32_t refused = CheckServingQuality(); refused != kResultOk) return refused;
    if (uint32_t refused = CheckRemainingBW(); refused != kResultOk) return refused;
  }
  uint32_t result = kResultOk;
  {
    // Slot, reqSeq and queued message change under one hold, so that two attaches cannot mix their
    // sequences.
    std::lock_guard update(updateLock_);
    result = AttachSubStream(in_stream);
    if (result != kResultOk) {
      WEX_LOG_ERROR("error[0x%08X]:attach stream(stream=(%d,%lld),%s)", result, index,
                    static_cast<long long>(request_sequence), ToString().c_str());
      return result;
    }
    reqSeq = request_sequence;
    result = QueueUpdate(in_stream, true, request_sequence);
  }
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:update info(%s)", result, ToString().c_str());
    // Called after updateLock_ is released, because the detach may take that lock itself through
    // UpdateInfo. If this was the sole sub-stream, the detach also ends the link.
    DetachSubStream(in_stream);
  }
  return result;
}

// Judges the link by what its attached sub-streams deliver now: the summed arrival must reach 80
// percent of the expected rate before another one is added. One sub-stream with no data at all, or
// with no usable figures, refuses at once.
uint32_t CQVLPeerParent::CheckServingQuality() {
  double nominal_sum = 0;
  double arrival_sum = 0;
  int counted = 0;
  SyncHold hold(subStreamLock);
  for (CQVLInStream* in_stream : subStreams) {
    if (in_stream == nullptr) continue;
    double nominal = 0;
    double arrival = 0;
    const uint32_t quality = in_stream->GetCurQuality(&nominal, &arrival);
    // A sub-stream still too new to measure is left out of both sums. If none is left, the sums
    // stay 0 and the attach is refused below.
    if (quality == kResultNotReady) {
      WEX_LOG_ERROR("error:not yet ready for new data");
      continue;
    }
    const std::string parent = in_stream->Parent().description;
    if (quality != kResultOk) {
      WEX_LOG_ERROR("error[0x%08X]:N/A quality data(%s,idx=%d)", quality, parent.c_str(), in_stream->index());
      return quality;
    }
    if (arrival == 0) {
      WEX_LOG_ERROR("error:no data detected(%f/%f,%s,idx=%d)", arrival, nominal, parent.c_str(), in_stream->index());
      return kResultParentUnavailable;
    }
    nominal_sum += nominal;
    arrival_sum += arrival;
    ++counted;
  }
  // The nominal sum is capped at twice the counted share of the media rate. At 2000 kbit/s with 2
  // of 8 sub-streams counted the cap is 1000, so a nominal 1200 becomes 1000; an arrival of 790 is
  // then refused and 800 passes.
  const double expected =
      std::min(nominal_sum, static_cast<double>(channel_->MediaQualityKbps()) * 2 * counted / substreams_);
  WEX_LOG_INFO("current network quality(%f/%f)", arrival_sum, expected);
  if (arrival_sum <= 0 || expected <= 0) {
    WEX_LOG_ERROR("error:no data detected(%f/%f)", arrival_sum, expected);
    return kResultParentUnavailable;
  }
  if (arrival_sum < expected && arrival_sum / expected < 0.8) {
    WEX_LOG_ERROR("error:can't serve");
    return kResultParentUnavailable;
  }
  return kResultOk;
}

// An empty slot ends the call early, so detaching twice changes nothing. While other sub-streams
// remain, the load is given back and the parent is told to stop this one; without any, the whole
// link is stopped.
void CQVLPeerParent::DetachSubStream(CQVLInStream* in_stream) {
  if (in_stream == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  const int index = in_stream->index();
  WEX_LOG_INFO("start:[%s]idx=%d", ToString().c_str(), index);
  if (index < 0 || index >= substreams_) return;
  bool tell = false;
  {
    SyncHold hold(subStreamLock);
    CQVLInStream*& slot = subStreams[static_cast<size_t>(index)];
    if (slot == nullptr) return;
    slot = nullptr;
    tell = std::any_of(subStreams.begin(), subStreams.end(), [](CQVLInStream* s) { return s != nullptr; });
    // The last one ends the link; a parent that no longer serves is not told.
    if (!tell) state_ = kDead;
  }
  // Done after the slots' lock is released: the update calls into the channel and goes through the
  // slots again in UpdateInStreamParents.
  if (tell) {
    channel_->CalibrateParentBW(*this, NeedKbps());
    UpdateInfo(in_stream, false);
  }
  if (state_ == kDead) Stop(3);
}

// Repeats the sequence last requested on this link. A delete message carries no sequence, so the
// value matters for additions alone.
uint32_t CQVLPeerParent::UpdateInfo(CQVLInStream* in_stream, bool add) {
  if (in_stream == nullptr) return kResultInvalidArgument;
  std::lock_guard update(updateLock_);
  return QueueUpdate(in_stream, add, reqSeq);
}

// The caller holds updateLock_. A link that is not serving is refused, because its mask still
// travels in the service request or it has already ended.
uint32_t CQVLPeerParent::QueueUpdate(CQVLInStream* in_stream, bool add, uint64_t from_sequence) {
  if (!socketOpen_) {
    WEX_LOG_ERROR("error:invalid socket");
    return wex::kSocketCreateFailed;
  }
  if (state_ != kServing) {
    WEX_LOG_ERROR("error:not available parent(%d)", state_.load());
    return kResultParentUnavailable;
  }
  WEX_LOG_INFO("start:%s", ToString().c_str());
  // The message names a single sub-stream by its mask bit: index 3 gives 0x8.
  const uint32_t bits = 1u << in_stream->index();
  const uint8_t param =
      SvcUpdateParam(add, channel_->IsStarting(), channel_->IsAudioOnly(), channel_->IsVideoOnly());
  // The time-out is stored with the message, so a later change by SetTimeouts does not affect what
  // is already queued.
  Outgoing message{add ? QvlMsg::QVL_SVC_ADD_EX : QvlMsg::QVL_SVC_DEL_EX, sendTimeoutMs_.load(), true, {}};
  uint32_t result = add ? BuildFor(message.code, SvcAddExBody{channel_->SessionId(), bits, from_sequence}, param,
                                   message.wire)
                        : BuildFor(message.code, SvcDelExBody{channel_->SessionId(), bits}, param, message.wire);
  if (result == kResultOk) result = Queue(std::move(message));
  // Once the request is queued, every attached in-stream records this link as its current parent
  // and in its list of previous ones.
  if (result == kResultOk) UpdateInStreamParents();
  return result;
}

// Takes a whole message built elsewhere, header included. It goes out with the short time-out and
// without the cancel test, so a stop does not cut its send short.
uint32_t CQVLPeerParent::QueueNotice(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize) return kResultInvalidArgument;
  if (!socketOpen_) return wex::kSocketCreateFailed;
  if (state_ != kServing) return kResultParentUnavailable;
  // The code is the big-endian pair at bytes 2 and 3 (0x12, 0x34 gives 0x1234); the writer uses it
  // just for its error text.
  const uint16_t code = static_cast<uint16_t>(message[2] << 8 | message[3]);
  return Queue(Outgoing{code, kQuickSendTimeoutMs, false, {message.begin(), message.end()}});
}

// Asks again for every attached sub-stream, each from its next missing unit. The pointers are
// copied first because QueueUpdate takes the slots' lock itself.
void CQVLPeerParent::UpdateAllSubStream() {
  WEX_LOG_INFO("start");
  std::vector<CQVLInStream*> attached;
  {
    SyncHold hold(subStreamLock);
    std::copy_if(subStreams.begin(), subStreams.end(), std::back_inserter(attached),
                 [](CQVLInStream* in_stream) { return in_stream != nullptr; });
  }
  // The in-streams outlive the link: they are used after the slots' lock.
  std::lock_guard update(updateLock_);
  for (CQVLInStream* in_stream : attached) {
    // The next unit of the same sub-stream lies one full round later: with 8 sub-streams, 43 is
    // followed by 51, and both belong to slot 3.
    reqSeq = static_cast<uint64_t>(in_stream->final_sequence() + substreams_);
    QueueUpdate(in_stream, true, reqSeq);
  }
  WEX_LOG_INFO("end");
}

// The load is given back in one sum, three slots at 375 making 1125. A second call finds no filled
// slot and gives nothing back twice.
void CQVLPeerParent::DetachAllSubStream() {
  int32_t cleared = 0;
  {
    SyncHold hold(subStreamLock);
    for (CQVLInStream*& slot : subStreams) {
      if (slot != nullptr) ++cleared;
      slot = nullptr;
    }
  }
  if (cleared > 0) channel_->CalibrateParentBW(*this, NeedKbps() * cleared);
}

// Bit i stands for slot i: slots 0 and 3 filled give 0x9.
uint32_t CQVLPeerParent::GetStreamMask() {
  SyncHold hold(subStreamLock);
  uint32_t mask = 0;
  for (size_t i = 0; i < subStreams.size(); ++i) {
    if (subStreams[i] != nullptr) mask |= 1u << i;
  }
  return mask;
}

// Takes ownership of the unit when it returns kResultOk; on any other result the caller still owns
// it. Sequence 43 with 8 sub-streams goes to slot 3. The slots' lock is held through AddData, so a
// detach cannot empty the slot halfway.
uint32_t CQVLPeerParent::PushData(CQVLStreamData* unit) {
  if (unit == nullptr) return kResultInvalidArgument;
  SyncHold hold(subStreamLock);
  const int64_t sequence = unit->sequence();
  const int64_t index = sequence % substreams_;
  // A negative sequence leaves a negative remainder in C++, which must not be used as an index.
  CQVLInStream* in_stream = index >= 0 ? subStreams[static_cast<size_t>(index)] : nullptr;
  if (in_stream == nullptr) {
    uint32_t mask = 0;
    for (size_t i = 0; i < subStreams.size(); ++i) mask |= subStreams[i] != nullptr ? 1u << i : 0;
    WEX_LOG_ERROR("error:not my data([%s]%lld,curIdxs=0x%08X)", ToString().c_str(), static_cast<long long>(sequence),
                  mask);
    // A unit for an empty slot is dropped without an error: a parent may still be sending a
    // sub-stream just detached, and that must not end the link.
    delete unit;
    return kResultOk;
  }
  return in_stream->AddData(unit, IsServerParent());
}

bool CQVLPeerParent::FindInStreamPeer(const CQVLPeer& peer) {
  SyncHold hold(subStreamLock);
  return std::any_of(subStreams.begin(), subStreams.end(), [&](CQVLInStream* in_stream) {
    return in_stream != nullptr && in_stream->HasPrevParent(peer);
  });
}

void CQVLPeerParent::UpdateInStreamParents() {
  SyncHold hold(subStreamLock);
  for (CQVLInStream* in_stream : subStreams) {
    if (in_stream == nullptr) continue;
    in_stream->SetParent(*this);
    in_stream->AddPrevParent(*this);
  }
}

uint32_t CQVLPeerParent::BuildFor(uint16_t code, const MessageBody& body, uint8_t param, std::vector<uint8_t>& wire) {
  uint64_t chid = channel_->GetChID();
  // A service request to another server names this link's channel id; everything else carries the
  // id of the channel.
  if (code == QvlMsg::QVL_SVC_REQ_EX && IsOtherServer()) chid = channelId;
  const uint32_t result = BuildMessage(code, chid, body, wire, param, channel_->ProtocolVersion());
  if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:creating 0x%04X", result, code);
  return result;
}

// The one way to send while the link serves. It does not wait for the socket, so callers on other
// threads are not slowed by a parent that reads slowly.
uint32_t CQVLPeerParent::Queue(Outgoing message) {
  const size_t length = message.wire.size();
  {
    std::lock_guard hold(sendLock_);
    // Once the writer has ended nothing would take the message out again, so it is refused instead
    // of lying there.
    if (writerEnded_) return wex::kSocketCreateFailed;
    if (sendBytes_ + length <= kParentSendQueueByteLimit) {
      sendBytes_ += length;
      sendQueue_.push_back(std::move(message));
      sendWake_.notify_one();
      return kResultOk;
    }
  }
  // A parent that takes nothing for this long fails as a send that timed out.
  WEX_LOG_ERROR("error:send queue full(0x%X,%s),len=%zu", message.code, ToString().c_str(), length);
  // Outside the block on purpose: Fail ends in Stop, which takes sendLock_ as well.
  Fail(wex::kSocketSendFailed);
  return wex::kSocketSendFailed;
}

// Sends queued messages in order, one at a time, and is the socket's only writer until ReceiveLoop
// has joined it.
void CQVLPeerParent::WriteLoop() {
  for (;;) {
    Outgoing next;
    {
      std::unique_lock hold(sendLock_);
      sendWake_.wait(hold, [this] { return !sendQueue_.empty() || stopped(); });
      // The queue is tested before the stop, so what was queued earlier is still tried. The end is
      // marked under the same hold that found the queue empty; no message can slip in between.
      if (sendQueue_.empty()) {
        writerEnded_ = true;
        return;
      }
      // Moved out so that the send runs without the lock and new messages can be queued meanwhile.
      next = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      sendBytes_ -= next.wire.size();
    }
    socket->m_sendTimeout = next.timeout_ms;
    const int length = static_cast<int>(next.wire.size());
    const uint32_t result = next.with_cancel ? socket->SendDataWithCB(next.wire.data(), length, Cancelled, this)
                                             : socket->SendData(next.wire.data(), length);
    if (result == kResultOk) continue;
    WEX_LOG_ERROR("error[0x%08X]:send 0x%X(%s),len=%d", result, next.code, ToString().c_str(), length);
    {
      std::lock_guard hold(sendLock_);
      writerEnded_ = true;
      sendQueue_.clear();
      sendBytes_ = 0;
    }
    // The failed send may have left half a message on the wire. The flag keeps ReceiveLoop from
    // adding a viewer stop that the parent would read as the rest of it.
    writeBroken_ = true;
    // Our own stop cuts a wait short; any other failure is the parent's.
    if (!stopped()) Fail(result);
    return;
  }
}

// Writes directly, past the queue, so it needs a moment with no writer running: during
// RequestService, and after ReceiveLoop has joined the writer.
uint32_t CQVLPeerParent::SendMessage(uint16_t code, const MessageBody& body, uint8_t param, bool with_cancel) {
  std::vector<uint8_t> wire;
  uint32_t result = BuildFor(code, body, param, wire);
  if (result != kResultOk) return result;
  const int length = static_cast<int>(wire.size());
  result = with_cancel ? socket->SendDataWithCB(wire.data(), length, Cancelled, this)
                       : socket->SendData(wire.data(), length);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:send 0x%X(%s),len=%d", result, code, ToString().c_str(), length);
  }
  return result;
}

HeaderCheck CQVLPeerParent::ReceiveCheck() { return {ExpectedChid(), channel_->ProtocolVersion(), kPayloadLimit}; }

uint32_t CQVLPeerParent::Start(uint64_t request_sequence) {
  // Until it serves, the link's socket is this thread's alone.
  uint32_t result = kResultOk;
  WEX_LOG_INFO("start:%s,reqSeq#=%lld", ToString().c_str(), static_cast<long long>(request_sequence));
  svcResult = 0;
  ackCode = 0;
  if (socket->m_socket >= 0) {
    WEX_LOG_ERROR("error:already established socket");
    result = wex::kSocketCreateFailed;
  } else if (channel_->IsStopped() || stopped()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    result = kResultAlreadyStopped;
  } else {
    result = RequestService();
  }
  restoreStream = nullptr;
  // The open flag falls before the descriptor is closed, so that nothing is queued for a socket
  // that is going away.
  if (result != kResultOk && socket->m_socket >= 0) {
    socketOpen_ = false;
    close(socket->m_socket);
    socket->m_socket = -1;
  }
  if (result != kResultOk) {
    // A failed start gives back the load booked for each slot, and the dead state releases an
    // AttachSubStream still waiting for the link to serve.
    DetachAllSubStream();
    state_ = kDead;
  }
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// The whole handshake in order: connect, request, read the reply's header and then its body, let
// the channel handle a redirection or alert, acknowledge, and start receiving. Any result but
// kResultOk, including the parent's own refusal code, makes Start close the socket.
uint32_t CQVLPeerParent::RequestService() {
  const uint32_t mask = GetStreamMask();
  SvcReqExBody request{channel_->SessionId(), mask, reqSeq, SvcQueueSeconds(channel_->VideoQueueGap())};
  const bool ask_key_frame = channel_->Params().Get(SysParam::QVL_INITIAL_KEYFRAME_REQ) != 0 && channel_->IsStarting();
  const uint8_t param = SvcRequestParam(ask_key_frame, (channel_->OpMode() & kOpModeRelay) != 0,
                                        channel_->IsAudioOnly(), channel_->IsVideoOnly(), true);

  std::u16string address = channel_->SelectAddress(ipv4, ipv6);
  // When the channel picks no address, the IPv4 one is used, or the IPv6 one if that is empty.
  if (address.empty()) address = ipv4.empty() ? ipv6 : ipv4;
  const std::string host = WideToUTF8(address);
  uint32_t result = socket->ConnectHostWithCB(host.c_str(), port, Cancelled, this);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, host.c_str(), port);
    return result;
  }
  socketOpen_ = true;
  if ((result = SendMessage(QvlMsg::QVL_SVC_REQ_EX, request, param)) != kResultOk) return result;

  FrameAssembler frames(ReceiveCheck());
  socket->m_recvTimeout = recvTimeoutMs_;
  // The first read brings just the header, so a wrong channel, version or message code is refused
  // before any time is spent waiting for the body.
  if ((result = wex::RecvWanted(*socket, frames, Cancelled, this)) != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s)", result, ToString().c_str());
    return result;
  }
  if (frames.failed()) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", frames.error());
    return frames.error();
  }
  const uint16_t code = frames.header()->code;
  if (code != QvlMsg::QVL_SVC_RES && code != QvlMsg::QVL_REDIRECT_INFO && code != QvlMsg::QVL_REDIRECT_INFO_EX &&
      code != QvlMsg::ALERT) {
    WEX_LOG_ERROR("error:unexpected msg(0x%X,0x%X)", QvlMsg::QVL_SVC_RES, code);
    return kResultUnexpectedMessage;
  }
  if ((result = wex::RecvWanted(*socket, frames, Cancelled, this)) != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", result, host.c_str(), port, frames.header()->length);
    return result;
  }
  Frame reply;
  frames.Next(reply);
  const QVL_MSG_HEADER& header = reply.header;
  const std::vector<uint8_t>& body = reply.body;
  DecodeResult decoded = DecodeMessage(header, body);
  // A redirection or alert has to reach the channel before the tests below: the alert's error is
  // read back from LastError, and a redirection ends this link with kSvcNoBandwidth.
  if (decoded.result == kResultOk && header.code != QvlMsg::QVL_SVC_RES) {
    decoded.result = channel_->ProcessParentMessage(*this, decoded.message, body);
  }
  if (decoded.result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", decoded.result, header.code);
    return decoded.result;
  }
  if (header.code == QvlMsg::ALERT) {
    result = channel_->LastError();
    WEX_LOG_ERROR("error[0x%08X]:alert", result);
    // An alert without a recorded error must still fail, or Start would report success for a link
    // that never got a receive thread.
    if (result == kResultOk) {
      WEX_LOG_ERROR("weird situation(force it to make error)");
      result = kResultInvalidLength;
    }
    return result;
  }
  if (header.code != QvlMsg::QVL_SVC_RES) {
    WEX_LOG_INFO("received the redirection list");
    return kSvcNoBandwidth;
  }
  svcResult = std::get<SvcResBody>(decoded.message.body).result;
  WEX_LOG_INFO("retCode=0x%08X", svcResult);
  if (svcResult != kSvcServed) {
    WEX_LOG_ERROR("failed to be served(0x%08X)", svcResult);
    return svcResult;
  }

  // A link opened to restore one in-stream is useless if another connection has taken it up
  // meanwhile. The parent then gets the acknowledgement -1, sent as 0xFFFFFFFF, and the link is
  // given up.
  if (restoreStream != nullptr) {
    if (!channel_->IsAlreadyEstablished(restoreStream->index())) {
      WEX_LOG_INFO("OK, get started with this connection(%s,stream=%d)", ToString().c_str(), restoreStream->index());
      ackCode = 0;
    } else {
      WEX_LOG_ERROR("error:discard this connection");
      ackCode = -1;
    }
  }
  WEX_LOG_INFO("ackCode=0x%08X", static_cast<uint32_t>(ackCode));
  // Sent for a refusal too, so that the parent learns of it before the socket closes.
  if ((result = SendMessage(QvlMsg::QVL_SVC_ACK, SvcAckBody{static_cast<uint32_t>(ackCode)})) != kResultOk) return result;
  if (ackCode != 0) return static_cast<uint32_t>(ackCode);

  SetTimeouts(kSocketTimeoutMs, kSocketTimeoutMs, kSocketTimeoutMs, kSocketWaitSliceMs);
  if (!IsServerParent() && channel_->OpenTick() != 0 && WholeSeconds(channel_->VideoQueueGap()) <= 4) {
    // Little is queued: a stalled peer is left before the player runs dry.
    int short_ms = channel_->Params().Get(SysParam::QVL_OLD_BUF_STRATEGY) == 0 ? 250 : 1000;
    SetTimeouts(kQuickSendTimeoutMs, short_ms, short_ms, 100);
  }
  // Set before the threads exist, so updates may be queued from here on; they wait in the queue
  // until the writer runs.
  state_ = kServing;
  {
    // Join takes the same lock, so it meets either no thread or one fully assigned.
    std::lock_guard<std::mutex> hold(threadsLock_);
    receiving_ = true;
    receiveThread_ = std::thread([this] { ReceiveLoop(); });
  }
  UpdateInStreamParents();
  return kResultOk;
}

// Body of the receive thread, which also owns the end of the link. Each pass checks the stop event
// and then reads one whole message.
void CQVLPeerParent::ReceiveLoop() {
  recvStartTick = Now();
  frames_ = FrameAssembler();
  headerScreened_ = false;
  monitorThread_ = std::thread([this] { MonitorLoop(); });
  writerThread_ = std::thread([this] { WriteLoop(); });
  WEX_LOG_INFO("start:[%s]", ToString().c_str());
  bool stop_seen = false;
  while (!stop_seen) {
    // A poll without waiting: 0 means the stop is set, 2 that the wait itself failed, and anything
    // else that the link goes on.
    int wait = stopEvent.Wait(0);
    if (wait == 2) {
      WEX_LOG_ERROR("error[%u]:wait for object", 0u);
      Fail(kResultInvalidLength);
      break;
    }
    if (wait == 0) {
      stop_seen = true;
      break;
    }
    // One exact read per piece: a header, then the body it announces.
    uint32_t step = kResultOk;
    // The first round brings the header and the second its body. A header still pending after
    // Received means the message is incomplete; once it is null the loop returns to the stop test.
    do {
      const QVL_MSG_HEADER* pending = frames_.header();
      const uint32_t body_length = pending != nullptr ? pending->length : 0;
      // Renewed before each read, so a header is checked against the channel's current protocol
      // version and id.
      frames_.set_check(ReceiveCheck());
      socket->m_recvTimeout = recvTimeoutMs_;
      step = wex::RecvWanted(*socket, frames_, Cancelled, this);
      if (step != kResultOk) {
        if (pending == nullptr) {
          WEX_LOG_ERROR("error[0x%08X]:receive header(%s)", step, ToString().c_str());
        } else {
          WEX_LOG_ERROR("error[0x%08X]:receive data(%s),len=%u", step, ToString().c_str(), body_length);
        }
        break;
      }
      // RecvWanted has already put the bytes into frames_, so no more are passed in; the call just
      // works through what is complete.
      step = Received({});
    } while (step == kResultOk && frames_.header() != nullptr);
    // A receive our own stop cut short is the stop, not a failure of the parent.
    if (step != kResultOk && !(stopped() && state_ == kServing)) Fail(step);
  }
  // The writer ends once stopped, after sending what was queued; then this thread is
  // the only one writing. Nothing follows a send that failed part way.
  writerThread_.join();
  const uint32_t result = receiveResult_.load();
  // Reached after a failure as well: Fail sets the stop event, and the next pass leaves by the
  // stop. A failed stop message is tried once more.
  if (stop_seen && !writeBroken_) {
    WEX_LOG_INFO("stop:i got it");
    uint32_t sent = SendViewerStop();
    if (sent != kResultOk) {
      WEX_LOG_WARN("error[0x%08X]:retry to send QVL_VIEWER_STOP to %s", sent, ToString().c_str());
      sent = SendViewerStop();
      if (sent != kResultOk) WEX_LOG_ERROR("error[0x%08X]:send QVL_VIEWER_STOP to %s", sent, ToString().c_str());
    }
  }
  EndReceiving();
  // Reported after EndReceiving, so the channel hears of the loss with the socket closed and the
  // slots empty. A parent that ended the link with its own QVL_SVC_STOP leaves the result at
  // kResultOk and is not reported here.
  if (state_ == kDead && result != kResultOk) channel_->ParentDropped(*this, result);
  WEX_LOG_INFO("end[0x%08X]", result);
  receiving_ = false;
}

// Handles every complete message in the assembler, then returns kResultOk to ask for more bytes.
// An error, or a stop raised by a message, ends it at once.
uint32_t CQVLPeerParent::Received(std::span<const uint8_t> bytes) {
  frames_.set_check(ReceiveCheck());
  frames_.Append(bytes);
  for (;;) {
    const QVL_MSG_HEADER* header = frames_.header();
    if (frames_.failed()) {
      WEX_LOG_ERROR("error[0x%08X]:invalid msg", frames_.error());
      return frames_.error();
    }
    if (header == nullptr) return kResultOk;
    // The same header is met twice, on arrival and again with its body. The flag keeps the second
    // pass from screening it again and allocating another unit.
    if (!headerScreened_) {
      if (uint32_t refused = ScreenHeader(*header); refused != kResultOk) return refused;
      headerScreened_ = true;
    }
    Frame message;
    if (frames_.Next(message) != FrameAssembler::Status::Ready) return kResultOk;
    headerScreened_ = false;
    const bool media = message.header.code == QvlMsg::QVL_VIDEO_DATA || message.header.code == QvlMsg::QVL_AUDIO_DATA;
    const uint32_t result = media ? ReceiveMedia(message) : ReceiveControl(message);
    if (result != kResultOk || stopped()) return result;
  }
}

// Runs before the body is read, so a media record that is too short or cannot be allocated ends
// the link first. The unit made here waits in unit_ for ReceiveMedia.
uint32_t CQVLPeerParent::ScreenHeader(const QVL_MSG_HEADER& header) {
  if (header.code != QvlMsg::QVL_VIDEO_DATA && header.code != QvlMsg::QVL_AUDIO_DATA) return kResultOk;
  const uint32_t type = header.code == QvlMsg::QVL_VIDEO_DATA ? kMediaVideo : kMediaAudio;
  const uint32_t length = header.length;
  // Nothing of a record shorter than its head and trailer is read.
  if (!MediaRecordLengthAcceptable(length)) {
    WEX_LOG_ERROR("error:too short data(type=%u,len=%u)", type, length);
    return kResultInvalidLength;
  }
  unit_ = std::make_unique<CQVLStreamData>(type, length);
  if (!unit_->valid() || unit_->buffer().data == nullptr) {
    WEX_LOG_ERROR("error:create stream data(type=%d,len=%u)", static_cast<int>(type), length);
    unit_.reset();
    return kResultInvalidLength;
  }
  return kResultOk;
}

uint32_t CQVLPeerParent::ReceiveMedia(const Frame& message) {
  const QVL_MSG_HEADER& header = message.header;
  const uint32_t type = header.code == QvlMsg::QVL_VIDEO_DATA ? kMediaVideo : kMediaAudio;
  std::unique_ptr<CQVLStreamData> unit = std::move(unit_);
  // The buffer was made for the length in this same header, so the body fits.
  std::copy(message.body.begin(), message.body.end(), unit->buffer().data);
  uint32_t result = unit->ReadReceived(header.param);
  if (result != kResultOk) return result;
  if (firstUnit_) {
    firstUnit_ = false;
    WEX_LOG_INFO("first data(%d)=%lld(%lld)", static_cast<int>(type), static_cast<long long>(unit->sequence()),
                 static_cast<long long>(unit->number()));
  }
  if (UnwantedTooLong(type, unit->record_payload_length())) return kResultInvalidLength;
  // Released before the push because PushData may delete the unit or pass it on; only a failed
  // push gives it back to be deleted here.
  CQVLStreamData* handed = unit.release();
  result = PushData(handed);
  if (result != kResultOk) {
    delete handed;  // refused: still ours
    WEX_LOG_ERROR("error[0x%08X]:push data", result);
  }
  return result;
}

// Measures how long a parent has kept sending full units of the kind this node does not want. In
// audio-only mode, a full video unit at 1000 ms starts the time; another at 6000 ms is still
// accepted, and one at 6001 ms ends the link. An unwantedSince_ of 0 means no time is running.
bool CQVLPeerParent::UnwantedTooLong(uint32_t stream_type, uint32_t payload_length) {
  const bool audio_only = channel_->IsAudioOnly();
  const bool video_only = channel_->IsVideoOnly();
  const bool unwanted = (audio_only && video_only) || (audio_only && stream_type == kMediaVideo) ||
                        (video_only && stream_type == kMediaAudio);
  // Only the mode's end or a hollow unit (the parent keeps the sequence running with
  // those) clears the time: wanted units between full unwanted ones do not.
  if ((!audio_only && !video_only) || (unwanted && payload_length == 0)) {
    unwantedSince_ = 0;
    return false;
  }
  if (!unwanted) return false;
  const uint64_t now = Now();
  if (unwantedSince_ == 0) {
    unwantedSince_ = now;
    return false;
  }
  if (now - unwantedSince_ > kUnwantedLimitMs) {
    WEX_LOG_ERROR("error:parent may not support audio only(%lld)(%s)", static_cast<long long>(now - unwantedSince_),
                  ToString().c_str());
    return true;
  }
  return false;
}

// Passes each decoded message to the channel, except the parent's stop, which ends the link here
// as dead but without an error result.
uint32_t CQVLPeerParent::ReceiveControl(const Frame& message) {
  const QVL_MSG_HEADER& header = message.header;
  const std::vector<uint8_t>& body = message.body;
  if (stopped()) return kResultOk;
  DecodeResult decoded = DecodeMessage(header, body);
  if (decoded.result == kResultOk) {
    if (header.code == QvlMsg::QVL_SVC_STOP) {
      WEX_LOG_INFO("parent stop(%s)", ToString().c_str());
      state_ = kDead;
      Stop(3);
    } else {
      decoded.result = channel_->ProcessParentMessage(*this, decoded.message, body);
    }
  }
  if (decoded.result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", decoded.result, header.code);
    return decoded.result;
  }
  // The exchange uses up the request, so it cuts the link once. ReceiveLoop reports the returned
  // code to Fail again, which keeps the first result.
  if (cutDown.exchange(false)) {
    WEX_LOG_INFO("forced connection down(ch=%lld)", static_cast<long long>(channel_->GetChID()));
    Fail(wex::kSocketSendFailed);
    // Closed once the writer has ended: it may be sending on it now.
    shutdown(socket->m_socket, SHUT_RDWR);
    return wex::kSocketSendFailed;
  }
  return kResultOk;
}

// Sent without the cancel test: stopped() is already true by now, and the test would cut the
// message off at once. The short time-out limits the wait instead.
uint32_t CQVLPeerParent::SendViewerStop() {
  if (socket->m_socket < 0) return CWexSocket::kClosed;
  socket->m_sendTimeout = kQuickSendTimeoutMs;
  // A dead link gives 5 whatever reason Stop recorded first, the same code that reason 3 maps to.
  if (state_ == kDead) stopReason = 5;
  return SendMessage(QvlMsg::QVL_VIEWER_STOP_EX, ViewerStopExBody{channel_->SessionId(), stopReason}, 0, false);
}

void CQVLPeerParent::EndReceiving() {
  if (state_ == kDead) {
    WEX_LOG_INFO("something wrong happened, so need to notify");
    // The notices must go out while the slots are still filled; DetachAllSubStream at the end
    // leaves nobody to tell.
    SyncHold hold(subStreamLock);
    for (CQVLInStream* in_stream : subStreams) {
      if (in_stream != nullptr) in_stream->NotifyFromPeer(this, kRestoreEvent);
    }
  }
  // The monitor waits on the stop event, which is set by now.
  stopEvent.Set();
  if (monitorThread_.joinable()) {
    WEX_LOG_INFO("now waiting for monitoring thread termination...");
    monitorThread_.join();
    WEX_LOG_INFO("waiting OK");
  }
  // The monitor and the writer have ended: the socket is this thread's.
  if (socket->m_socket >= 0) {
    socketOpen_ = false;
    // Our side is ended first, then unread input is taken in: closing a TCP socket with unread
    // data resets the connection, and the parent could lose the stop message just sent.
    shutdown(socket->m_socket, SHUT_WR);
    DrainReceived(socket->m_socket);
    close(socket->m_socket);
    socket->m_socket = -1;
  }
  DetachAllSubStream();
}

void CQVLPeerParent::MonitorLoop() {
  WEX_LOG_INFO("start:%s", ToString().c_str());
  const uint64_t open_tick = channel_->OpenTick();
  const auto copy_time = static_cast<uint64_t>(
      std::max(0, channel_->Params().Get(SysParam::QVL_DEFAULT_INITIAL_COPY_TIME)));
  if (open_tick != 0 && Now() - open_tick > copy_time) {
    // Once the initial copy time is over, a short queue is watched more often: up to 4 s queued
    // gives a check every second, 5 s every 2, and 6 s or more every 3.
    monitorPeriod = std::clamp(WholeSeconds(channel_->VideoQueueGap()) - 3, 1, 3);
  }
  uint32_t result = kResultOk;
  for (;;) {
    // The period is read anew and held to 1 to 10 seconds on each round, as it may change while
    // the thread runs. The wait doubles as the stop test, so a stop ends it early.
    int wait = stopEvent.Wait(static_cast<uint32_t>(std::clamp(monitorPeriod.load(), 1, 10)) * 1000);
    if (wait == 2) {
      WEX_LOG_ERROR("error[%u]:wait for object", 0u);
      result = kResultInvalidLength;
      break;
    }
    if (wait == 0) {
      WEX_LOG_INFO("stop:i got it");
      break;
    }
    if (stopped()) {
      WEX_LOG_ERROR("error:already stopped");
      continue;
    }
    // A server is measured like a peer when this node works as a relay; otherwise it goes to
    // MonitorServerParent.
    if (!IsServerParent() || (channel_->OpMode() & kOpModeRelay) != 0) {
      WEX_LOG_INFO("check current bandwidth");
      uint64_t hold_on = channel_->HoldOnTick();
      // For kHoldOnMs after the hold-on tick the bandwidth is not judged, and the receive time-out
      // is set back to the normal length.
      if (hold_on != 0 && Now() - hold_on <= kHoldOnMs) {
        recvTimeoutMs_ = kSocketTimeoutMs;
      } else {
        MonitorCurBandwidth();
      }
    } else {
      MonitorServerParent();
    }
  }
  WEX_LOG_INFO("end[0x%08X]", result);
}

// A server gets the long receive time-out and a check every 3 seconds. Beyond that it decides
// whether some in-streams should hear that they hang on a server.
void CQVLPeerParent::MonitorServerParent() {
  recvTimeoutMs_ = kLongSocketTimeoutMs;
  monitorPeriod = 3;
  const CQVLSysParam& params = channel_->Params();
  ServerNoticeInput input;
  // Counted from the link's construction at first and from the last notice after that, so even the
  // first notice waits out the cooling time.
  input.elapsed_ms = Now() - serverNoticeTick;
  input.cooling_s = params.Get(SysParam::QVL_DEFAULT_SERVER_CONNECTED_COOLING_TIME);
  input.p2p_mode = channel_->P2PMode();
  input.children_streams = channel_->ChildrenServingStreamCount();
  input.substreams = substreams_;
  input.carries_all = std::popcount(GetStreamMask()) >= substreams_;
  input.chid = channel_->GetChID();
  input.sid = channel_->SessionId();
  input.modulus = params.Get(SysParam::QVL_PUSH_PEER_MODULUS);
  if (!ServerNoticeDue(input)) return;
  WEX_LOG_INFO("server connected");
  {
    SyncHold hold(subStreamLock);
    // Filled slots are told from the lowest index up until the quota is used: with 8 sub-streams,
    // the first two attached ones.
    int left = ServerNoticeCount(substreams_);
    for (CQVLInStream* in_stream : subStreams) {
      if (left == 0) break;
      if (in_stream == nullptr) continue;
      in_stream->NotifyFromPeer(this, kServerConnectedEvent);
      --left;
    }
  }
  serverNoticeTick = Now();
}

}  // namespace qvl
