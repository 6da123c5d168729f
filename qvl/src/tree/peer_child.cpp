/*
 * Serves one connected child peer over a single socket that two threads share. The serving thread
 * reads the first request: a query is answered and the connection ends, while an admitted and
 * acknowledged service request leads into a loop that sends waiting messages first and then one
 * media unit at a time. The receive thread starts only once service is agreed, and handles
 * sub-stream changes, viewer stops and messages for the channel. Other threads hand in work
 * through PushMsg and TakeUnit, which only queue it under msgLock and dataLock. Stop just raises a
 * flag and wakes the serving thread; both threads then run out by themselves and the destructor
 * joins them.
 */
#include "tree/peer_child.h"

#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>

#include "settings/text_codec.h"
#include "tree/peer_childs.h"
#include "wex/file_log.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

constexpr uint32_t kPayloadLengthOffset = 44;
constexpr uint32_t kAlertBodyCode = 0;

int StreamCount(uint32_t mask) { return std::popcount(mask); }

// Longest single poll while a Transfer watches a child, so a stop is noticed after about 50 ms and
// not only when the stall time has run out.
constexpr int kCancelSliceMs = 50;

// The child's two threads use the one socket at once, so every transfer here leaves the
// descriptor's flags alone: each call is non-blocking by itself and waits with poll.
// `stall_ms` bounds each wait for progress; `deadline_ms` (0: none) the whole call.
uint32_t Transfer(int fd, bool sending, iovec* parts, int count, int stall_ms, uint64_t deadline_ms,
                  const wex::SteadyClock& clock, CQVLPeerChild* cancel_for) {
  auto now_ms = [&] { return static_cast<uint64_t>(clock() / 1'000'000); };
  // Every successful move pushes this end forward again, so a large transfer may take longer than
  // stall_ms as long as bytes keep flowing; deadline_ms is never extended.
  uint64_t stall_end = now_ms() + static_cast<uint64_t>(stall_ms);
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sending ? ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) {
      size_t moved = static_cast<size_t>(n);
      // Steps past the finished parts and trims the one cut short; the caller's iovec array is
      // used up on the way. With parts of 20 and 1000 bytes and 520 moved, the first is passed,
      // 500 remain, and the second now starts at its byte 500 with 500 to go. The >= also skips an
      // empty last part, which would otherwise leave the loop asking for a zero-byte transfer.
      while (count > 0 && moved >= parts->iov_len) {
        moved -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + moved;
        parts->iov_len -= moved;
      }
      stall_end = now_ms() + static_cast<uint64_t>(stall_ms);
      continue;
    }
    if (n == 0 && !sending) return wex::kSocketClosed;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sending ? wex::kSocketSendFailed : wex::kSocketRecvFailed;
    const uint64_t now = now_ms();
    uint64_t end = stall_end;
    if (deadline_ms != 0) end = std::min(end, deadline_ms);
    // Both ends are checked only when the socket would block, so bytes that are already waiting
    // are still taken after the time is up.
    if (now >= end) return sending ? wex::kSocketSendFailed : wex::kSocketRecvFailed;
    if (cancel_for != nullptr && cancel_for->IsAlreadyStopped()) return kResultAlreadyStopped;
    pollfd wait{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    // With 5000 ms left, a watched transfer sleeps at most 50 ms and an unwatched one the full
    // 5000. A poll that merely times out returns 0 and goes round to try again and recheck the
    // ends.
    const int slice = static_cast<int>(std::min<uint64_t>(end - now, cancel_for != nullptr ? kCancelSliceMs : end - now));
    if (::poll(&wait, 1, slice) < 0 && errno != EINTR) return sending ? wex::kSocketSendFailed : wex::kSocketRecvFailed;
  }
  return kResultOk;
}

// Gives an empty vector when the message cannot be built; SendStopMessages takes an empty reason
// message as nothing to send.
std::vector<uint8_t> WholeMessage(uint16_t code, uint64_t chid, const MessageBody& body, uint8_t version) {
  std::vector<uint8_t> wire;
  if (BuildMessage(code, chid, body, wire, 0, version) != kResultOk) wire.clear();
  return wire;
}

std::vector<uint8_t> U32Body(uint32_t value) {
  BodyWriter out;
  out.U32(value);
  return out.Take();
}

// The unit queues own their raw pointers, so clearing one without deleting its units would leak
// them.
void FreeUnits(std::deque<CQVLStreamData*>& units) {
  for (CQVLStreamData* unit : units) delete unit;
  units.clear();
}

}  // namespace

// Zeroes bytes 44 up to kMediaRecordOverhead and cuts the record there, leaving the first 44 bytes
// as they were. The child still gets a record for a unit whose payload it does not want. A record
// shorter than the overhead, or without data, is left untouched.
void HollowUnit(CQVLStreamData& unit) {
  BIN& record = unit.buffer();
  if (record.data == nullptr || record.length < kMediaRecordOverhead) return;
  std::fill(record.data + kPayloadLengthOffset, record.data + kMediaRecordOverhead, uint8_t{0});
  record.length = kMediaRecordOverhead;
}

// The sub-stream count is held to 1..32: each sub-stream needs one bit of a 32-bit mask, and zero
// would make SubStreamOf divide by zero. lastQueued_ starts at -1 for each sub-stream so that even
// sequence 0 counts as new.
CQVLPeerChild::CQVLPeerChild(ChildListChannel* channel, CQVLPeerChilds* list, AcceptedPeer&& accepted)
    : CQVLPeer(nullptr),
      channel_(channel),
      list_(list),
      substreams_(std::clamp(channel->SubStreamCount(), 1, 32)),
      pending_(std::move(accepted.pending)),
      lastQueued_(static_cast<size_t>(substreams_), -1) {
  socket->m_connectTimeout = kSocketTimeoutMs;
  socket->m_sendTimeout = kSocketTimeoutMs;
  socket->m_recvTimeout = kSocketTimeoutMs;
  socket->m_selectTimeout = kSocketWaitSliceMs;
  const std::u16string address = UTF8ToWide(accepted.address);
  if (accepted.address.find(':') != std::string::npos) {
    ipv6 = address;
  } else {
    ipv4 = address;
  }
  port = accepted.port;
  channelId = channel->GetChID();
  socket->m_socket = accepted.socket;
  // The descriptor now belongs to this child's socket object; -1 leaves the accepted record
  // without a claim on it.
  accepted.socket = -1;
}

// The serving thread is joined first because it is the one that creates recvThread_; after that
// join nobody assigns recvThread_ any more. This must run on another thread than the child's own
// two, since a thread cannot join itself.
CQVLPeerChild::~CQVLPeerChild() {
  Stop(0);
  if (serveThread_.joinable()) serveThread_.join();
  if (recvThread_.joinable()) recvThread_.join();
  std::lock_guard hold(dataLock);
  FreeUnits(dataQueue);
}

bool CQVLPeerChild::Start() {
  try {
    serveThread_ = std::thread([this] { ServeProc(); });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create receiving thread", static_cast<unsigned>(error.code().value()));
    // ServeProc normally sets kEnded, but it never ran here.
    state_ = kEnded;
    return false;
  }
  return true;
}

// Only the first call has an effect, so a later failure does not replace the reason already given.
// It neither joins nor touches the socket, which lets the child's own threads call it on
// themselves. It takes dataLock, so callers let go of that lock first.
void CQVLPeerChild::Stop(int reason) {
  if (stopped_.exchange(true)) return;
  WEX_LOG_INFO("start:reason=%d(%s)", reason, ToString().c_str());
  stopReason_ = reason;
  {
    // Wakes the serving thread's wait for data without losing the wake-up.
    std::lock_guard hold(dataLock);
  }
  dataEvent.notify_all();
  WEX_LOG_INFO("end");
}

// Returns kResultOk even when the message is dropped for exceeding the byte limit, because the
// child is then stopped and the caller has nothing to handle. No wake-up is sent: ServeLoop finds
// the message on its next round, which PopData's kChildDataWaitMs wait bounds while no media
// flows.
uint32_t CQVLPeerChild::PushMsg(std::span<const uint8_t> message) {
  {
    std::lock_guard hold(msgLock);
    if (msgBytes_ + message.size() <= kChildMessageQueueByteLimit) {
      msgBytes_ += message.size();
      msgQueue.emplace_back(message.begin(), message.end());
      return kResultOk;
    }
  }
  WEX_LOG_ERROR("error:child fell behind on messages(%s)", ToString().c_str());
  Stop(kChildStopFailure);
  return kResultOk;
}

int CQVLPeerChild::SubStreamOf(int64_t sequence) const {
  // C++ gives a negative remainder for a negative sequence, hence the second step: with 4
  // sub-streams, 9 maps to 1, and -1 gives -1 + 4 = 3 and not an index below zero.
  return static_cast<int>(((sequence % substreams_) + substreams_) % substreams_);
}

bool CQVLPeerChild::IsRequested(int64_t sequence) const {
  return (reqStreams.load() & (1u << SubStreamOf(sequence))) != 0;
}

uint32_t CQVLPeerChild::QueuedUnits() {
  std::lock_guard hold(dataLock);
  return static_cast<uint32_t>(dataQueue.size());
}

// Takes over every unit and empties the list; hold dataLock. A unit not above the last one queued
// for its sub-stream is deleted, so overlapping fills never send a unit twice. With 4 sub-streams
// and 9 last queued on sub-stream 1, units 5 and 9 go and 13 stays. Units of one sub-stream must
// therefore arrive in rising order, or the lower ones are lost.
void CQVLPeerChild::QueueUnits(std::deque<CQVLStreamData*>& units, bool at_front) {
  std::deque<CQVLStreamData*> kept;
  for (CQVLStreamData* unit : units) {
    int64_t& last = lastQueued_[static_cast<size_t>(SubStreamOf(unit->sequence()))];
    if (unit->sequence() <= last) {
      delete unit;
      continue;
    }
    last = unit->sequence();
    queueBytes_ += unit->buffer().length;
    kept.push_back(unit);
  }
  units.clear();
  // Either way the new units keep their own order; at the front they go out before everything that
  // already waits.
  if (at_front) {
    dataQueue.insert(dataQueue.begin(), kept.begin(), kept.end());
  } else {
    dataQueue.insert(dataQueue.end(), kept.begin(), kept.end());
  }
}

// While isNew is set, a call fills the queue from the channel's media queue, starting with reqSeq,
// and does not queue the unit handed in by itself. Later calls queue a copy of a unit whose
// sub-stream was asked for. A null unit is allowed and can only trigger the first fill.
void CQVLPeerChild::TakeUnit(const CQVLStreamData* unit) {
  bool behind = false;
  {
    std::lock_guard hold(dataLock);
    const size_t before = dataQueue.size();
    if (isNew.load()) {
      WEX_LOG_INFO("new peer:%lld@%s,reqStreams=0x%08X,reqSeq=%lld", static_cast<long long>(peerId),
                   AddressText(ipv4.empty() ? ipv6 : ipv4).c_str(), reqStreams.load(),
                   static_cast<long long>(reqSeq));
      std::deque<CQVLStreamData*> fill;
      // A queue already at or over fillLimit leaves room 0; a plain unsigned subtraction, such as
      // 100 - 120, would wrap to a huge allowance.
      const uint32_t room = fillLimit > dataQueue.size() ? fillLimit - static_cast<uint32_t>(dataQueue.size()) : 0;
      channel_->MediaQueue().SupplementQueueEx(static_cast<int64_t>(reqSeq), reqStreams.load(), &fill, room,
                                               substreams_, keyFrameWanted.load());
      QueueUnits(fill, false);
      isNew = false;
      keyFrameWanted = false;
    } else if (unit != nullptr && IsRequested(unit->sequence())) {
      // The queue deletes what it holds, so it needs an object of its own and the caller keeps the
      // unit. A copy that claims a length but has no data is refused, and unique_ptr frees it
      // because release comes only after the check.
      auto copy = std::make_unique<CQVLStreamData>(*unit);
      if (copy->valid() && (unit->buffer().length == 0 || copy->buffer().data != nullptr)) {
        std::deque<CQVLStreamData*> one{copy.release()};
        QueueUnits(one, false);
      }
    }
    behind = queueBytes_ > kChildQueueByteLimit;
    // Only a queued unit wakes the serving thread (most units are of sub-streams this
    // child did not ask for), and under the lock: a wake-up sent after it would reach a
    // thread that had taken the unit meanwhile and gone back to waiting.
    if (dataQueue.size() > before) {
      dataWakeUps_.fetch_add(1);
      dataEvent.notify_one();
    }
  }
  // Done after the block above has let go of dataLock, since QueuedUnits and Stop each take it
  // themselves.
  if (behind && !stopped_.load()) {
    WEX_LOG_ERROR("error:child fell behind(%s,queued=%u)", ToString().c_str(), QueuedUnits());
    Stop(kChildStopFailure);
  }
}

// Throws out what is queued for sub-streams no longer in reqStreams, so the caller clears the bits
// first. TakeUnit tests the same mask under the same lock and cannot add such units back
// afterwards.
void CQVLPeerChild::FilterData() {
  std::lock_guard hold(dataLock);
  const size_t before = dataQueue.size();
  std::deque<CQVLStreamData*> kept;
  for (CQVLStreamData* unit : dataQueue) {
    if (IsRequested(unit->sequence())) {
      kept.push_back(unit);
    } else {
      queueBytes_ -= unit->buffer().length;
      delete unit;
    }
  }
  dataQueue.swap(kept);
  WEX_LOG_INFO("end:deleted cnt=%d", static_cast<int>(before - dataQueue.size()));
}

// Null means that the wait ran out, or the child stopped, with nothing queued. The limited wait is
// what sends an idle ServeLoop back to look for messages. The caller owns the unit it gets.
std::unique_ptr<CQVLStreamData> CQVLPeerChild::PopData() {
  std::unique_lock hold(dataLock);
  if (dataQueue.empty()) {
    dataEvent.wait_for(hold, std::chrono::milliseconds(kChildDataWaitMs),
                       [this] { return !dataQueue.empty() || stopped_.load(); });
    if (dataQueue.empty()) return nullptr;
  }
  std::unique_ptr<CQVLStreamData> unit(dataQueue.front());
  dataQueue.pop_front();
  // Must come before HollowUnit, which shortens the record: subtracting the shorter length would
  // leave the difference in queueBytes_ for good and in time stop a child that is not behind.
  // Hollowing here and not when queueing makes a change of audioOnly or videoOnly count for units
  // already waiting.
  queueBytes_ -= unit->buffer().length;
  const uint32_t type = unit->stream_type();
  if ((audioOnly.load() && type == kMediaVideo) || (videoOnly.load() && type == kMediaAudio)) HollowUnit(*unit);
  return unit;
}

// After a failed send the child may hold half a message, and anything sent next would be read as
// its rest; linkBroken_ therefore refuses every later send. The transfer does not watch for a
// stop, so a stop cannot cut a message in two and the farewell messages still go out once stopped_
// is set.
uint32_t CQVLPeerChild::SendWhole(const void* data, size_t length, int timeout_ms) {
  if (linkBroken_) return kResultFailed;
  iovec part{const_cast<void*>(data), length};
  // The whole message within the time-out: a child that reads a trickle holds nothing.
  const uint32_t result =
      Transfer(socket->m_socket, true, &part, 1, timeout_ms, Now() + static_cast<uint64_t>(timeout_ms), clock(), nullptr);
  if (result != kResultOk) linkBroken_ = true;
  return result;
}

// Reads exactly what frames_ wants next; no room means nothing is left to read, which counts as
// success. On failure nothing is committed even though some bytes may have been taken off the
// socket, so the position in the stream is lost and the callers give the connection up. Passing
// this lets a stop end the wait.
uint32_t CQVLPeerChild::ReceiveWanted(uint64_t deadline_ms) {
  const std::span<uint8_t> room = frames_.Room();
  if (room.empty()) return kResultOk;
  iovec part{room.data(), room.size()};
  const uint32_t result = Transfer(socket->m_socket, false, &part, 1, kSocketTimeoutMs, deadline_ms, clock(), this);
  frames_.Commit(result == kResultOk ? room.size() : 0);
  return result;
}

// The limits are set before the read so that the header is judged as it comes in: the request and
// its acknowledgement may carry at most kChildRequestBodyLimit, later messages kPayloadLimit. The
// header is filled in even when the check fails. A deadline of 0 leaves only the stall limit.
uint32_t CQVLPeerChild::ReceiveHeader(QVL_MSG_HEADER& header, uint32_t payload_limit, uint64_t deadline_ms) {
  frames_.set_check({channelId, channel_->ProtocolVersion(), payload_limit});
  uint32_t result = ReceiveWanted(deadline_ms);
  if (result != kResultOk) return result;
  header = frames_.last_header();
  return frames_.error();
}

// Follows each successful ReceiveHeader, as in all three callers, because it also takes the
// finished frame out of frames_.
uint32_t CQVLPeerChild::ReceiveBody(std::vector<uint8_t>& body, uint64_t deadline_ms) {
  uint32_t result = ReceiveWanted(deadline_ms);
  if (result != kResultOk) return result;
  Frame message;
  frames_.Next(message);
  body = std::move(message.body);
  return kResultOk;
}

void CQVLPeerChild::ServeProc() {
  // The first rate window starts here, so UpdateRate never measures from an unset time.
  rateTick_ = Now();
  WEX_LOG_INFO("start:from %s:%d", AddressText(ipv4.empty() ? ipv6 : ipv4).c_str(), port);
  bool served = false;
  uint32_t result = AnswerRequest(served);
  // The place among the pending connections is given up whatever the outcome, before the possibly
  // long service begins.
  pending_.Release();
  if (served) {
    WEX_LOG_INFO("get ready for %s", ToString().c_str());
    try {
      recvThread_ = std::thread([this] { ReceiveProc(); });
    } catch (const std::system_error& error) {
      WEX_LOG_ERROR("error[%u]:create receiving thread", static_cast<unsigned>(error.code().value()));
      result = kResultThreadFailed;
    }
  }
  if (served && result == kResultOk) {
    state_ = kServing;
    list_->Admitted(*this);
    ChargeServed(reqStreams.load());
    ServeLoop();
    SendStopMessages();
    // The child sees the end of the stream; the receive thread ends on the stop.
    ::shutdown(socket->m_socket, SHUT_WR);
    WEX_LOG_INFO("now waiting for listening thread termination...");
    // ServeLoop returns only once stopped_ is set, and the receive thread sees that flag within
    // its poll slice, so this join does not wait for the child to send anything.
    recvThread_.join();
    // Only after the join: until it ends, the receive thread may still charge in
    // ProcessSubStreamChange, and such a late charge would never be given back.
    ChargeServed(0);
  }
  if (socket->m_socket >= 0) ::shutdown(socket->m_socket, SHUT_RDWR);
  WEX_LOG_INFO("end[0x%08X]", result);
  // Set last, so whoever sees kEnded finds this thread finished with the child's members.
  state_ = kEnded;
}

// Sets served only when the child was admitted and acknowledged with a zero code; after a query it
// stays false even though the result may be kResultOk, and ServeProc then just closes down.
uint32_t CQVLPeerChild::AnswerRequest(bool& served) {
  served = false;
  QVL_MSG_HEADER header;
  // The whole request arrives within the time-out: a trickling sender keeps no slot.
  const uint64_t deadline = Now() + kSocketTimeoutMs;
  uint32_t result = ReceiveHeader(header, kChildRequestBodyLimit, deadline);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receiving header", result);
    return result;
  }
  std::vector<uint8_t> body;
  if ((result = ReceiveBody(body, deadline)) != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s),len=%u", result, ToString().c_str(), header.length);
    return result;
  }
  pending_.Settle();  // the whole request is in: it keeps its place until answered
  lastHeader = header;
  switch (header.code) {
    case QvlMsg::QVL_MONITOR_REQ:
    case QvlMsg::QVL_MEMBER_LIST_REQ:
    case QvlMsg::QVL_MEMBER_LIST_REQ_EX:
    case QvlMsg::QVL_INFO_REQ: {
      std::vector<uint8_t> answer;
      result = channel_->ChildAnswers().AnswerQuery(*this, header, body, answer);
      if (result == kResultOk && !answer.empty()) result = SendWhole(answer.data(), answer.size(), kSocketTimeoutMs);
      // A query ends the connection whatever its answer.
      return result;
    }
    case QvlMsg::QVL_SVC_REQ:
    case QvlMsg::QVL_SVC_REQ_EX:
      result = AnswerServiceRequest(header, body);
      served = result == kResultOk;
      if (result != kResultOk) {
        WEX_LOG_ERROR("error[0x%08X]:response to %s", result,
                      header.code == QvlMsg::QVL_SVC_REQ ? "QVL_SVC_REQ" : "QVL_SVC_REQ_EX");
      }
      return result;
    default:
      WEX_LOG_ERROR("error:unexpected msg(0x%X)", header.code);
      return kResultUnexpectedMessage;
  }
}

// Brings the plain and the extended request into one SvcRequest, whose first value tells them
// apart. Only the extended form can ask for audio or video alone.
uint32_t CQVLPeerChild::AnswerServiceRequest(const QVL_MSG_HEADER& header, std::span<const uint8_t> body) {
  SvcRequest request;
  request.param = header.param;
  if (header.code == QvlMsg::QVL_SVC_REQ_EX) {
    SvcReqExBody parsed;
    if (ParseBody(body, parsed) != kResultOk) return kResultInvalidLength;
    request = {true, header.param, parsed.session_id, parsed.stream_mask, parsed.start_sequence, parsed.queue_seconds};
    audioOnly = (header.param & kSvcParamAudioOnly) != 0;
    videoOnly = (header.param & kSvcParamVideoOnly) != 0;
  } else {
    SvcReqBody parsed;
    if (ParseBody(body, parsed) != kResultOk) return kResultInvalidLength;
    request = {false, header.param, parsed.session_id, parsed.stream_mask, parsed.start_sequence, parsed.queue_seconds};
  }
  // Only sub-streams the channel has can be served.
  const uint32_t valid = substreams_ >= 32 ? 0xFFFFFFFFu : (1u << substreams_) - 1;
  // With 4 sub-streams valid is 0xF, so a request for 0x13 shrinks to 0x03. The count of 32 has
  // its own case because shifting a 32-bit value by 32 is undefined.
  request.stream_mask &= valid;
  peerId = request.session_id;
  reqSeq = request.start_sequence;
  reqStreams = request.stream_mask;
  keyFrameWanted = (header.param & kSvcParamKeyFrame) != 0;

  // The child's own fields are filled in before this call because Admit is handed the child along
  // with the request. A failure here ends the connection without a reply, whereas a refusal in
  // result is still sent to the child.
  Admission admission = channel_->ChildAnswers().Admit(*this, request);
  resCode = admission.result;
  if (admission.failure != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:processing msg(0x%X)", admission.failure, header.code);
    return admission.failure;
  }
  // Admitted, but none of the sub-streams asked for exists, so there would be nothing to send. A
  // refusal that Admit itself gave keeps its own code.
  if (resCode == kSvcServed && request.stream_mask == 0) resCode = kSvcRefused;
  uint32_t result = kResultOk;
  // The redirect is a complete message and takes the place of the plain QVL_SVC_RES.
  if (resCode == kSvcNoBandwidth && !admission.redirect.empty()) {
    result = SendWhole(admission.redirect.data(), admission.redirect.size(), kSocketTimeoutMs);
  } else {
    std::vector<uint8_t> reply =
        WholeMessage(QvlMsg::QVL_SVC_RES, channel_->GetChID(), SvcResBody{resCode}, channel_->ProtocolVersion());
    result = SendWhole(reply.data(), reply.size(), kSocketTimeoutMs);
  }
  if (result != kResultOk) return result;
  // Only a served child is waited on for its acknowledgement; otherwise the refusal code becomes
  // the result that ServeProc logs at its end.
  if (resCode != kSvcServed) return resCode;
  return ReceiveAck();
}

// The acknowledgement gets a time-out of its own, for header and body together. The child's code
// is returned as it is, so any value other than kResultOk calls the service off.
uint32_t CQVLPeerChild::ReceiveAck() {
  QVL_MSG_HEADER header;
  const uint64_t deadline = Now() + kSocketTimeoutMs;
  uint32_t result = ReceiveHeader(header, kChildRequestBodyLimit, deadline);
  if (result != kResultOk) return result;
  std::vector<uint8_t> body;
  if ((result = ReceiveBody(body, deadline)) != kResultOk) return result;
  if (header.code != QvlMsg::QVL_SVC_ACK) {
    WEX_LOG_ERROR("error:unexpected msg(0x%X,0x%X)", QvlMsg::QVL_SVC_ACK, header.code);
    return kResultUnexpectedMessage;
  }
  SvcAckBody ack;
  if (ParseBody(body, ack) != kResultOk) return kResultInvalidLength;
  ackCode = ack.ack_code;
  WEX_LOG_INFO("ackCode=0x%08X", ackCode);
  return ackCode;
}

// Empties the whole queue before the next media unit is taken. The lock is held only while a
// message is lifted out, so a slow child never blocks a thread inside PushMsg.
void CQVLPeerChild::DrainMessages() {
  for (;;) {
    std::vector<uint8_t> message;
    {
      std::lock_guard hold(msgLock);
      if (msgQueue.empty()) return;
      message = std::move(msgQueue.front());
      msgQueue.pop_front();
      msgBytes_ -= message.size();
    }
    const uint32_t result = SendWhole(message.data(), message.size(), kQuickSendTimeoutMs);
    if (result != kResultOk) {
      const QVL_MSG_HEADER header = DecodeHeader(message).value_or(QVL_MSG_HEADER{});
      WEX_LOG_ERROR("error[0x%08X]:send 0x%X to %s", result, header.code, ToString().c_str());
      Stop(kChildStopFailure);
      return;
    }
  }
}

// Header and record leave in one gathered send, which spares joining them in a new buffer. An
// unknown type is a failure too, and ServeLoop stops the child for it.
uint32_t CQVLPeerChild::SendMedia(const CQVLStreamData& unit) {
  const uint32_t type = unit.stream_type();
  if (type != kMediaVideo && type != kMediaAudio) {
    WEX_LOG_ERROR("error: unexpected data type(0x%X)", type);
    return kResultUnexpectedType;
  }
  const uint16_t code = type == kMediaVideo ? QvlMsg::QVL_VIDEO_DATA : QvlMsg::QVL_AUDIO_DATA;
  const uint32_t length = unit.buffer().length;
  auto header = EncodeHeader(MakeHeader(code, channel_->GetChID(), length, unit.hop_count(), channel_->ProtocolVersion()));
  std::array<iovec, 2> parts{iovec{header.data(), header.size()}, iovec{unit.buffer().data, length}};
  const uint32_t result = linkBroken_ ? kResultFailed
                                      : Transfer(socket->m_socket, true, parts.data(), 2, kSocketTimeoutMs,
                                                 Now() + kSocketTimeoutMs, clock(), nullptr);
  if (result != kResultOk) {
    linkBroken_ = true;
    WEX_LOG_ERROR("error[0x%08X]:send 0x%X message(sock=%d,len=%u)", result, code, socket->m_socket, length + 20);
    return result;
  }
  // Counts the record bytes only, so curBW leaves out the message headers.
  totalSent += length;
  UpdateRate();
  return kResultOk;
}

// Bytes times 8 divided by milliseconds is kbps: 250,000 bytes over 2,000 ms give 1,000. The early
// return also keeps elapsed above zero for the division. Only SendMedia calls this, so curBW keeps
// its last value while no media goes out.
void CQVLPeerChild::UpdateRate() {
  const uint64_t now = Now();
  const uint64_t elapsed = now - rateTick_;
  if (elapsed <= kChildRateWindowMs) return;
  const uint64_t sent = totalSent.load();
  curBW = static_cast<uint32_t>((sent - rateBytes_) * 8 / elapsed);
  rateTick_ = now;
  rateBytes_ = sent;
}

void CQVLPeerChild::ServeLoop() {
  while (!stopped_.load()) {
    DrainMessages();
    // DrainMessages stops the child itself when a send fails; without this check the loop would go
    // on to wait for a unit it could not send.
    if (stopped_.load()) break;
    std::unique_ptr<CQVLStreamData> unit = PopData();
    if (!unit) continue;
    if (unit->buffer().data == nullptr || unit->buffer().length == 0) {
      WEX_LOG_ERROR("error:no real media data(ch=%lld)", static_cast<long long>(channelId));
      continue;
    }
    if (SendMedia(*unit) != kResultOk) Stop(kChildStopFailure);
  }
  WEX_LOG_INFO("stop:i got it");
}

// Runs on the serving thread after its loop, so these messages cannot land inside a media unit.
// The reason, if it has a message of its own, goes before QVL_SVC_STOP; a failure or the child's
// own request sends QVL_SVC_STOP alone. On a broken link SendWhole refuses at once and nothing is
// waited for.
void CQVLPeerChild::SendStopMessages() {
  std::vector<uint8_t> reason_message;
  const uint64_t chid = channel_->GetChID();
  const uint8_t version = channel_->ProtocolVersion();
  switch (stopReason_.load()) {
    case kChildStopChannelStopped:
      reason_message = WholeMessage(QvlMsg::QVL_BROADCAST_STOP_EX, chid, RawBody{U32Body(kAlertBodyCode)}, version);
      break;
    case kChildStopBlocked: reason_message = WholeMessage(QvlMsg::QVL_BROADCAST_BLOCK, chid, RawBody{}, version); break;
    case kChildStopAlert:
      reason_message = WholeMessage(QvlMsg::ALERT, chid, RawBody{U32Body(channel_->LastError())}, version);
      break;
    case kChildStopStopError:
      reason_message =
          WholeMessage(QvlMsg::QVL_BROADCAST_STOP_EX, chid, RawBody{U32Body(kResultBroadcastStopError)}, version);
      break;
    default: break;
  }
  if (!reason_message.empty() && SendWhole(reason_message.data(), reason_message.size(), kQuickSendTimeoutMs) != kResultOk) {
    WEX_LOG_ERROR("error:send msg(%s)", ToString().c_str());
    return;
  }
  std::vector<uint8_t> stop = WholeMessage(QvlMsg::QVL_SVC_STOP, chid, SvcStopBody{}, version);
  if (SendWhole(stop.data(), stop.size(), kQuickSendTimeoutMs) != kResultOk) {
    WEX_LOG_ERROR("error:send QVL_SVC_STOP(%s),len=%d", ToString().c_str(), static_cast<int>(stop.size()));
  }
}

void CQVLPeerChild::ReceiveProc() {
  WEX_LOG_INFO("start");
  while (!stopped_.load()) {
    pollfd wait{socket->m_socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kSocketWaitSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      WEX_LOG_ERROR("error[%d]:socket multiplexing(ch=%lld)", errno, static_cast<long long>(channelId));
      Stop(kChildStopFailure);
      break;
    }
    if (ready == 0) continue;
    // A hang-up or socket error also makes poll report the socket ready; the receive then returns
    // the failure that stops the child.
    const uint32_t result = ReceiveOne();
    if (result != kResultOk && !stopped_.load()) {
      WEX_LOG_ERROR("error[0x%08X]:receive from child(%s)", result, ToString().c_str());
      Stop(kChildStopFailure);
    }
  }
  WEX_LOG_INFO("end");
}

uint32_t CQVLPeerChild::ReceiveOne() {
  QVL_MSG_HEADER header;
  uint32_t result = ReceiveHeader(header, kPayloadLimit, 0);
  if (result != kResultOk) return result;
  lastHeader = header;
  // Each extended change states the whole mode, so a clear bit resets it. This has to happen
  // before ProcessSubStreamChange, which compares these flags with the channel's own mode.
  if (header.code == QvlMsg::QVL_SVC_ADD_EX || header.code == QvlMsg::QVL_SVC_DEL_EX) {
    const bool audio = (header.param & kSvcParamAudioOnly) != 0;
    const bool video = (header.param & kSvcParamVideoOnly) != 0;
    if (audioOnly.exchange(audio) != audio) WEX_LOG_INFO("[msgType=%x] audio only %s", header.code, audio ? "set" : "reset");
    if (videoOnly.exchange(video) != video) WEX_LOG_INFO("[msgType=%x] video only %s", header.code, video ? "set" : "reset");
  }
  std::vector<uint8_t> body;
  if ((result = ReceiveBody(body, 0)) != kResultOk) return result;
  if (header.code == QvlMsg::QVL_VIEWER_STOP || header.code == QvlMsg::QVL_VIEWER_STOP_EX) {
    return ProcessViewerStop(header.code, body);
  }
  if (stopped_.load()) return kResultOk;
  switch (header.code) {
    case QvlMsg::QVL_SVC_ADD:
    case QvlMsg::QVL_SVC_ADD_EX:
    case QvlMsg::QVL_SVC_DEL:
    case QvlMsg::QVL_SVC_DEL_EX: return ProcessSubStreamChange(header, body);
    default: break;
  }
  DecodeResult decoded = DecodeMessage(header, body);
  if (decoded.result != kResultOk) return decoded.result;
  // Whatever this returns other than kResultOk makes ReceiveProc stop the child.
  return channel_->ProcessChildMessage(*this, decoded.message);
}

// A body that does not parse still ends the service, but through ReceiveProc as a failure and not
// as kChildStopAsked.
uint32_t CQVLPeerChild::ProcessViewerStop(uint16_t code, std::span<const uint8_t> body) {
  if (channel_->IsStopped() || stopped_.load()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  uint64_t session_id = 0;
  uint32_t reason = 0;
  if (code == QvlMsg::QVL_VIEWER_STOP_EX) {
    ViewerStopExBody stop;
    if (ParseBody(body, stop) != kResultOk) return kResultInvalidLength;
    session_id = stop.session_id;
    reason = stop.reason;
  } else {
    ViewerStopBody stop;
    if (ParseBody(body, stop) != kResultOk) return kResultInvalidLength;
    session_id = stop.session_id;
    reason = stop.reason;
  }
  // Only logged: whatever the child says, it is no longer served.
  WEX_LOG_INFO("sid=%lld,reason=0x%08X", static_cast<long long>(session_id), reason);
  Stop(kChildStopAsked);
  return kResultOk;
}

// Any result but kResultOk costs the child its connection, so a change for another session is
// logged and passed over with kResultOk.
uint32_t CQVLPeerChild::ProcessSubStreamChange(const QVL_MSG_HEADER& header, std::span<const uint8_t> body) {
  SubStreamChange change;
  uint32_t result = ParseSubStreamChange(header.code, body, change);
  if (result != kResultOk) return result;
  if (change.extended()) {
    // A channel that carries audio alone has no video to give, so a child that has not limited
    // itself to audio is turned away; the next check is the mirror case.
    if (channel_->IsAudioOnly() && !audioOnly.load()) {
      WEX_LOG_ERROR("error:can't support because parent is audio only but child is not(%s)", ToString().c_str());
      return kResultInvalidLength;
    }
    if (channel_->IsVideoOnly() && !videoOnly.load()) {
      WEX_LOG_ERROR("error:can't support because parent is video only but child is not(%s)", ToString().c_str());
      return kResultInvalidLength;
    }
  }
  // The plain messages are matched on the low 32 bits of the id: a peerId of 0x500000007 is met by
  // 7 there, while the extended ones must give all of it.
  const uint64_t own = change.extended() ? peerId : (peerId & 0xFFFFFFFFull);
  if (change.session_id != own) {
    WEX_LOG_WARN("error:unmatched sid(%lld,%lld)", static_cast<long long>(change.session_id),
                 static_cast<long long>(peerId));
    return kResultOk;
  }
  const uint32_t valid = substreams_ >= 32 ? 0xFFFFFFFFu : (1u << substreams_) - 1;
  const uint32_t streams = change.stream_mask & valid;
  if (change.adds()) {
    // Held across all steps of an addition. TakeUnit needs the same lock, so no live unit can be
    // queued between the older units and the moment the sub-stream counts as requested; it would
    // raise lastQueued_ and make QueueUnits drop them.
    std::lock_guard hold(dataLock);
    WEX_LOG_INFO("cur streams=0x%08X", reqStreams.load());
    // A sub-stream asked for again starts from what this child has not had yet.
    for (int i = 0; i < substreams_; ++i) {
      // Only sub-streams that are new to the mask forget their mark. With 0x3 being served, adding
      // 0x6 resets sub-stream 2, while sub-stream 1 keeps its mark and gets no duplicates.
      if ((streams & (1u << i)) != 0 && (reqStreams.load() & (1u << i)) == 0) lastQueued_[static_cast<size_t>(i)] = -1;
    }
    std::deque<CQVLStreamData*> head;
    const uint32_t room = fillLimit > dataQueue.size() ? fillLimit - static_cast<uint32_t>(dataQueue.size()) : 0;
    const bool from_key_frame = header.code == QvlMsg::QVL_SVC_ADD_EX && (lastHeader.param & kSvcParamKeyFrame) != 0;
    channel_->MediaQueue().AddHeadQueueList(static_cast<int64_t>(change.start_sequence), streams, &head, room,
                                            substreams_, from_key_frame);
    QueueUnits(head, true);
    reqStreams |= streams;
    WEX_LOG_INFO("new streams=0x%08X", reqStreams.load());
  } else {
    {
      std::lock_guard hold(dataLock);
      WEX_LOG_INFO("cur streams=0x%08X", reqStreams.load());
      // The bits go first and the lock is released, since FilterData takes it again by itself;
      // units arriving in between already fail the mask test.
      reqStreams &= ~streams;
    }
    FilterData();
    WEX_LOG_INFO("new streams=0x%08X", reqStreams.load());
  }
  ChargeServed(reqStreams.load());
  return kResultOk;
}

// Reports only the difference from what was last charged, so repeating a mask costs nothing. From
// 0x3 to 0x7 is +1, from 0x3 to 0x6 one gained and one lost, hence no call, and from 0x7 to 0 is
// -3. Both threads come here, so chargeLock_ guards charged_; the channel is called after it is
// released.
void CQVLPeerChild::ChargeServed(uint32_t served) {
  int delta = 0;
  {
    std::lock_guard hold(chargeLock_);
    delta = StreamCount(served & ~charged_) - StreamCount(charged_ & ~served);
    charged_ = served;
  }
  if (delta != 0) channel_->ChargeServedStreams(delta);
}

}  // namespace qvl
