/*
 * Plays a parent that serves intact media records up to a set number per connection and then goes
 * wrong in one chosen way, and beside it a client that keeps many useless connections open to a
 * listener. A connection to the peer carries either one info request or a service handshake
 * followed by a media loop, which keeps reading the viewer's changes while it sends. Counters,
 * drop delays and checksums of what was sent are shared under one mutex, and waiters are woken
 * after a change. The flooder runs on a single thread and reports through its own counters.
 */
#include "testing/qvl/misbehaving_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "testing/qvl/socket_io.h"
#include "testing/operator/https_imitation.h"
#include "wire/info_messages.h"
#include "wire/media_record.h"
#include "wire/message_dispatch.h"
#include "wire/stream_service_messages.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;

// The longest single wait in the polling loops, so that stop_ is looked at again about every 50
// ms.
constexpr int kPollSliceMs = 50;
constexpr uint32_t kMaxRequestBody = 4096;  // every request a viewer sends a parent is small
// Multiplied by the number of sub-streams before it is added, so the altered sequence stays in the
// same sub-stream.
constexpr int64_t kImpossibleAhead = 1'000'000;
// Bounds the map of sent checksums at 1,048,576 sequences; once it is full, later units are sent
// and counted but have no entry.
constexpr size_t kMaxSentKept = 1 << 20;
constexpr size_t kAttributesAt = 16;  // the record's attribute word, big-endian

struct Named {
  Misbehaviour kind;
  const char* name;
};
constexpr Named kNames[] = {
    {Misbehaviour::kGood, "good"},
    {Misbehaviour::kSlow, "slow"},
    {Misbehaviour::kSilent, "silent"},
    {Misbehaviour::kBadCrc, "bad-crc"},
    {Misbehaviour::kWrongLength, "wrong-length"},
    {Misbehaviour::kImpossibleSequence, "impossible-sequence"},
    {Misbehaviour::kLyingPayload, "lying-payload"},
    {Misbehaviour::kLyingWithoutCrc, "lying-without-crc"},
    {Misbehaviour::kLyingExempt, "lying-exempt"},
};

// Writes the highest byte first: 0x01020304 becomes 01 02 03 04. The vector must already reach at
// + 4, since nothing is grown here.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void Put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

uint64_t Get64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
  return value;
}


// One whole message within the bounds: header checked, body read.
bool ReadMessage(int fd, QVL_MSG_HEADER& header, std::vector<uint8_t>& body, Clock::time_point deadline,
                 const std::atomic<bool>& stop) {
  std::array<uint8_t, kHeaderSize> head{};
  if (!ReadExactly(fd, head.data(), head.size(), deadline, stop)) return false;
  header = *DecodeHeader(head);
  // The length is checked before the body is allocated, so a header cannot ask for more than
  // kMaxRequestBody bytes.
  if (CheckMsg(kAnyChannel, &header, kMaxRequestBody) != kResultOk) return false;
  body.assign(header.length, 0);
  return ReadExactly(fd, body.data(), body.size(), deadline, stop);
}

}  // namespace

// Reads the same table as MisbehaviourFromName, so a kind added to kNames works in both
// directions. A kind without an entry gives "?".
const char* MisbehaviourName(Misbehaviour kind) {
  for (const Named& named : kNames) {
    if (named.kind == kind) return named.name;
  }
  return "?";
}

std::optional<Misbehaviour> MisbehaviourFromName(const std::string& name) {
  for (const Named& named : kNames) {
    if (name == named.name) return named.kind;
  }
  return std::nullopt;
}

MisbehavingPeer::MisbehavingPeer(std::shared_ptr<MediaSource> media, MisbehavingPeerOptions options)
    : media_(std::move(media)), options_(options) {}

MisbehavingPeer::~MisbehavingPeer() { Stop(); }

bool MisbehavingPeer::Start(const std::string& address, uint16_t port) {
  // The sub-stream count is a divisor in ServeMedia, so zero is refused here. A second Start
  // without a Stop between them fails too.
  if (listener_ >= 0 || media_ == nullptr || options_.substreams <= 0) return false;
  uint16_t bound_port = 0;
  int fd = ListenLoopback(address, port, bound_port);
  if (fd < 0) return false;
  listener_ = fd;
  address_ = address;
  port_ = bound_port;
  // Cleared before connections are taken, because Serve and its reads give up as soon as they see
  // it set.
  stop_ = false;
  connections_.Start(fd, options_.max_connections,
                     [this](ConnectionThreads::Connection& connection) { Serve(connection.fd); });
  return true;
}

// The flag goes up first so that running connection loops can end while connections_ is being
// stopped. The counters and checksums are kept and can still be read afterwards.
void MisbehavingPeer::Stop() {
  if (listener_ < 0) return;
  stop_ = true;
  connections_.Stop();
  listener_ = -1;
}

size_t MisbehavingPeer::info_requests() const {
  std::lock_guard lock(mutex_);
  return info_requests_;
}

size_t MisbehavingPeer::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

size_t MisbehavingPeer::misbehaved() const {
  std::lock_guard lock(mutex_);
  return misbehaved_;
}

size_t MisbehavingPeer::dropped() const {
  std::lock_guard lock(mutex_);
  return drop_delays_.size();
}

size_t MisbehavingPeer::good_units_sent() const {
  std::lock_guard lock(mutex_);
  return good_units_;
}

// Gives the CRC-32 of the whole record as it was sent, trailer included, not the value stored in
// that trailer. A sequence that went out only in spoiled form has no entry.
std::optional<uint32_t> MisbehavingPeer::SentRecordCrc(int64_t sequence) const {
  std::lock_guard lock(mutex_);
  auto found = sent_crcs_.find(sequence);
  if (found == sent_crcs_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::chrono::milliseconds> MisbehavingPeer::drop_delays() const {
  std::lock_guard lock(mutex_);
  return drop_delays_;
}

// Counts services over the life of the object, not since the call, so a count already reached
// returns at once. False means the timeout passed first.
bool MisbehavingPeer::WaitForServices(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return services_ >= count; });
}

bool MisbehavingPeer::WaitForDropped(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return drop_delays_.size() >= count; });
}

// Callers change the counters under mutex_ and release it before coming here. The waiters test
// their condition under the same mutex, so a change cannot slip between their test and their
// sleep.
void MisbehavingPeer::Changed() { changed_.notify_all(); }

// Handles one connection from its first message. An info request gets one answer; a service
// request must be followed by a good acknowledgement before it is counted and media starts. Any
// other message, or one that fails to decode, ends the connection without a reply.
void MisbehavingPeer::Serve(int fd) {
  QVL_MSG_HEADER header;
  std::vector<uint8_t> body;
  if (!ReadMessage(fd, header, body, Clock::now() + options_.read_deadline, stop_)) return;
  if (header.code == QvlMsg::QVL_INFO_REQ) return AnswerInfo(fd, header.chid, body);
  if (header.code != QvlMsg::QVL_SVC_REQ_EX) return;
  DecodeResult decoded = DecodeMessage(header, body);
  const auto* request = std::get_if<SvcReqExBody>(&decoded.message.body);
  if (decoded.result != kResultOk || request == nullptr) return;
  const SvcReqExBody asked = *request;
  if (!SendMessage(fd, QvlMsg::QVL_SVC_RES, header.chid, SvcResBody{kSvcServed})) return;
  QVL_MSG_HEADER ack_header;
  if (!ReadMessage(fd, ack_header, body, Clock::now() + options_.read_deadline, stop_)) return;
  DecodeResult ack = DecodeMessage(ack_header, body);
  const auto* acknowledged = std::get_if<SvcAckBody>(&ack.message.body);
  if (ack.result != kResultOk || acknowledged == nullptr || acknowledged->ack_code != kSvcAckOk) return;
  {
    std::lock_guard lock(mutex_);
    ++services_;
  }
  Changed();
  // From the oldest unit held when the viewer asks from further back.
  const int64_t from = std::max<int64_t>(static_cast<int64_t>(asked.start_sequence), media_->first_sequence());
  ServeMedia(fd, header.chid, asked.stream_mask, from);
}

void MisbehavingPeer::AnswerInfo(int fd, uint64_t chid, const std::vector<uint8_t>& body) {
  InfoReqBody request;
  if (ParseBody(body, request) != kResultOk) return;
  {
    std::lock_guard lock(mutex_);
    ++info_requests_;
  }
  Changed();
  // A strong, shallow parent that holds the recent units: a claim, as any peer's is.
  InfoState state;
  state.last_seq = media_->last_sequence();
  // Computed from the newest unit alone, whatever the source still holds: with last_seq 1000 and a
  // span of 300 it claims 700, and with last_seq 100 it stops at 1.
  state.first_seq = std::max<int64_t>(1, state.last_seq - options_.claimed_span);
  state.depth = 1;
  InfoResBody answer = MakeInfoRes(MakeInfoStateText(state).text(), ChooseProbeLength(request, 65536));
  SendMessage(fd, QvlMsg::QVL_INFO_RES, chid, answer);
}

// Drains the messages already waiting, without blocking when there are none, and applies them to
// the mask. A closed connection also polls as readable; the read then fails and the answer is
// false, as it is for a viewer stop.
bool MisbehavingPeer::ViewerStillThere(int fd, uint32_t& mask) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    QVL_MSG_HEADER header;
    std::vector<uint8_t> body;
    if (!ReadMessage(fd, header, body, Clock::now() + options_.read_deadline, stop_)) return false;
    if (header.code == QvlMsg::QVL_VIEWER_STOP_EX) return false;
    DecodeResult decoded = DecodeMessage(header, body);
    if (const auto* add = std::get_if<SvcAddExBody>(&decoded.message.body)) mask |= add->stream_bits;
    // Removing bits 0001 from a mask of 0011 leaves 0010; bits that were not set are unaffected.
    if (const auto* removed = std::get_if<SvcDelExBody>(&decoded.message.body)) mask &= ~removed->stream_bits;
  }
}

// Works on a copy, because the record in the source is shared with the other connections. The
// record must hold the full head and the 4-byte trailer, as the offsets below are not checked
// against its size.
std::vector<uint8_t> MisbehavingPeer::Spoil(const std::vector<uint8_t>& record) const {
  std::vector<uint8_t> spoiled = record;
  const size_t trailer = spoiled.size() - 4;
  auto refresh_crc = [&] { Put32(spoiled, trailer, MediaRecordCrc(spoiled)); };
  switch (options_.kind) {
    // Only the first trailer byte changes, so head and payload stay intact under a checksum that
    // no longer fits.
    case Misbehaviour::kBadCrc: spoiled[trailer] ^= 0x5A; break;
    // Four zero bytes follow the trailer, so the record is longer than its contents account for.
    case Misbehaviour::kWrongLength: spoiled.insert(spoiled.end(), 4, 0); break;
    case Misbehaviour::kImpossibleSequence:
      // With 4 sub-streams, sequence 10 becomes 4,000,010. Both leave 2 when divided by 4, so the
      // record still belongs to a sub-stream the viewer asked for. The checksum is then
      // recomputed, which leaves the sequence as the only thing wrong.
      Put64(spoiled, 0, Get64(spoiled, 0) + kImpossibleAhead * static_cast<uint64_t>(options_.substreams));
      refresh_crc();
      break;
    case Misbehaviour::kLyingPayload:
      // The first payload byte is inverted and the trailer keeps its old value. A record without
      // payload is left as it was.
      if (trailer > kMediaRecordHeadLength) spoiled[kMediaRecordHeadLength] ^= 0xFF;
      break;
    case Misbehaviour::kLyingWithoutCrc:
      if (trailer > kMediaRecordHeadLength) spoiled[kMediaRecordHeadLength] ^= 0xFF;
      // The same payload change as above, but with a trailer of zero in place of a stale checksum.
      Put32(spoiled, trailer, 0);
      break;
    case Misbehaviour::kLyingExempt:
      if (trailer > kMediaRecordHeadLength) spoiled[kMediaRecordHeadLength] ^= 0xFF;
      // The attribute word is big-endian, so its top eight bits are in the byte at kAttributesAt.
      // The flag is OR-ed in to keep the other attributes, and the checksum is not refreshed.
      spoiled[kAttributesAt] |= static_cast<uint8_t>(kMediaNoCrcCheck >> 24);
      break;
    case Misbehaviour::kGood:
    case Misbehaviour::kSlow:
    case Misbehaviour::kSilent: break;
  }
  return spoiled;
}

// Sends units one at a time from next, skipping sub-streams outside the mask. The count of good
// records belongs to this connection, so each viewer first gets its own run of intact ones. With
// good_records at 3, the fourth wanted unit is the first affected.
void MisbehavingPeer::ServeMedia(int fd, uint64_t chid, uint32_t mask, int64_t next) {
  const int64_t n = options_.substreams;
  size_t good = 0;
  std::optional<Clock::time_point> misbehaving_since;
  // Marks the start of misbehaviour once per connection; later calls return at once, so the drop
  // delay is measured from the first fault.
  auto begin_misbehaving = [&] {
    if (misbehaving_since) return;
    misbehaving_since = Clock::now();
    {
      std::lock_guard lock(mutex_);
      ++misbehaved_;
    }
    Changed();
  };
  // Already due when the loop starts, so the first slow record leaves without a wait and the
  // interval applies from there on.
  Clock::time_point next_slow = Clock::now();
  bool viewer_left = false;
  while (!stop_) {
    if (!ViewerStillThere(fd, mask)) {
      viewer_left = true;
      break;
    }
    const bool faulty = options_.kind != Misbehaviour::kGood && good >= options_.good_records;
    if (faulty && options_.kind == Misbehaviour::kSilent) {
      begin_misbehaving();
      // Nothing more leaves; the connection stays open until the viewer ends it.
      pollfd entry{fd, POLLIN, 0};
      // Returns early when the viewer sends or closes, and the next pass reads that in
      // ViewerStillThere.
      poll(&entry, 1, kPollSliceMs);
      continue;
    }
    if (faulty && options_.kind == Misbehaviour::kSlow) {
      begin_misbehaving();
      if (Clock::now() < next_slow) {
        pollfd entry{fd, POLLIN, 0};
        poll(&entry, 1, kPollSliceMs);
        continue;
      }
      next_slow = Clock::now() + options_.slow_interval;
    }
    // One unit per pass, so the viewer's messages and the stop flag are checked between any two
    // records.
    std::vector<MediaSource::Unit> units = media_->UnitsFrom(next, 1);
    if (units.empty()) {
      media_->WaitFor(next, std::chrono::milliseconds(kPollSliceMs));
      continue;
    }
    const MediaSource::Unit& unit = units.front();
    next = unit.sequence + 1;
    // Bit sequence % n selects the sub-stream: with n at 4, sequence 10 needs bit 2. A skipped
    // unit has already moved next on and does not count as good.
    if ((mask >> (unit.sequence % n) & 1) == 0) continue;
    // A slow parent sends intact records, only late, so they are never spoiled and go on being
    // counted as good.
    const bool spoil = faulty && options_.kind != Misbehaviour::kSlow;
    if (spoil) begin_misbehaving();
    if (!spoil) {
      // Kept before it leaves, so that a reader never sees a unit not yet kept.
      const std::vector<uint8_t>& bytes = *unit.record;
      const auto crc = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
      // Held only to the end of this block, so a viewer that is slow to read does not keep the
      // mutex during the send.
      std::lock_guard lock(mutex_);
      if (sent_crcs_.size() < kMaxSentKept) sent_crcs_[unit.sequence] = crc;
      ++good_units_;
    }
    std::vector<uint8_t> record = spoil ? Spoil(*unit.record) : *unit.record;
    if (!SendMessage(fd, unit.code, chid, RawBody{std::move(record)})) {
      viewer_left = true;
      break;
    }
    if (!spoil) ++good;
  }
  // A delay is kept only when the viewer ended the connection after the misbehaviour began.
  // Leaving the loop because stop_ is set adds none.
  if (viewer_left && misbehaving_since) {
    {
      std::lock_guard lock(mutex_);
      drop_delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *misbehaving_since));
    }
    Changed();
  }
}

// --- ConnectionFlooder ---

ConnectionFlooder::ConnectionFlooder(ConnectionFloodOptions options) : options_(std::move(options)) {}

ConnectionFlooder::~ConnectionFlooder() { Stop(); }

bool ConnectionFlooder::Start(const std::string& address, uint16_t port) {
  // Both ends must be loopback addresses, which keeps the flood on this machine. The thread stays
  // joinable after Run returns, so Stop is needed before another Start.
  if (thread_.joinable() || !imitation::IsLoopbackAddress(address) ||
      !imitation::IsLoopbackAddress(options_.source_address)) {
    return false;
  }
  address_ = address;
  port_ = port;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ConnectionFlooder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Waits until the closed count reaches the total. Attempts that failed to open are included in it,
// but connections that Run closes itself on stopping are not, so after an early Stop this can run
// to its timeout.
bool ConnectionFlooder::WaitForAllClosed(std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  while (closed_.load() < options_.total) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The port of the source address stays zero, so the system picks a free one for every connection.
// Returns -1 when any step fails, with the socket already closed.
int ConnectionFlooder::Open(size_t number) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, options_.source_address.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // A third stay silent, a third send half a header, a third garbage.
  std::vector<uint8_t> first;
  if (number % 3 == 1) first.assign(kHeaderSize / 2, 'Q');
  if (number % 3 == 2) {
    first.resize(options_.garbage_bytes);
    // A repeatable pattern from the connection number: for number 2 it starts 62, 69, 76, and
    // wraps at 256, so byte 28 is 2.
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(number * 31 + i * 7);
  }
  // MSG_NOSIGNAL keeps a target that has already closed from ending the process with SIGPIPE. The
  // result is ignored, since Run notices the close.
  if (!first.empty()) send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  return fd;
}

void ConnectionFlooder::Run() {
  std::vector<pollfd> open;
  size_t number = 0;
  while (!stop_) {
    // Refills the places left by closed connections. number counts attempts, so failed ones use up
    // the total as well.
    while (open.size() < options_.concurrent && number < options_.total && !stop_) {
      int fd = Open(number++);
      if (fd < 0) {
        ++closed_;  // refused outright counts as closed by the target
        continue;
      }
      ++opened_;
      open.push_back({fd, POLLIN, 0});
    }
    if (open.empty()) {
      if (number >= options_.total) break;
      continue;
    }
    if (poll(open.data(), open.size(), kPollSliceMs) <= 0) continue;
    for (auto it = open.begin(); it != open.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      std::array<uint8_t, 512> scratch{};
      ssize_t got = recv(it->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      // Counts reads of up to 512 bytes, not messages or connections; 1000 bytes waiting take at
      // least two.
      if (got > 0) {
        ++answered_;
        ++it;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++it;
        continue;
      }
      // Reached on an orderly close, where recv gives 0, and on a reset or other error; both count
      // as closed by the target.
      close(it->fd);
      ++closed_;
      it = open.erase(it);
    }
  }
  for (const pollfd& entry : open) close(entry.fd);
}

}  // namespace testsupport::qvl
