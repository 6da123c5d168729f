/*
 * Serves broadcasters: accepts a start, announces the channel, then reads the caster's messages
 * until the connection ends, keeping a digest of each media unit and feeding the record to a media
 * source. Serve runs for the length of a connection and uses ReadMessage for each message. What it
 * gathers sits under `mutex_`, which the getters and tallies take too; `changed_` wakes the
 * waiting calls. Writes to the caster go under `send_mutex_` instead, and the two locks are never
 * held together, so a slow send does not hold up readers of the state.
 */
#include "testing/qvl/broadcast_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>

#include <cstdio>

#include "channel/media_data.h"
#include "testing/qvl/socket_io.h"
#include "wire/media_record.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;

// Covers a header and its body together, counted from the first byte's arrival.
constexpr auto kMessageDeadline = std::chrono::seconds(5);
// Also bounds how long a stop goes unnoticed while the caster is quiet or reading is paused.
constexpr int kListenPollMs = 50;

// Ends the connection with a reset, as a crashed server would: the caster's next send
// fails at once. The descriptor number stays valid (it now names an unconnected socket),
// so whoever closes it later closes that one.
void ResetConnection(int fd) {
  // Lingering with a zero timeout makes the close send a reset instead of an orderly end.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare >= 0) {
    // dup2 closes the old socket and puts the spare under the same number in one step, so no other
    // thread can be handed that number in between.
    dup2(spare, fd);
    close(spare);
  } else {
    // Without a spare socket the connection ends in an orderly way, and the descriptor still stays
    // valid.
    shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

namespace {

MediaSourceOptions FedOnly() {
  MediaSourceOptions options;
  options.generate = false;
  return options;
}

}  // namespace

BroadcastServer::BroadcastServer(uint64_t first_channel_id)
    : media_(std::make_shared<MediaSource>(FedOnly())), next_channel_id_(first_channel_id) {}

// False on a stop, a close, an error, a late message or a header that fails its check; Serve
// treats them all as the end of the connection.
bool BroadcastServer::ReadMessage(int fd, QVL_MSG_HEADER& header, std::vector<uint8_t>& body,
                                  const std::atomic<bool>& stop) {
  // The caster may stay quiet for long: wait for the first byte without a deadline.
  while (!stop) {
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, kListenPollMs);
    if (ready < 0) return false;
    // A hang-up also ends the wait; ReadExactly then reports it.
    if (ready > 0) break;
  }
  std::array<uint8_t, kHeaderSize> head{};
  const auto deadline = Clock::now() + kMessageDeadline;
  if (stop || !ReadExactly(fd, head.data(), head.size(), deadline, stop)) return false;
  header = *DecodeHeader(head);
  // Checked before the announced length sizes the body buffer.
  if (CheckMsg(kAnyChannel, &header) != kResultOk) return false;
  body.assign(header.length, 0);
  return ReadExactly(fd, body.data(), body.size(), deadline, stop);
}

namespace {

// The numeric address the connection came from.
std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  char text[INET6_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

void BroadcastServer::Serve(int fd, const DecodedMessage& start, const std::atomic<bool>& stop) {
  uint64_t chid = 0;
  uint32_t connection = 0;
  const std::string address = PeerAddress(fd);
  {
    std::unique_lock lock(mutex_);
    if (refuse_) {
      const uint32_t code = *refuse_;
      // Cleared before the alert is sent, so one call refuses one start. A refused start enters
      // neither the recorded starts nor the message counts.
      refuse_.reset();
      lock.unlock();
      std::vector<uint8_t> wire;
      if (BuildMessage(QvlMsg::ALERT, start.header.chid, AlertBody{code}, wire) == kResultOk) SendAll(fd, wire);
      return;
    }
    // A start that names a channel keeps it; others draw from the counter. With a first id of 100,
    // two unnamed starts get 100 and 101.
    chid = start.header.chid != kAnyChannel ? start.header.chid : next_channel_id_++;
    channel_id_ = chid;
    if (const auto* body = std::get_if<wire::BroadcastStartExBody>(&start.body)) starts_.push_back(*body);
    start_headers_.push_back(start.header);
    // Numbers the connections from the newest start, so that the end of an older one can be told
    // apart below.
    connection = ++connections_;
    caster_fd_ = fd;
    serving_ = true;
    ++messages_by_address_[address];
  }
  changed_.notify_all();
  {
    // The channel id is the header's; CHANNEL_ON has no body.
    std::lock_guard hold(send_mutex_);
    auto head = EncodeHeader(MakeHeader(QvlMsg::QVL_CHANNEL_ON, chid, 0));
    SendAll(fd, std::vector<uint8_t>(head.begin(), head.end()));
  }
  QVL_MSG_HEADER header;
  std::vector<uint8_t> body;
  // A pause takes hold between messages: a read already waiting still takes one more. While
  // nothing is read, the socket buffers fill and the caster's sends stall.
  auto resumed = [&] {
    std::unique_lock lock(mutex_);
    // The stop flag is not signalled: look at it every poll slice.
    while (paused_ && !stop) changed_.wait_for(lock, std::chrono::milliseconds(kListenPollMs));
    return !stop;
  };
  while (resumed() && ReadMessage(fd, header, body, stop)) {
    std::unique_lock lock(mutex_);
    ++messages_by_address_[address];
    if (header.code == QvlMsg::QVL_VIDEO_DATA || header.code == QvlMsg::QVL_AUDIO_DATA) {
      auto head = ReadMediaRecordHead(body);
      if (!head) break;
      CastUnit unit;
      unit.sequence = head->sequence;
      unit.code = header.code;
      unit.payload_length = head->payload_length;
      // The CRC covers the payload without the record head, so tallies can be joined later without
      // keeping the bytes.
      unit.payload_crc =
          static_cast<uint32_t>(crc32(0, body.data() + kMediaRecordHeadLength, static_cast<uInt>(head->payload_length)));
      unit.connection = connection;
      unit.attributes = head->attributes;
      // Past the cap a unit is no longer kept but still reaches the media source. A repeated
      // sequence keeps both entries, and the index points to the later one.
      if (units_.size() < kMaxUnitsKept) {
        unit_at_[unit.sequence] = units_.size();
        units_.push_back(unit);
      }
      // The record is copied because the next read reuses `body`.
      media_->Feed({unit.sequence, unit.code, std::make_shared<const std::vector<uint8_t>>(body)});
      if (close_after_ && units_.size() >= *close_after_) {
        close_after_.reset();
        // Withdrawn first so that new sends to the caster are turned down; taking `send_mutex_`
        // then lets a send under way finish before the socket is swapped.
        caster_fd_ = -1;
        lock.unlock();
        std::lock_guard hold(send_mutex_);
        ResetConnection(fd);
        break;
      }
    } else if (header.code == QvlMsg::QVL_BROADCAST_INFO) {
      wire::BroadcastInfoMessage info;
      if (wire::ParseBroadcastInfo(body, info) == kResultOk) infos_.push_back(info);
    } else if (header.code == QvlMsg::QVL_BROADCAST_STOP_EX) {
      uint32_t code = 0;
      // A stop message is only noted; reading goes on until the connection itself ends.
      if (wire::ParseBroadcastStopEx(body, code) == kResultOk) stops_.push_back({code, connection});
    }
    lock.unlock();
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // A newer caster's connection may be the current one already.
    if (connections_ == connection) {
      caster_fd_ = -1;
      serving_ = false;
    }
  }
  changed_.notify_all();
}

std::map<std::string, uint64_t> BroadcastServer::MessagesByAddress() const {
  std::lock_guard lock(mutex_);
  return messages_by_address_;
}

std::vector<BroadcastServer::CastUnit> BroadcastServer::Units() const {
  std::lock_guard lock(mutex_);
  return units_;
}

std::optional<BroadcastServer::CastUnit> BroadcastServer::UnitOf(int64_t sequence) const {
  std::lock_guard lock(mutex_);
  auto found = unit_at_.find(sequence);
  if (found == unit_at_.end()) return std::nullopt;
  return units_[found->second];
}

namespace {

// True for a piece after the first. Of a unit cut into sequences 10, 11 and 12, only 11 and 12
// continue it.
bool ContinuesUnit(const BroadcastServer::CastUnit& unit) {
  return (unit.attributes & kMediaPiece) != 0 && (unit.attributes & kMediaPieceFirst) == 0;
}

}  // namespace

// Pieces add to the bytes and the hash but count as one unit. crc32_combine joins the CRCs as if
// the payloads lay end to end, so units must be added in sequence order.
void BroadcastServer::Tally::Add(const CastUnit& unit) {
  if (!ContinuesUnit(unit)) ++units;
  bytes += unit.payload_length;
  hash = static_cast<uint32_t>(crc32_combine(hash, unit.payload_crc, static_cast<z_off_t>(unit.payload_length)));
}

// Padded to eight digits: 0x1a2b gives "00001a2b".
std::string BroadcastServer::Tally::HashText() const {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
  return text;
}

// Sums both ends of the span included, video and audio apart. At the first gap it returns what was
// added so far, with `missing` naming the absent sequence.
BroadcastServer::Tallies BroadcastServer::TallyUnits(int64_t first, int64_t last) const {
  std::lock_guard lock(mutex_);
  Tallies out;
  if (units_.empty()) return out;
  // INT64_MAX means up to the unit that arrived last; replacing it also keeps the loop counter
  // from overflowing.
  if (last == INT64_MAX) last = units_.back().sequence;
  auto add = [&](const CastUnit& unit) { (unit.code == QvlMsg::QVL_VIDEO_DATA ? out.video : out.audio).Add(unit); };
  for (int64_t sequence = first; sequence <= last; ++sequence) {
    auto found = unit_at_.find(sequence);
    if (found == unit_at_.end()) {
      out.missing = sequence;
      return out;
    }
    add(units_[found->second]);
  }
  // The last unit of the span may go on in pieces past it.
  for (int64_t sequence = last + 1;; ++sequence) {
    // With `last` at 10 and pieces at 10, 11 and 12, this adds 11 and 12. A gap here ends the sum
    // without setting `missing`.
    auto found = unit_at_.find(sequence);
    if (found == unit_at_.end() || !ContinuesUnit(units_[found->second])) break;
    add(units_[found->second]);
    if ((units_[found->second].attributes & kMediaPieceLast) != 0) break;
  }
  return out;
}

size_t BroadcastServer::unit_count() const {
  std::lock_guard lock(mutex_);
  return units_.size();
}

bool BroadcastServer::WaitForUnits(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return units_.size() >= count; });
}

std::vector<wire::BroadcastStartExBody> BroadcastServer::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<QVL_MSG_HEADER> BroadcastServer::StartHeaders() const {
  std::lock_guard lock(mutex_);
  return start_headers_;
}

std::vector<wire::BroadcastInfoMessage> BroadcastServer::Infos() const {
  std::lock_guard lock(mutex_);
  return infos_;
}

std::vector<BroadcastServer::Stop> BroadcastServer::Stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

bool BroadcastServer::WaitForStops(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stops_.size() >= count; });
}

bool BroadcastServer::WaitForStarts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts headers, since `starts_` holds only starts whose body decoded as one.
  return changed_.wait_for(lock, timeout, [&] { return start_headers_.size() >= count; });
}

bool BroadcastServer::WaitForDisconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // An older connection ending does not satisfy this while a newer one is served.
  return changed_.wait_for(lock, timeout, [&] { return !serving_; });
}

uint64_t BroadcastServer::channel_id() const {
  std::lock_guard lock(mutex_);
  return channel_id_;
}

void BroadcastServer::RefuseNextStart(uint32_t alert_code) {
  std::lock_guard lock(mutex_);
  refuse_ = alert_code;
}

// Compared with all units kept, not those after this call: with 100 kept, asking for 50 resets the
// connection at the next media unit.
void BroadcastServer::CloseAfterUnits(size_t units) {
  std::lock_guard lock(mutex_);
  close_after_ = units;
}

void BroadcastServer::PauseReading(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  // Wakes a paused Serve at once instead of at its next poll slice.
  changed_.notify_all();
}

bool BroadcastServer::SendToCaster(uint16_t code, std::vector<uint8_t> body) {
  int fd;
  uint64_t chid;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used after it; the reset in Serve keeps the number valid for a
    // send that has already copied it.
    fd = caster_fd_;
    chid = channel_id_;
  }
  if (fd < 0) return false;
  std::vector<uint8_t> wire;
  if (BuildMessage(code, chid, RawBody{std::move(body)}, wire) != kResultOk) return false;
  std::lock_guard hold(send_mutex_);
  return SendAll(fd, wire);
}

}  // namespace testsupport::qvl
