/*
 * Pushes queued audio and video units to a broadcast server over one socket and reconnects when
 * that connection is lost. Open does the handshake on the caller's thread and then starts the
 * casting thread. Producers fill two queues through AddData and UpdateBroadcastInfo, and the
 * casting thread drains both, sharing them under queueLock_. For each connection the casting
 * thread also runs a listening thread that reads what the server sends back. Either thread ends a
 * connection by recording the error in stopError_ first and setting stopEvent_ second; the casting
 * thread then joins the listener, closes the socket and decides whether to reconnect with the same
 * queue and numbering.
 */
#include "channel/caster.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <chrono>
#include <vector>

#include "channel/channel.h"
#include "channel/channel_messages.h"
#include "settings/socket_timeouts.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "wex/file_log.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// Longest pause of GetData on an empty queue, so an idle cast loop still looks at the stop event
// and the age of the last data about ten times a second.
constexpr int kGetDataWaitMs = 100;
// Bounds how long a cancellation can go unnoticed while ReceiveExactly waits for bytes.
constexpr int kWaitSliceMs = 50;
constexpr int64_t kTicksPerMs = 10000;  // media times are in 100-ns units

// Reads exactly `length` bytes without touching the socket's blocking mode (the casting
// thread sends on the same socket). Ends early once `cancelled()` answers true.
template <typename Cancelled>
uint32_t ReceiveExactly(int fd, uint8_t* out, size_t length, int timeout_ms, Cancelled&& cancelled) {
  // One deadline covers the whole read, so a peer that drips single bytes cannot stretch the wait
  // beyond timeout_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t got = 0;
  while (got < length) {
    if (cancelled()) return kResultAlreadyStopped;
    if (std::chrono::steady_clock::now() >= deadline) return wex::kSocketRecvFailed + ETIMEDOUT;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return wex::kSocketRecvFailed + static_cast<uint32_t>(errno);
    // A quiet slice and an interrupted poll both go back to the top, where cancellation and the
    // deadline are checked again.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, out + got, length - got, MSG_DONTWAIT);
    // The loop runs only while bytes are still wanted, so a zero here means the peer closed its
    // side and not an empty request.
    if (n == 0) return wex::kSocketClosed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return wex::kSocketRecvFailed + static_cast<uint32_t>(errno);
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Exactly what the next piece of the message in progress wants.
template <typename Cancelled>
uint32_t ReceiveWanted(int fd, FrameAssembler& frames, Cancelled&& cancelled) {
  // An empty room makes ReceiveExactly return 0 without touching the socket.
  const std::span<uint8_t> room = frames.Room();
  const uint32_t result = ReceiveExactly(fd, room.data(), room.size(), kLongSocketTimeoutMs, cancelled);
  // After a failed read nothing is committed, although some bytes may already have left the
  // socket. The position in the stream is then lost, so callers have to give up the connection
  // instead of reading on.
  frames.Commit(result == 0 ? room.size() : 0);
  return result;
}

}  // namespace

CQVLCaster::CQVLCaster(CQVLChannel* channel)
    : channel_(channel), socket_(channel->Params().Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions()), lastDataTick_(0) {
  socket_.m_connectTimeout = kLongSocketTimeoutMs;
  socket_.m_sendTimeout = kLongSocketTimeoutMs;
  socket_.m_recvTimeout = kLongSocketTimeoutMs;
  socket_.m_selectTimeout = kSocketWaitSliceMs;
  // Counting starts at construction. Left at 0, the first check in IsValidDataGenerating could see
  // a huge gap and report a stalled source.
  lastDataTick_.store(Tick());
}

CQVLCaster::~CQVLCaster() {
  // Set before Stop, because the casting thread resets stopEvent_ between connections. The flag
  // outlives that reset, ends the reconnect loop through Cancelled, and keeps the thread from
  // reporting an error to the channel.
  destroying_.store(true);
  Stop();
  {
    // This lock is held across the join, so nothing that runs on the casting thread may take
    // threadLock_, or both sides would wait forever.
    std::lock_guard<std::mutex> hold(threadLock_);
    if (castingThread_.joinable()) {
      if (castingThread_.get_id() == std::this_thread::get_id()) {
        // Deleting a caster from its own thread would free what the thread still uses.
        WEX_LOG_ERROR("!!! caster deleted by its own thread !!!");
        castingThread_.detach();
      } else {
        castingThread_.join();
      }
    }
  }
  // The casting thread starts and joins the listener itself, so this comes after that thread's own
  // join. The socket is closed last because both threads use it.
  JoinListening();
  WEX_LOG_INFO(running_.load() ? "!!! thread still alive !!!" : "thread clear");
  CloseSocket();
}

uint64_t CQVLCaster::Tick() const { return channel_->Now(); }

// stopEvent_ is left out on purpose of meaning: it ends one connection, while these two flags end
// the caster's work as a whole. A connection ended by the listener therefore does not cut short a
// send in progress.
bool CQVLCaster::Cancelled() const { return channel_->stopped() || destroying_.load(); }

// Callback for the socket calls, which get the caster itself as context; a nonzero answer asks
// them to give up.
int CQVLCaster::CancelTest(void* context) {
  if (!static_cast<CQVLCaster*>(context)->Cancelled()) return 0;
  WEX_LOG_INFO("already stopped");
  return 1;
}

// Setting the handle to -1 makes a second call do nothing and lets Send and SendUnit answer
// kSocketClosed without touching a stale descriptor.
void CQVLCaster::CloseSocket() {
  if (socket_.m_socket >= 0) {
    ::close(socket_.m_socket);
    socket_.m_socket = -1;
  }
}

// The first error wins, because the exchange succeeds only while the value is still 0. When one
// broken connection makes both threads fail, the later failure does not hide the cause.
void CQVLCaster::RecordStopError(uint32_t code) {
  uint32_t none = 0;
  stopError_.compare_exchange_strong(none, code);
}

// Ends the current connection only. The casting thread reads stopError_ afterwards: 0 means a
// plain end, and a socket error leads to reconnecting. An error must therefore be recorded before
// this call, or it may be taken for a plain end.
void CQVLCaster::Stop() {
  WEX_LOG_INFO("start");
  stopEvent_.Set();
  WEX_LOG_INFO("end");
}

uint32_t CQVLCaster::Open(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port) {
  if (ipv4.empty() && ipv6.empty()) {
    WEX_LOG_ERROR("error:invalid string(%s)", "null");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  std::lock_guard<std::mutex> hold(threadLock_);
  if (running_.load()) {
    // One casting thread per caster; a running one reconnects by itself.
    WEX_LOG_ERROR("error:already casting");
    return kResultInvalidArgument;
  }
  // A finished casting thread stays joinable until it is joined, and assigning a new std::thread
  // over a joinable one terminates the process.
  if (castingThread_.joinable()) castingThread_.join();
  uint32_t result = Handshake(ipv4, ipv6, port, 0);
  if (result != 0) return result;
  stopError_.store(0);
  // Set before the thread exists. The thread clears the flag when it ends, so setting it
  // afterwards could mark a caster as running whose thread has already gone.
  running_.store(true);
  try {
    castingThread_ = std::thread([this] { CastingThread(); });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create casting thread", static_cast<unsigned>(error.code().value()));
    running_.store(false);
    CloseSocket();
    return kResultThreadFailed;
  }
  const uint64_t bropt = channel_->Bropt();
  // Has to follow the start of casting, since UpdateBroadcastInfo refuses messages while running_
  // is false.
  if ((bropt & kBroptSendInfo) != 0 && (bropt & kBroptReconnection) == 0) UpdateBroadcastInfo();
  return 0;
}

// Connects, sends the start message and lets ReadReply judge the answer. On 0 the socket is left
// open and ready for casting; on failure it is closed. A redirection comes back in here through
// ReadReply with depth + 1, and the connection that inner call opens is the one the outer call
// leaves in place.
uint32_t CQVLCaster::Handshake(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, int depth) {
  WEX_LOG_INFO("start([%s(%s)]:%d,ch=%lld)", AddressText(ipv4).c_str(), AddressText(ipv6).c_str(), port,
               static_cast<long long>(channel_->GetChID()));
  // Lower quality gets fewer sub-streams: with a quality of 400 a count of 6 becomes 4, with 800 a
  // count of 12 becomes 8, and above 1000 the count stays. The result is stored in the channel
  // because the start message below reads it from there.
  if ((channel_->Settings().GetP2PMode() & kP2PModeSubStreamCap) != 0) {
    const uint32_t qv = channel_->VideoQuality();
    int32_t count = channel_->SubStreamCount();
    if (qv <= 500) {
      count = std::min(count, 4);
    } else if (qv <= 1000) {
      count = std::min(count, 8);
    }
    channel_->SetSubStreamCount(count);
  }
  const std::string host = WideToUTF8(channel_->SelectAddress(ipv4, ipv6));
  // On a redirection the socket to the redirecting server is still open at this point.
  CloseSocket();
  uint32_t result = socket_.m_dualStack ? socket_.ConnectHostExWithCB(host.c_str(), port, CancelTest, this)
                                        : socket_.ConnectHostV4WithCB(host.c_str(), port, CancelTest, this);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, host.c_str(), port);
    CloseSocket();
    return result;
  }

  std::vector<uint8_t> message;
  {
    wire::BroadcastStartExBody start;
    BIN cookie{0, nullptr};
    const uint32_t auth = CQVLUserInfo::Instance().UpdateAuthData(
        kCookieModeBroadcaster, &cookie, channel_->Settings().GetRelaySalt(), static_cast<int64_t>(::time(nullptr)));
    // A failure is only logged, and the start message still goes out with whatever cookie text was
    // filled in, which is empty if cookie was left untouched.
    if (auth != 0) WEX_LOG_ERROR("error[0x%08X]:no auth_info or error occurred", auth);
    std::string cookie_text(reinterpret_cast<const char*>(cookie.data), cookie.length);
    // The buffer is released here with free, so it must come from malloc; the text was copied just
    // before. A null pointer is allowed.
    std::free(cookie.data);
    const std::string extension = channel_->ExtensionData();
    const std::string password = channel_->Password();  // the record's lock is not re-entrant
    const uint64_t root = channel_->GetRChID();
    const uint64_t extra = reconnecting_.load() ? kBroptReconnection : 0;
    std::vector<uint8_t> body;
    result = channel_->Info().WithRecord([&](const QVL_CHANNEL_INFO& record) {
      // The reconnection bit goes into a copy, so it marks this one message and does not stay in
      // the channel's record.
      QVL_CHANNEL_INFO sent = record;
      sent.bropt |= extra;
      return wire::BuildBroadcastStartEx(root, cookie_text, password, sent, extension, body);
    });
    if (result == 0) {
      result = BuildMessage(QvlMsg::QVL_BROADCAST_START_EX, channel_->GetChID(), RawBody{std::move(body)}, message,
                            wire::BroadcastStartParam(channel_->SubStreamCount()));
    }
  }
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_BROADCAST_START", result);
  } else if ((result = Send(message, kLongSocketTimeoutMs, false)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send QVL_BROADCAST_START(%s:%d),len=%d", result, host.c_str(), port,
                  static_cast<int>(message.size()));
  } else {
    result = ReadReply(ipv4, ipv6, port, depth);
  }
  if (result != 0) CloseSocket();
  WEX_LOG_INFO("end[0x%08X]:ch=%lld", result, static_cast<long long>(channel_->GetChID()));
  return result;
}

// Reads the first message the server sends after the start message and turns it into the
// handshake's result. Only QVL_CHANNEL_ON, or a redirection that ends in one, gives 0.
uint32_t CQVLCaster::ReadReply(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, int depth) {
  const std::string host = WideToUTF8(channel_->SelectAddress(ipv4, ipv6));
  auto cancelled = [this] { return Cancelled(); };
  FrameAssembler frames({channel_->GetChID(), kProtocolVersion});
  uint32_t result = ReceiveWanted(socket_.m_socket, frames, cancelled);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", result, host.c_str(), port);
    return result;
  }
  if ((result = frames.error()) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", result);
    return result;
  }
  const QVL_MSG_HEADER header = *frames.header();
  std::vector<uint8_t> body;
  if (header.code != QvlMsg::QVL_CHANNEL_ON) {
    if ((result = ReceiveWanted(socket_.m_socket, frames, cancelled)) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", result, host.c_str(), port, header.length);
      return result;
    }
    Frame reply;
    frames.Next(reply);
    body = std::move(reply.body);
  }
  switch (header.code) {
    case QvlMsg::ALERT: {
      WEX_LOG_INFO("start");
      // A body too short for its code is a broken reply, not an alert of code 0.
      uint32_t code = kResultInvalidLength;
      // The code is big-endian: bytes 00 00 01 02 give 0x00000102. Each shifted byte is widened to
      // unsigned first, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
      if (body.size() >= 4) code = (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
      WEX_LOG_INFO("error[0x%08X]:alert from server", code);
      CloseSocket();
      WEX_LOG_INFO("end[0x%08X]", code);
      return code;
    }
    case QvlMsg::QVL_CHANNEL_ON: {
      if (header.length != 0) {
        // The body is never read: its bytes would be taken for the next message.
        WEX_LOG_ERROR("error:unexpected body(len=%u)", header.length);
        return kResultInvalidLength;
      }
      channel_->SetChannelIds(header.chid);
      channel_->SetSessionId(static_cast<int64_t>(0xFFFFFFFFFFFFFFFEull));
      // This entry is where CastingThread reconnects to. After a redirection it therefore names
      // the server that accepted the broadcast, not the one first asked.
      CQVLPeer& server = channel_->ServerEntry();
      server.port = port;
      std::string v4;
      std::string v6;
      // Each address is replaced only when the lookup yields one of the same family; otherwise the
      // entry keeps what it had.
      if (!ipv4.empty() && CWexSocket::GetAvailableHostIPEx(WideToUTF8(ipv4).c_str(), v4, v6) == 0 && !v4.empty()) {
        server.ipv4 = UTF8ToWide(v4);
      }
      if (!ipv6.empty() && CWexSocket::GetAvailableHostIPEx(WideToUTF8(ipv6).c_str(), v4, v6) == 0 && !v6.empty()) {
        server.ipv6 = UTF8ToWide(v6);
      }
      WEX_LOG_INFO("resolved server info=[%s(%s)]:%d", AddressText(server.ipv4).c_str(),
                   AddressText(server.ipv6).c_str(), port);
      return 0;
    }
    case QvlMsg::QVL_REDIRECT_INFO:
    case QvlMsg::QVL_REDIRECT_INFO_EX: {
      // Each listed server is tried in turn; the redirection's own depth limit holds.
      RedirectStartUp again = [this, depth](CQVLChannel&, const RedirectTarget& target) {
        return Handshake(target.ipv4, target.ipv6, target.port, depth + 1);
      };
      result = ProcessChannelMessage(*channel_, header, body, nullptr, again);
      if (result != 0) WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, static_cast<unsigned>(header.code));
      return result;
    }
    // Even a notice that was handled well ends the handshake with a nonzero result, because the
    // server has not accepted the broadcast.
    case QvlMsg::QVL_SYS_NOTIFY:
      result = ProcessChannelMessage(*channel_, header, body, nullptr, nullptr);
      if (result != 0) {
        WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, static_cast<unsigned>(header.code));
        return result;
      }
      return kResultNoticeInstead;
    default:
      WEX_LOG_ERROR("error:unexpected msg(0x%X)", static_cast<unsigned>(header.code));
      return kResultUnexpectedMessage;
  }
}

uint32_t CQVLCaster::Send(const std::vector<uint8_t>& message, int send_timeout_ms, bool cancellable) {
  if (socket_.m_socket < 0) return wex::kSocketClosed;
  // The time-out is a field of the shared socket object, so it is swapped for this call and put
  // back. That works only while one thread at a time sends.
  const int saved = socket_.m_sendTimeout;
  socket_.m_sendTimeout = send_timeout_ms;
  const int length = static_cast<int>(message.size());
  const uint32_t result = cancellable ? socket_.SendDataWithCB(message.data(), length, CancelTest, this)
                                      : socket_.SendData(message.data(), length);
  socket_.m_sendTimeout = saved;
  return result;
}

// Only queues the text; the casting thread sends it, so its bytes cannot land in the middle of a
// media unit. The running count moves on even when the message is refused further down.
void CQVLCaster::UpdateBroadcastInfo() {
  WEX_LOG_INFO("start");
  const uint32_t count = brInfoCount_.fetch_add(1) + 1;
  const std::string text = wire::FormatBroadcastInfoText(channel_->Info().BroadcastInfoFields());
  std::vector<uint8_t> message;
  uint32_t result =
      BuildMessage(QvlMsg::QVL_BROADCAST_INFO, channel_->GetChID(), wire::BroadcastInfoMessage{count, text}, message);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_BROADCAST_INFO", result);
    WEX_LOG_INFO("end");
    return;
  }
  const size_t length = message.size();
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    // CastingThread clears running_ and this queue under the same lock, so no text can slip in
    // after the final clearing and stay there unsent.
    if (!running_.load()) {
      result = wex::kSocketClosed;
    } else if (infoQueueBytes_ + length > kInfoQueueByteLimit) {
      result = kResultNoMemory;
    } else {
      infoQueueBytes_ += length;
      infoQueue_.push_back(std::move(message));
    }
  }
  if (result == 0) {
    // Wakes GetData even though no media arrived. It returns null, and the cast loop then comes
    // round to SendQueuedInfos.
    notEmptyEvent_.Set();
  } else {
    const CQVLPeer& server = channel_->ServerEntry();
    WEX_LOG_ERROR("error[0x%08X]:send QVL_BROADCAST_INFO([%s]:%d),len=%d", result,
                  WideToUTF8(channel_->SelectAddress(server.ipv4, server.ipv6)).c_str(), server.port,
                  static_cast<int>(length));
  }
  WEX_LOG_INFO("end");
}

uint32_t CQVLCaster::SendQueuedInfos() {
  for (;;) {
    std::vector<uint8_t> message;
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      if (infoQueue_.empty()) return 0;
      // Taken out before sending, so producers are not blocked on queueLock_ during a slow send.
      // Unlike a media unit, a text whose send fails is not put back.
      message = std::move(infoQueue_.front());
      infoQueue_.pop_front();
      infoQueueBytes_ -= message.size();
    }
    // The same time-out as before; a stop cuts the wait short.
    const uint32_t result = Send(message, kLongSocketTimeoutMs, true);
    if (result == 0) continue;
    const CQVLPeer& server = channel_->ServerEntry();
    WEX_LOG_ERROR("error[0x%08X]:send QVL_BROADCAST_INFO([%s]:%d),len=%d", result,
                  WideToUTF8(channel_->SelectAddress(server.ipv4, server.ipv6)).c_str(), server.port,
                  static_cast<int>(message.size()));
    // Part of it may be on the wire: nothing more can follow on this connection.
    lastSendCut_.store(!IsCastSocketError(result));
    return result;
  }
}

// The limit counts units, and values below 1 are ignored. Lowering it drops nothing already
// queued; AddData just refuses new units until the queue has drained below it.
void CQVLCaster::SetQueueSize(int32_t size) {
  if (size >= 1) queueSize_.store(static_cast<uint32_t>(size));
}

size_t CQVLCaster::QueuedUnits() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return sendQueue_.size();
}

uint64_t CQVLCaster::LastSeq() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return lastSeq_;
}

// The next queued unit gets seq + 1, so setting 41 makes it number 42.
void CQVLCaster::SetLastSeq(uint64_t seq) {
  std::lock_guard<std::mutex> hold(queueLock_);
  lastSeq_ = seq;
}

uint32_t CQVLCaster::AddData(QVL_MEDIA_DATA_EX* record) {
  if (record == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  // The sum is made in 64 bits, so a record length close to the 32-bit maximum cannot wrap to a
  // small number and pass the check.
  const uint64_t length = uint64_t{record->length} + kMediaRecordOverhead;
  if (length > kMediaRecordMaxLength) {
    WEX_LOG_ERROR("error:invalid length(len=%u)", record->length);
    return kResultInvalidArgument;
  }
  // Held from the limit check through numbering to the push, so that queue order equals sequence
  // order and two producers cannot get the same number.
  std::lock_guard<std::mutex> hold(queueLock_);
  // The limit holds: a slow server or a reconnection must not grow the queue without end.
  if (sendQueue_.size() >= queueSize_.load() || queuedBytes_ + length > kQueueByteLimit) {
    WEX_LOG_WARN("error:send queue full(units=%zu,bytes=%llu)", sendQueue_.size(),
                 static_cast<unsigned long long>(queuedBytes_));
    return kResultNoMemory;
  }
  auto unit = std::make_unique<CQVLStreamData>(record->type, static_cast<uint32_t>(length));
  if (!unit->valid()) {
    WEX_LOG_ERROR("error:memory allocation for stream data");
    return kResultNoMemory;
  }
  // The number is given only to a unit that is queued: a viewer never sees a gap.
  const int64_t previous = record->sequence;
  // Serializing reads the number from the caller's record, so it is written there first. With
  // lastSeq_ at 7 the record gets 8; if serializing fails, the old value is restored, lastSeq_
  // stays 7, and the next unit gets 8.
  record->sequence = static_cast<int64_t>(lastSeq_ + 1);
  const uint32_t result = CQVLStreamData::SerializeMediaData(std::span<uint8_t>(unit->buffer().data, unit->buffer().length),
                                                             record, channel_->Settings().GetP2PMode());
  if (result != 0) {
    record->sequence = previous;
    WEX_LOG_ERROR("error[0x%08X]:serialize media data", result);
    return result;
  }
  ++lastSeq_;
  queuedBytes_ += length;
  sendQueue_.push_back(std::move(unit));
  notEmptyEvent_.Set();
  return 0;
}

// Hands over the oldest unit, or null when none came within the wait. Null means nothing for now,
// not the end of the stream.
std::unique_ptr<CQVLStreamData> CQVLCaster::GetData() {
  std::unique_lock<std::mutex> hold(queueLock_);
  if (sendQueue_.empty()) {
    // The lock is dropped for the wait, because AddData needs it to queue the unit being waited
    // for.
    hold.unlock();
    if (notEmptyEvent_.Wait(kGetDataWaitMs) != 0) return nullptr;
    hold.lock();
  }
  // The event can also be set by a queued text, or still be set for a unit taken earlier, so
  // waking up does not prove there is media.
  if (sendQueue_.empty()) return nullptr;
  std::unique_ptr<CQVLStreamData> unit = std::move(sendQueue_.front());
  sendQueue_.pop_front();
  queuedBytes_ -= unit->buffer().length;
  return unit;
}

// Media time in milliseconds between the oldest and newest queued unit of this type, leaving out
// side units. Times 5000000 and 25000000 give 20000000 / 10000 = 2000 ms; no unit or a single one
// gives 0.
int32_t CQVLCaster::GetQueuingTime(uint32_t type) {
  std::lock_guard<std::mutex> hold(queueLock_);
  auto timed = [type](const std::unique_ptr<CQVLStreamData>& unit) {
    return unit->stream_type() == type && !IsSideUnit(unit->record_attributes());
  };
  auto first = std::find_if(sendQueue_.begin(), sendQueue_.end(), timed);
  if (first == sendQueue_.end()) return 0;
  auto last = std::find_if(sendQueue_.rbegin(), sendQueue_.rend(), timed);
  return static_cast<int32_t>(((*last)->record_time1() - (*first)->record_time1()) / kTicksPerMs);
}

bool CQVLCaster::IsValidDataGenerating() {
  int32_t gap_s = channel_->Params().Get(SysParam::QVL_GAP_VALID_DATA_GEN);
  if (gap_s <= 0) return true;
  // A positive setting below 15 seconds is raised to 15, while zero or less has already switched
  // the check off.
  gap_s = std::max(gap_s, 15);
  const uint64_t now = Tick();
  const uint64_t last = lastDataTick_.load();
  const uint64_t gap = now - last;
  // Outside relay mode, a gap above the limit counts as a stalled source. A relay is not failed
  // for silence; instead it may send a hold-on after half the limit, rounded down: 15 / 2 = 7, so
  // after 7000 ms.
  if (!channel_->Settings().HasOpMode(kOpModeRelay)) {
    if (gap <= static_cast<uint64_t>(gap_s) * 1000) return true;
    WEX_LOG_ERROR("valid data NOT generating(cur=%lld,last=%lld,diff=%lld)", static_cast<long long>(now),
                  static_cast<long long>(last), static_cast<long long>(gap));
    return false;
  }
  if (channel_->Params().Get(SysParam::QVL_GEN_DUMMY_HOLD_ON) != 0 &&
      gap > static_cast<uint64_t>(gap_s / 2) * 1000) {
    SendHoldOn(now, last, gap);
  }
  return true;
}

void CQVLCaster::SendHoldOn(uint64_t now, uint64_t last, uint64_t gap) {
  std::vector<uint8_t> message;
  uint32_t result = BuildMessage(QvlMsg::QVL_SYS_NOTIFY, channel_->GetChID(),
                                 SysNotifyBody{now, SysNotifyBody::kHoldOn, std::string()}, message);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_SYS_NOTIFY", result);
    return;
  }
  if ((result = Send(message, kLongSocketTimeoutMs, false)) != 0) {
    const CQVLPeer& server = channel_->ServerEntry();
    WEX_LOG_ERROR("error[0x%08X]:send QVL_SYS_NOTIFY([%s]:%d),len=%d", result,
                  WideToUTF8(channel_->SelectAddress(server.ipv4, server.ipv6)).c_str(), server.port,
                  static_cast<int>(message.size()));
    return;
  }
  // Moved forward only after a successful send, which spaces the hold-ons half a limit apart.
  // After a failure the tick stays old, so the next check tries again.
  lastDataTick_.store(now);
  WEX_LOG_INFO("generating dummy hold_on(cur=%lld,last=%lld,diff=%lld)", static_cast<long long>(now),
               static_cast<long long>(last), static_cast<long long>(gap));
}

uint32_t CQVLCaster::SendUnit(const CQVLStreamData& unit) {
  // Whatever is not video goes out as audio, which relies on CastLoop having refused other types
  // beforehand.
  const uint16_t code = unit.stream_type() == kMediaVideo ? QvlMsg::QVL_VIDEO_DATA : QvlMsg::QVL_AUDIO_DATA;
  auto head = EncodeHeader(MakeHeader(code, channel_->GetChID(), unit.buffer().length));
  // Header and payload are passed as two buffers, so the media bytes need not be copied behind the
  // header.
  WexBuf first{static_cast<uint32_t>(head.size()), reinterpret_cast<char*>(head.data())};
  WexBuf second{unit.buffer().length, reinterpret_cast<char*>(unit.buffer().data)};
  if (socket_.m_socket < 0) return wex::kSocketClosed;
  // A stopped channel cancels a send that the server does not take.
  uint32_t result = socket_.SendMsgWithCB(&first, &second, CancelTest, this);
  // A failure that is not a socket error, such as a cancelled send, leaves the connection up but
  // possibly with half a unit on it. SendStopMessage checks this flag for that reason.
  lastSendCut_.store(result != 0 && !IsCastSocketError(result));
  return result;
}

// Runs until stopEvent_ is set; a wait result of 1 means it is not. Failures inside the loop
// record their error, call Stop and continue, so the condition at the top is what ends it. Queued
// texts go out before the next media unit.
void CQVLCaster::CastLoop() {
  while (stopEvent_.Wait(0) == 1) {
    if (const uint32_t result = SendQueuedInfos(); result != 0) {
      RecordStopError(result);
      Stop();
      continue;
    }
    std::unique_ptr<CQVLStreamData> unit = GetData();
    if (!unit) {
      if (!IsValidDataGenerating()) {
        RecordStopError(kResultSourceStalled);
        Stop();
      }
      continue;
    }
    if (unit->buffer().data == nullptr || unit->buffer().length == 0) {
      WEX_LOG_WARN("error:no real media data(ch=%lld)", static_cast<long long>(channel_->GetChID()));
      continue;
    }
    // Has to come before the tick is refreshed below, otherwise the gap would always look close to
    // zero. A unit that arrives after too long a silence still counts as a stalled source.
    if (!IsValidDataGenerating()) {
      RecordStopError(kResultSourceStalled);
      Stop();
      continue;
    }
    lastDataTick_.store(Tick());
    if (unit->stream_type() != kMediaVideo && unit->stream_type() != kMediaAudio) {
      WEX_LOG_ERROR("error: unexpected data type(0x%X)", unit->stream_type());
      RecordStopError(kResultUnexpectedType);
      Stop();
      continue;
    }
    const uint32_t result = SendUnit(*unit);
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:send 0x%X message(len=%d)", result,
                    unit->stream_type() == kMediaVideo ? 54u : 55u, static_cast<int>(unit->buffer().length + kHeaderSize));
      RecordStopError(result);
      Stop();
      // A reconnected caster sends this unit first.
      std::lock_guard<std::mutex> hold(queueLock_);
      // The length is added back before the move empties unit. No limit is checked here, so the
      // queue can briefly hold more than AddData would allow.
      queuedBytes_ += unit->buffer().length;
      sendQueue_.push_front(std::move(unit));
      continue;
    }
    // The exchange makes the request work once, after the next unit that is sent successfully. It
    // is recorded as a send failure so that it is handled like a connection lost while sending.
    if (forcedDown_.exchange(false)) {
      WEX_LOG_INFO("forced connection down(ch=%lld)", static_cast<long long>(channel_->GetChID()));
      CloseSocket();
      RecordStopError(wex::kSocketSendFailed);
      Stop();
    }
  }
  WEX_LOG_INFO("stop:i got it");
}

void CQVLCaster::SendStopMessage() {
  const uint32_t error = stopError_.load();
  // Once the channel itself has been stopped, a recorded socket error no longer prevents the
  // attempt.
  if (!channel_->stopped() && IsCastSocketError(error)) {
    WEX_LOG_INFO("don't send QVL_BROADCAST_STOP because of socket error[0x%08X]", error);
    return;
  }
  if (lastSendCut_.load()) {
    // A unit went out in part: the stop message would be read as the rest of it.
    WEX_LOG_INFO("don't send QVL_BROADCAST_STOP after a cut send");
    return;
  }
  // Descriptions queued before the stop go before it, or the stop does not go.
  if (SendQueuedInfos() != 0) return;
  std::vector<uint8_t> message;
  uint32_t result = BuildMessage(QvlMsg::QVL_BROADCAST_STOP_EX, channel_->GetChID(),
                                 wire::BroadcastStopExBody{stopCode_.load()}, message);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_BROADCAST_STOP", result);
  } else if ((result = Send(message, kQuickSendTimeoutMs, false)) != 0) {
    const CQVLPeer& server = channel_->ServerEntry();
    WEX_LOG_ERROR("error[0x%08X]:send QVL_BROADCAST_STOP(%s:%d),len=%d", result,
                  WideToUTF8(channel_->SelectAddress(server.ipv4, server.ipv6)).c_str(), server.port,
                  static_cast<int>(message.size()));
  }
}

void CQVLCaster::StartListening() {
  // An earlier listener must be joined first, since assigning over a joinable std::thread
  // terminates the process.
  JoinListening();
  listeningThread_ = std::thread([this] { ListeningThread(); });
}

void CQVLCaster::JoinListening() {
  if (!listeningThread_.joinable()) return;
  WEX_LOG_INFO("now waiting for listening thread termination...");
  listeningThread_.join();
  WEX_LOG_INFO("waiting OK");
}

// Each pass of the outer loop serves one connection: listen and cast, say goodbye, clean up, then
// leave or reconnect. Media left in sendQueue_ is kept throughout, even when the thread ends.
void CQVLCaster::CastingThread() {
  WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(channel_->GetChID()));
  for (;;) {
    // A cut send belongs to the connection it happened on and must not suppress the stop message
    // of the next one.
    lastSendCut_.store(false);
    try {
      StartListening();
    } catch (const std::system_error& error) {
      WEX_LOG_ERROR("error[%u]:create listening thread", static_cast<unsigned>(error.code().value()));
      RecordStopError(kResultThreadFailed);
      Stop();
    }
    // Without a listener there is no casting; the recorded thread error goes straight to the
    // clean-up below.
    if (listeningThread_.joinable()) {
      CastLoop();
      SendStopMessage();
    }
    // The listening thread sees the stop event within one select slice.
    JoinListening();
    // Only after the join: an earlier reset could hide the stop from the listener, which would
    // then keep running. The socket also stays open until the listener has stopped polling it.
    stopEvent_.Reset();
    CloseSocket();
    uint32_t error = stopError_.load();
    if (error == 0) break;
    // A source that has gone quiet replaces the connection's own error, both in the decision to
    // retry and in the final report.
    if (!IsValidDataGenerating()) stopError_.store(error = kResultSourceStalled);
    const uint64_t began = Tick();
    bool reconnected = false;
    while (!Cancelled() && IsCastSocketError(error)) {
      const uint64_t now = Tick();
      // The window is measured from the loss of this connection, so each new outage gets a full
      // one. The first test guards the unsigned subtraction against wrapping if the clock reads
      // earlier than began.
      if (now < began || now - began >= static_cast<uint64_t>(kReconnectWindowMs)) break;
      WEX_LOG_INFO("broadcasting socket error[0x%08X]===>retrying", error);
      // The pause ends early when the channel stops.
      if (stopEvent_.Wait(kReconnectPauseMs) == 0 || Cancelled()) break;
      // Copied, because the handshake keeps references to these strings while ReadReply may
      // rewrite the channel's entry.
      const CQVLPeer server = channel_->ServerEntry();
      // Makes Handshake add kBroptReconnection to the start message it builds.
      reconnecting_.store(true);
      const uint32_t result = Handshake(server.ipv4, server.ipv6, server.port, 0);
      reconnecting_.store(false);
      if (result == 0) {
        reconnected = true;
        break;
      }
      WEX_LOG_ERROR("error[0x%08X]:retrying broadcasting", result);
      // The newest failure decides whether to try again, so a server's answer that is not a socket
      // error ends the retries before the window is over.
      error = result;
      stopError_.store(result);
    }
    if (reconnected) {
      // Without this RecordStopError could not store a new error, and a later plain stop would be
      // taken for a failure.
      stopError_.store(0);
      continue;  // the same queue and numbering on the new connection
    }
    if (!destroying_.load()) {
      channel_->SetStopError(kResultCastRetryFailed);
      channel_->Error(stopError_.load());
    }
    break;
  }
  size_t unsent = 0;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    unsent = infoQueue_.size();
    infoQueue_.clear();
    infoQueueBytes_ = 0;
    // Cleared under the same lock as the text queue, which pairs with the check in
    // UpdateBroadcastInfo.
    running_.store(false);
  }
  if (unsent != 0) WEX_LOG_ERROR("error[0x%08X]:%zu QVL_BROADCAST_INFO not sent", wex::kSocketClosed, unsent);
  WEX_LOG_INFO("end[0x%08X]:ch=%lld", stopError_.load(), static_cast<long long>(channel_->GetChID()));
}

void CQVLCaster::ListeningThread() {
  WEX_LOG_INFO("start");
  const int fd = socket_.m_socket;
  int timeouts = 0;
  // Looks at stopEvent_ and not at Cancelled, because this thread must end with its connection
  // even while the channel goes on. It relies on the event staying set until CastingThread resets
  // it.
  auto stopping = [this] { return stopEvent_.Wait(0) == 0; };
  while (!stopping()) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, kSocketWaitSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      WEX_LOG_ERROR("error[%d]:socket multiplexing(ch=%lld)", errno, static_cast<long long>(channel_->GetChID()));
      RecordStopError(wex::kSocketAcceptFailed + static_cast<uint32_t>(errno));
      Stop();
      continue;
    }
    if (ready == 0) {
      // Idle slices are added up, and once they exceed 15 seconds the channel gets a clean-up
      // call. With slices of 500 ms that would be the 31st, at 15500 ms. Traffic in between does
      // not restart the count.
      if (++timeouts * kSocketWaitSliceMs > 15000) {
        timeouts = 0;
        channel_->gcMultiChannel();
      }
      continue;
    }
    FrameAssembler frames({channel_->GetChID(), kProtocolVersion});
    uint32_t result = ReceiveWanted(fd, frames, stopping);
    // Being stopped is no failure, so no error is recorded, and the casting thread's view of why
    // it ended stays as it was.
    if (result == kResultAlreadyStopped) break;
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:receive message(len=%d)", result, static_cast<int>(kHeaderSize));
      RecordStopError(result);
      Stop();
      continue;
    }
    if ((result = frames.error()) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:invalid message(ch=%lld)", result, static_cast<long long>(channel_->GetChID()));
      RecordStopError(result);
      Stop();
      continue;
    }
    if ((result = ReceiveWanted(fd, frames, stopping)) != 0) {
      if (result == kResultAlreadyStopped) break;
      const CQVLPeer& server = channel_->ServerEntry();
      WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", result,
                    WideToUTF8(channel_->SelectAddress(server.ipv4, server.ipv6)).c_str(), server.port,
                    frames.header()->length);
      RecordStopError(result);
      Stop();
      continue;
    }
    Frame message;
    frames.Next(message);
    const QVL_MSG_HEADER& header = message.header;
    const std::vector<uint8_t>& body = message.body;
    // The server ended the broadcast, so the whole channel is stopped with its reason and no error
    // is recorded. This loop goes on until stopEvent_ is set.
    if (auto reason = BroadcastStopReason(header.code, body)) {
      channel_->Stop(*reason);
      continue;
    }
    // A second CHANNEL_ON (no body) is no message a running broadcast takes: like any
    // other code the channel's handlers refuse, it ends the casting.
    result = header.code == QvlMsg::QVL_CHANNEL_ON ? kResultInvalidArgument
                                                   : ProcessChannelMessage(*channel_, header, body, nullptr, nullptr);
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, static_cast<unsigned>(header.code));
      RecordStopError(result);
      Stop();
    }
  }
  WEX_LOG_INFO("stop:i got it");
  WEX_LOG_INFO("end[0x%08X]", stopError_.load());
}

}  // namespace qvl
