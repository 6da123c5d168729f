// The server imitation as a server parent: the stream service exchange, the media it
// then sends, what it reads from the viewer meanwhile, and the peer notification.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <array>

#include "testing/qvl/socket_io.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/media_record.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;

constexpr int kMediaWaitSliceMs = 10;
// Past this many sequences new units are still sent, but Sent does not find them.
constexpr size_t kMaxSentKept = 1 << 20;


// Writes the highest byte first, with shifts from 56 down to 0. The vector must already reach to
// at + 8, since it is not grown here.
void PutU64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

// Does not change a source that Media has already made, so it belongs before the first viewer is
// served.
void QvlServerImitation::SetMediaOptions(MediaSourceOptions options) {
  std::lock_guard lock(mutex_);
  media_options_ = options;
}

std::shared_ptr<MediaSource> QvlServerImitation::Media() {
  std::lock_guard lock(mutex_);
  if (!media_) media_ = std::make_shared<MediaSource>(media_options_);
  return media_;
}

// ServeMedia copies the fault once as it begins, so a change reaches only connections whose media
// starts later.
void QvlServerImitation::SetParentFault(ParentFault fault) {
  std::lock_guard lock(mutex_);
  parent_fault_ = fault;
}

// The message stays in the list after it is sent, and each serving connection walks the list from
// its beginning, so a viewer that comes later gets it too. An empty address means every viewer.
void QvlServerImitation::SendAsParent(std::vector<uint8_t> message, std::string to_address) {
  std::lock_guard lock(mutex_);
  parent_messages_.push_back({std::move(to_address), std::move(message)});
}

std::optional<QvlServerImitation::SentUnit> QvlServerImitation::Sent(int64_t sequence) const {
  std::lock_guard lock(mutex_);
  auto found = sent_.find(sequence);
  if (found == sent_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> QvlServerImitation::SentRecordCrc(int64_t sequence) const {
  std::optional<SentUnit> sent = Sent(sequence);
  if (!sent) return std::nullopt;
  return sent->record_crc;
}

// Counts distinct sequences: a unit sent to two viewers counts once.
size_t QvlServerImitation::sent_records() const {
  std::lock_guard lock(mutex_);
  return sent_.size();
}

// True means the request was dealt with here, even if the connection failed on the way; false
// leaves it to the caller. A service request holds the call through answer, acknowledgement and
// media until the media ends.
bool QvlServerImitation::AnswerAsParent(Connection& connection, const DecodedMessage& request) {
  if (request.header.code == QvlMsg::QVL_PEER_NOTIFY_EX && !silent_) {
    std::unique_lock lock(mutex_);
    auto answer = peer_notify_answer_;
    lock.unlock();
    if (answer) {
      SendMessage(connection.fd, answer->first, request.header.chid, RawBody{answer->second});
      return true;
    }
    // The peer information: option 0 and the address the notice came from.
    std::string address = connection.peer.substr(0, connection.peer.find(':'));
    // Option word 0, the IPv4 text, an empty IPv6 text: all zero but the address.
    std::vector<uint8_t> info(4 + kIpv4TextField + kIpv6TextField, 0);
    // The text starts after the 4 option bytes. A shorter address leaves zeros behind it, a longer
    // one is cut at the field.
    std::copy_n(address.begin(), std::min(address.size(), kIpv4TextField), info.begin() + 4);
    SendMessage(connection.fd, QvlMsg::QVL_PEER_INFO, request.header.chid, RawBody{std::move(info)});
    NoteAnswered(connection);
    return true;
  }
  const auto* service = std::get_if<SvcReqExBody>(&request.body);
  if (service == nullptr) return false;
  if (!SendMessage(connection.fd, QvlMsg::QVL_SVC_RES, request.header.chid, SvcResBody{kSvcServed})) return true;
  NoteAnswered(connection);
  std::array<uint8_t, kHeaderSize> head{};
  auto deadline = Clock::now() + limits_.read_deadline;
  if (!ReadExactly(connection.fd, head.data(), head.size(), deadline, stop_)) return true;
  QVL_MSG_HEADER header = *DecodeHeader(head);
  // The next message must be the acknowledgement; anything else is counted as refused and ends the
  // exchange unrecorded.
  if (CheckMsg(kAnyChannel, &header, limits_.max_body) != kResultOk || header.code != QvlMsg::QVL_SVC_ACK) {
    ++refused_;
    return true;
  }
  std::vector<uint8_t> body(header.length);
  if (!ReadExactly(connection.fd, body.data(), body.size(), deadline, stop_)) return true;
  DecodeResult decoded = DecodeMessage(header, body);
  Record({connection.peer, header, body, decoded.result, decoded.message.body});
  const auto* ack = std::get_if<SvcAckBody>(&decoded.message.body);
  if (ack != nullptr && ack->ack_code == kSvcAckOk) {
    ServeMedia(connection, *service, request.header.chid);
    // A viewer that stops mid-burst closes on media it never read, which fails our send
    // before its stop, already here, was read: what it sent is still recorded.
    uint32_t mask = 0;
    pollfd entry{connection.fd, POLLIN, 0};
    // Takes only what has already arrived, without waiting, and ends at the viewer's stop or a
    // failed read. The mask is needed for the call alone and is then thrown away.
    while (!stop_ && poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0 && ReadWhileServing(connection, mask)) {
    }
  }
  return true;
}

// Each round reads at most one viewer message, then sends the backlog of sub-streams just added,
// the scripted messages, and the units from next on. It ends on stop_, a failed connection or the
// viewer's stop. next also moves past units the mask leaves out, so only the backlog can bring
// those back.
void QvlServerImitation::ServeMedia(Connection& connection, const SvcReqExBody& request, uint64_t chid) {
  std::shared_ptr<MediaSource> media = Media();
  std::unique_lock lock(mutex_);
  const ParentFault fault = parent_fault_;
  // Zero becomes 1 because n divides the sequence. With n = 4, sequence 10 belongs to sub-stream 2
  // and goes out if bit 2 of the mask is set.
  const int64_t n = viewer_start_answer_.substreams == 0 ? 1 : viewer_start_answer_.substreams;
  lock.unlock();
  uint32_t mask = request.stream_mask;
  int64_t next = static_cast<int64_t>(request.start_sequence);
  const std::string viewer = connection.peer.substr(0, connection.peer.rfind(':'));
  size_t sent = 0;
  size_t messages_sent = 0;
  // What a healthy unit takes on its way out; false when the connection failed.
  auto send_kept = [&](const MediaSource::Unit& unit) {
    // Kept before it leaves, so that a test never sees a unit the imitation has not kept.
    const std::vector<uint8_t>& bytes = *unit.record;
    SentUnit kept{unit.code, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))), 0,
                  static_cast<uint32_t>(bytes.size() - kMediaRecordOverhead)};
    // Set in a second step because it needs payload_length. It covers the payload alone, while
    // record_crc covers the whole record.
    kept.payload_crc =
        static_cast<uint32_t>(crc32(0, bytes.data() + kMediaRecordHeadLength, static_cast<uInt>(kept.payload_length)));
    lock.lock();
    if (sent_.size() < kMaxSentKept) sent_[unit.sequence] = kept;
    // Released before the send, which may take long, and before CountForViewer, which takes the
    // same mutex itself.
    lock.unlock();
    if (!SendMessage(connection.fd, unit.code, chid, RawBody{*unit.record})) return false;
    sent_media_bytes_ += unit.record->size();
    CountForViewer(viewer, unit.record->size(), 0);
    ++sent;
    return true;
  };
  std::vector<std::pair<uint32_t, int64_t>> added;
  while (!stop_) {
    added.clear();
    if (!ReadWhileServing(connection, mask, &added)) return;
    // A sub-stream added from an earlier sequence gets what it missed first, as far as
    // the history holds it.
    for (const auto& [bits, from] : added) {
      // There is no backlog under a fault, and none from a sequence not yet reached, which the
      // normal flow below will cover.
      if (fault.kind != ParentFault::Kind::kNone || from >= next) continue;
      // With next at 10000 and from at 100, the 9900 missed are cut to 4096.
      const auto missed = static_cast<size_t>(std::min<int64_t>(next - from, 4096));
      for (const MediaSource::Unit& unit : media->UnitsFrom(from, missed)) {
        // Units from next on are left to the loop below, or they would go out twice.
        if (unit.sequence >= next) break;
        if ((bits >> (unit.sequence % n) & 1) != 0 && !send_kept(unit)) return;
      }
    }
    lock.lock();
    std::vector<ParentMessage> messages(parent_messages_.begin() + static_cast<ptrdiff_t>(messages_sent),
                                        parent_messages_.end());
    lock.unlock();
    for (const ParentMessage& message : messages) {
      // Messages for other viewers are counted as well, since the count is this connection's
      // position in the list.
      ++messages_sent;
      // The colon ends the match, so an address is not taken for a longer one that begins with it.
      if (!message.to_address.empty() && connection.peer.rfind(message.to_address + ":", 0) != 0) continue;
      if (!SendAll(connection.fd, message.bytes)) return;
    }
    std::vector<MediaSource::Unit> units = media->UnitsFrom(next);
    for (const MediaSource::Unit& unit : units) {
      next = unit.sequence + 1;
      if ((mask >> (unit.sequence % n) & 1) == 0) {
        CountForViewer(viewer, 0, unit.record->size());
        continue;
      }
      // With after_records at 3, three units go out healthy and the fault starts with the fourth.
      if (fault.kind != ParentFault::Kind::kNone && sent >= fault.after_records) {
        // The fault goes into a copy, which leaves the source's own record whole for other
        // viewers.
        std::vector<uint8_t> record = *unit.record;
        switch (fault.kind) {
          case ParentFault::Kind::kWrongLength: record.insert(record.end(), 4, 0); break;
          // Overwrites the first eight bytes; -5 becomes seven bytes of 0xFF and then 0xFB.
          case ParentFault::Kind::kNegativeSequence: PutU64(record, 0, static_cast<uint64_t>(-5)); break;
          case ParentFault::Kind::kBadCrc: record[kMediaRecordHeadLength] ^= 0x01; break;
          case ParentFault::Kind::kSilent:
            // Sends nothing more but keeps reading, so what the viewer sends is still recorded
            // until it stops or the connection fails.
            while (!stop_ && ReadWhileServing(connection, mask)) {
            }
            return;
          case ParentFault::Kind::kServiceStop:
            SendMessage(connection.fd, QvlMsg::QVL_SVC_STOP, chid, SvcStopBody{});
            while (!stop_ && ReadWhileServing(connection, mask)) {
            }
            return;
          case ParentFault::Kind::kNone: break;
        }
        // Goes past send_kept, so a faulty record gets no entry in sent_ and adds nothing to the
        // byte counts.
        SendMessage(connection.fd, unit.code, chid, RawBody{std::move(record)});
        ++sent;
        continue;
      }
      if (!send_kept(unit)) return;
    }
    // Waits only if there was nothing to send, and in short slices, so that stop_ and the viewer's
    // messages are soon looked at again.
    if (units.empty()) media->WaitFor(next, std::chrono::milliseconds(kMediaWaitSliceMs));
  }
}

void QvlServerImitation::CountForViewer(const std::string& address, uint64_t sent, uint64_t elsewhere) {
  std::lock_guard lock(mutex_);
  auto counted = viewer_bytes_.find(address);
  if (counted == viewer_bytes_.end()) {
    // When the table is full a new address is not counted at all, while those already in it go on
    // counting.
    if (viewer_bytes_.size() >= kMaxViewersCounted) return;
    counted = viewer_bytes_.emplace(address, ViewerBytes{}).first;
  }
  counted->second.sent += sent;
  counted->second.elsewhere += elsewhere;
}

QvlServerImitation::ViewerBytes QvlServerImitation::viewer_bytes(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto counted = viewer_bytes_.find(address);
  return counted != viewer_bytes_.end() ? counted->second : ViewerBytes{};
}

// Reads at most one message and does not wait for one to begin: nothing to read gives true. False
// tells the caller to end the serving, after a failed read, a refused header or the viewer's stop.
// Adds and deletes change mask in place.
bool QvlServerImitation::ReadWhileServing(Connection& connection, uint32_t& mask,
                                          std::vector<std::pair<uint32_t, int64_t>>* added) {
  pollfd entry{connection.fd, POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return true;
  std::array<uint8_t, kHeaderSize> head{};
  auto deadline = Clock::now() + limits_.read_deadline;
  if (!ReadExactly(connection.fd, head.data(), head.size(), deadline, stop_)) return false;
  QVL_MSG_HEADER header = *DecodeHeader(head);
  if (CheckMsg(kAnyChannel, &header, limits_.max_body) != kResultOk) {
    ++refused_;
    return false;
  }
  std::vector<uint8_t> body(header.length);
  if (!ReadExactly(connection.fd, body.data(), body.size(), deadline, stop_)) return false;
  DecodeResult decoded = DecodeMessage(header, body);
  Record({connection.peer, header, body, decoded.result, decoded.message.body});
  // Adding and deleting a sub-stream: the member id, the sub-stream's bit.
  BodyReader reader(body);
  uint64_t member = 0;
  uint32_t bits = 0;
  if (header.code == QvlMsg::QVL_SVC_ADD_EX && reader.U64(member) && reader.U32(bits)) {
    mask |= bits;
    uint64_t from = 0;
    // The start sequence is optional. If it is missing, 0, or 2^62 and above, the bits are still
    // added but no backlog is asked for; the bound also keeps the cast from going negative.
    if (added != nullptr && reader.U64(from) && from > 0 && from < (uint64_t{1} << 62)) {
      added->emplace_back(bits, static_cast<int64_t>(from));
    }
  }
  // For a delete the condition above ended at the code, so the reader still stands at the start of
  // the body.
  if (header.code == QvlMsg::QVL_SVC_DEL_EX && reader.U64(member) && reader.U32(bits)) mask &= ~bits;
  return header.code != QvlMsg::QVL_VIEWER_STOP_EX;
}

}  // namespace testsupport::qvl
