/*
 * Imitates the server side of the protocol for tests: it accepts connections, reads one message
 * from each, records it and answers with whatever the test has set. Serve passes a decoded message
 * to the broadcast server, the network test, the parent role or the plain answers, in that order.
 * Answers and records are shared between connection threads and the test under one mutex, and are
 * copied out before sending so that a slow peer does not hold up a setter. The network test can
 * also connect back to the requester and receive an upload exchange there.
 */
#include "testing/qvl/qvl_server_imitation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "testing/qvl/socket_io.h"
#include "testing/qvl/broadcast_server.h"
#include "testing/operator/https_imitation.h"
#include "wire/channel_info_block.h"
#include "wire/media_record.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;

// Bounds each wait for the back connection, so that stop_ and the deadline are checked again
// between waits.
constexpr int kAcceptSliceMs = 50;

// Every header the imitation writes: version '@', reserved 0, the chid of the request,
// the length of the body.
bool SendReply(int fd, uint16_t code, uint64_t chid, const MessageBody& body, uint8_t param = 0) {
  std::vector<uint8_t> wire;
  // A body that cannot be built sends nothing at all. False means either the build or the send
  // failed.
  return BuildMessage(code, chid, body, wire, param) == kResultOk && SendAll(fd, wire);
}

// The sequence of the first held unit at or after the asked media time, or of the next
// unit to come when the time lies past the newest; 0 (the asker's own fallback) for a
// source that holds nothing.
uint64_t ConvertedFromMedia(const MediaSource& media, const MessageBody& body) {
  const auto* ask = std::get_if<ConvReqBody>(&body);
  if (ask == nullptr || media.last_sequence() < 1) return 0;
  // Goes through the held units batch by batch. If 7, 8 and 9 carry times 1000, 2000 and 3000,
  // asking for 1500 gives 8, and asking for 5000 runs out of units and gives 10.
  for (int64_t from = media.first_sequence();;) {
    std::vector<MediaSource::Unit> units = media.UnitsFrom(from);
    if (units.empty()) return static_cast<uint64_t>(from);
    for (const MediaSource::Unit& unit : units) {
      std::optional<MediaRecordHead> head = ReadMediaRecordHead(*unit.record);
      // A negative time is skipped before the cast, which would otherwise turn it into a huge
      // value that matches any request.
      if (head && head->time1 >= 0 && static_cast<uint64_t>(head->time1) >= ask->video_time) {
        return static_cast<uint64_t>(unit.sequence);
      }
    }
    from = units.back().sequence + 1;
  }
}

}  // namespace

QvlServerImitation::QvlServerImitation(Limits limits) : limits_(limits) {}

QvlServerImitation::~QvlServerImitation() { Stop(); }

bool QvlServerImitation::StartChannel(uint64_t session, int substreams) {
  // The answer is set before listening starts, so even the first connection finds it.
  return SetSessionAnswer(session, "127.0.0.1", substreams) && Start("127.0.0.1");
}

bool QvlServerImitation::SetSessionAnswer(uint64_t session, const std::string& public_address, int substreams,
                                          const ::QVL_CHANNEL_INFO& description) {
  ViewerStartAnswer answer;
  // Travels in the one-byte param of the reply header, so the count has to fit in 0 to 255.
  answer.substreams = static_cast<uint8_t>(substreams);
  if (::qvl::wire::BuildChannelInfoEx({1, 2, session}, public_address, "", description, "", answer.channel_info) !=
      ::qvl::kResultOk) {
    // The answer set earlier stays in force when the block cannot be built.
    return false;
  }
  SetViewerStartAnswer(std::move(answer));
  return true;
}

bool QvlServerImitation::Start(const std::string& address, uint16_t port) {
  if (listener_ >= 0) return false;
  uint16_t bound_port = 0;
  int fd = ListenLoopback(address, port, bound_port);
  if (fd < 0) return false;
  listener_ = fd;
  address_ = address;
  port_ = bound_port;
  // Cleared before connections are taken, since reads under way end when they see it set.
  stop_ = false;
  connections_.Start(
      fd, limits_.max_connections, [this](Connection& connection) { Serve(connection); }, [this] { ++refused_; });
  return true;
}

// Does nothing when not started, so the destructor may follow an explicit Stop. Recorded messages
// and set answers are kept.
void QvlServerImitation::Stop() {
  if (listener_ < 0) return;
  stop_ = true;
  connections_.Stop();
  listener_ = -1;
}

void QvlServerImitation::SetViewerStartAnswer(ViewerStartAnswer answer) {
  std::lock_guard lock(mutex_);
  viewer_start_answer_ = std::move(answer);
}

void QvlServerImitation::SetPeerList(ListResExBody list) {
  std::lock_guard lock(mutex_);
  peer_list_ = std::move(list);
}

void QvlServerImitation::SetRootChannelId(uint64_t root_chid) {
  std::lock_guard lock(mutex_);
  root_chid_ = root_chid;
}

void QvlServerImitation::SetConvertedSequence(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  converted_sequence_ = sequence;
}

void QvlServerImitation::SetChannelList(ChannelListResExBody list) {
  std::lock_guard lock(mutex_);
  channel_list_ = std::move(list);
}

// Once set, this takes the place of the list from SetChannelList, and a later SetChannelList does
// not lift it.
void QvlServerImitation::SetChannelListRaw(uint16_t code, std::vector<uint8_t> body) {
  std::lock_guard lock(mutex_);
  channel_list_raw_.emplace(code, std::move(body));
}

// Returns copies in the order they were recorded; without a code it returns them all.
std::vector<QvlServerImitation::Received> QvlServerImitation::Messages(std::optional<uint16_t> code) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const Received& received : received_) {
    if (!code || received.header.code == *code) out.push_back(received);
  }
  return out;
}

// Counts from the first recorded message, so earlier ones satisfy it at once. Messages that Record
// dropped at its limits are not seen here.
bool QvlServerImitation::WaitForMessages(uint16_t code, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const Received& received : received_) seen += received.header.code == code;
    return seen >= count;
  });
}

void QvlServerImitation::Record(Received received) {
  {
    std::lock_guard lock(mutex_);
    // The sum kept never passes the limit, so the subtraction cannot wrap, while adding the new
    // size first could. With a limit of 1000 and 900 kept, a body of 100 fits and one of 101 is
    // dropped. A dropped message is still answered by Serve.
    if (received_.size() >= limits_.max_recorded ||
        received.body.size() > limits_.max_recorded_bytes - recorded_bytes_) {
      return;
    }
    recorded_bytes_ += received.body.size();
    received_.push_back(std::move(received));
  }
  received_changed_.notify_all();
}

void QvlServerImitation::Serve(Connection& connection) {
  // One deadline for header and body together, so sending in small pieces gains a peer no extra
  // time.
  auto deadline = Clock::now() + limits_.read_deadline;
  std::array<uint8_t, kHeaderSize> head{};
  if (!ReadExactly(connection.fd, head.data(), head.size(), deadline, stop_)) {
    ++refused_;
    return;
  }
  QVL_MSG_HEADER header = *DecodeHeader(head);
  // Checked before the body is allocated, so its size is bounded by max_body.
  if (CheckMsg(kAnyChannel, &header, limits_.max_body) != kResultOk) {
    ++refused_;
    return;
  }
  std::vector<uint8_t> body(header.length);
  if (!ReadExactly(connection.fd, body.data(), body.size(), deadline, stop_)) {
    ++refused_;
    return;
  }
  DecodeResult decoded = DecodeMessage(header, body);
  // Recorded before any answer goes out, so a client that has its reply finds the message in the
  // record, within the limits. A message that fails to decode is recorded with its result too,
  // then closed without an answer.
  Record({connection.peer, header, body, decoded.result, decoded.message.body});
  if (BroadcastServer* broadcast = broadcast_.load();
      broadcast != nullptr && decoded.result == kResultOk && header.code == QvlMsg::QVL_BROADCAST_START_EX) {
    broadcast->Serve(connection.fd, decoded.message, stop_);
    return;
  }
  // AnswerNetworkTest returns true when it has dealt with the request, and then nothing further
  // may be sent for it.
  if (decoded.result != kResultOk || AnswerNetworkTest(connection, decoded.message)) return;
  if (!AnswerAsParent(connection, decoded.message)) {
    Answer(connection.fd, decoded.message);
    if (!silent_) NoteAnswered(connection);
  }
}

// Measures from the moment the connection was accepted, so reading the request is included. Only
// requests that went through Answer are timed.
void QvlServerImitation::NoteAnswered(const Connection& connection) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - connection.accepted).count();
  std::lock_guard lock(mutex_);
  if (answer_ms_.size() < limits_.max_recorded) answer_ms_.push_back(ms);
}

std::vector<double> QvlServerImitation::AnswerTimes() const {
  std::lock_guard lock(mutex_);
  return answer_ms_;
}

void QvlServerImitation::Answer(int fd, const DecodedMessage& request) {
  if (silent_) {
    // Hold the connection without a word until the peer closes or the imitation stops.
    uint8_t byte = 0;
    while (!stop_) {
      pollfd watch{fd, POLLIN, 0};
      // A result of 0 from recv is the peer's close. Bytes it sends instead are read and thrown
      // away.
      if (::poll(&watch, 1, 50) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return;
    }
    return;
  }
  // Each case copies what it needs and unlocks before sending. The default case sends nothing and
  // lets the lock go on return.
  std::unique_lock lock(mutex_);
  switch (request.header.code) {
    case QvlMsg::QVL_VIEWER_START_EX: {
      ViewerStartAnswer answer = viewer_start_answer_;
      lock.unlock();
      switch (answer.kind) {
        case ViewerStartAnswer::Kind::kChannelInfo:
          SendReply(fd, QvlMsg::QVL_CHANNEL_INFO_EX, request.header.chid, RawBody{answer.channel_info}, answer.substreams);
          break;
        case ViewerStartAnswer::Kind::kRedirect:
          SendReply(fd, QvlMsg::QVL_REDIRECT_INFO_EX, request.header.chid, answer.redirect);
          break;
        case ViewerStartAnswer::Kind::kAlert:
          SendReply(fd, QvlMsg::ALERT, request.header.chid, AlertBody{answer.alert_code});
          break;
        case ViewerStartAnswer::Kind::kRaw:
          // The raw kind uses channel_info as its body under a code of the test's choosing, so a
          // malformed or unexpected reply can be sent.
          SendReply(fd, answer.raw_code, request.header.chid, RawBody{answer.channel_info});
          break;
      }
      break;
    }
    case QvlMsg::QVL_LIST_REQ_EX: {
      ListResExBody list = peer_list_;
      std::optional<uint32_t> alert = peer_list_alert_;
      lock.unlock();
      // An alert, once set, wins over the peer list until it is set back to nullopt.
      if (alert) {
        SendReply(fd, QvlMsg::ALERT, request.header.chid, AlertBody{*alert});
      } else {
        SendReply(fd, QvlMsg::QVL_LIST_RES_EX, request.header.chid, list);
      }
      break;
    }
    case QvlMsg::QVL_CONV_REQ: {
      uint64_t sequence = converted_sequence_;
      std::shared_ptr<MediaSource> media = media_;
      lock.unlock();
      // Without a sequence of the test's, a served source converts the time itself.
      if (sequence == 0 && media) sequence = ConvertedFromMedia(*media, request.body);
      SendReply(fd, QvlMsg::QVL_CONV_RES, request.header.chid, ConvResBody{sequence});
      break;
    }
    case QvlMsg::QVL_CHANNEL_ID_REQ_EX: {
      BodyWriter root;
      root.U64(root_chid_);
      lock.unlock();
      SendReply(fd, QvlMsg::QVL_CHANNEL_ID_RES_EX, request.header.chid, RawBody{root.Take()});
      break;
    }
    case QvlMsg::QVL_CHANNEL_ID_REQ: {
      BodyWriter root;
      // This older form carries only the low 32 bits: a root id of 0x100000002 goes out as 2.
      root.U32(static_cast<uint32_t>(root_chid_));
      lock.unlock();
      SendReply(fd, QvlMsg::QVL_CHANNEL_ID_RES, request.header.chid, RawBody{root.Take()});
      break;
    }
    case QvlMsg::QVL_CHANNEL_LIST_REQ_EX: {
      ChannelListResExBody list = channel_list_;
      auto raw = channel_list_raw_;
      lock.unlock();
      if (raw) {
        SendReply(fd, raw->first, request.header.chid, RawBody{raw->second});
      } else {
        SendReply(fd, QvlMsg::QVL_CHANNEL_LIST_RES_EX, request.header.chid, list);
      }
      break;
    }
    default:
      // A viewer stop, and every exchange later steps fill in: read, recorded, closed.
      break;
  }
}

void QvlServerImitation::SetPeerListAlert(std::optional<uint32_t> alert_code) {
  std::lock_guard lock(mutex_);
  peer_list_alert_ = alert_code;
}

void QvlServerImitation::SetBandwidthTestAnswer(BandwidthTestAnswer answer) {
  std::lock_guard lock(mutex_);
  bandwidth_test_answer_ = answer;
}

void QvlServerImitation::SetBackConnectionFrom(std::string address) {
  std::lock_guard lock(mutex_);
  back_connection_from_ = std::move(address);
}

void QvlServerImitation::SetPeerNotifyAnswer(uint16_t code, std::vector<uint8_t> body) {
  std::lock_guard lock(mutex_);
  peer_notify_answer_ = {code, std::move(body)};
}

void QvlServerImitation::SetIpInfoAnswer(IpInfoResBody answer) {
  std::lock_guard lock(mutex_);
  ip_info_answer_ = std::move(answer);
}

// Returns false for a request that is not part of the network test, which lets Serve try the next
// role. A download test sends a block of bytes, ends that connection, and then may open one back
// to the requester for the upload half.
bool QvlServerImitation::AnswerNetworkTest(Connection& connection, const DecodedMessage& request) {
  if (request.header.code == QvlMsg::QVL_IP_INFO_REQ) {
    std::unique_lock lock(mutex_);
    IpInfoResBody reply = ip_info_answer_;
    lock.unlock();
    SendReply(connection.fd, QvlMsg::QVL_IP_INFO_RES, request.header.chid, reply);
    return true;
  }
  const auto* start = std::get_if<NegStartExBody>(&request.body);
  if (start == nullptr) return false;
  std::unique_lock lock(mutex_);
  BandwidthTestAnswer answer = bandwidth_test_answer_;
  // Without an address of the test's own, the back connection comes from the address the server
  // listens on.
  const std::string from = back_connection_from_.empty() ? address_ : back_connection_from_;
  lock.unlock();
  // The requester's address is read first: once it has closed, the socket has none.
  sockaddr_in requester{};
  socklen_t length = sizeof requester;
  const bool known = getpeername(connection.fd, reinterpret_cast<sockaddr*>(&requester), &length) == 0 &&
                     requester.sin_family == AF_INET;
  // Capped before the buffer is allocated: a wanted size of 5000 with a limit of 2000 sends 2000
  // bytes.
  const uint32_t size = std::min(answer.download_size, limits_.max_download);
  SendReply(connection.fd, answer.download_code, kAnyChannel, RawBody{std::vector<uint8_t>(size, 0xFF)});
  // Ends the download for the requester before the back connection is tried, which may take up to
  // the read deadline.
  shutdown(connection.fd, SHUT_RDWR);
  if (answer.connect_back && known) {
    UploadOnBackConnection(ntohl(requester.sin_addr.s_addr), start->port, from);
  }
  return true;
}

void QvlServerImitation::UploadOnBackConnection(uint32_t address, uint16_t port, const std::string& from) {
  if ((address >> 24) != 127 || port == 0) return;  // loopback only
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(address);
  // From the server's own address, which the requester checks: on another loopback
  // address than 127.0.0.1 an unbound socket would come from 127.0.0.1.
  sockaddr_in own{};
  own.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1 || (ntohl(own.sin_addr.s_addr) >> 24) != 127 ||
      bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
    close(fd);
    return;
  }
  // Covers the connect and both reads of the answer together, not each of them.
  const auto deadline = Clock::now() + limits_.read_deadline;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  // The socket is non-blocking, so connect normally returns with EINPROGRESS and the wait is done
  // here in short slices. Any other error leaves the loop at once.
  while (!connected && errno == EINPROGRESS && !stop_ && Clock::now() < deadline) {
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, kAcceptSliceMs) <= 0) continue;
    int error = 0;
    socklen_t error_length = sizeof error;
    // A writable socket only means the attempt has finished; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    connected = error == 0;
    if (!connected) break;
  }
  if (connected) {
    // Blocking sends from here, each bounded by the read deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500,000 µs.
    timeval limit{static_cast<time_t>(limits_.read_deadline.count() / 1000),
                  static_cast<suseconds_t>(limits_.read_deadline.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::array<uint8_t, kHeaderSize> head{};
    // The exchange is an upload request out, NEG_ON with its body in, then an acknowledgement out.
    // A failed send or a missing header ends it uncounted, while a wrong message or a short body
    // adds to refused_.
    if (SendReply(fd, QvlMsg::NEG_UPLOAD_REQ, kAnyChannel, NegUploadReqBody{}) &&
        ReadExactly(fd, head.data(), head.size(), deadline, stop_)) {
      QVL_MSG_HEADER header = *DecodeHeader(head);
      std::vector<uint8_t> body;
      if (CheckMsg(kAnyChannel, &header, limits_.max_body) == kResultOk && header.code == QvlMsg::NEG_ON) {
        body.resize(header.length);
        if (ReadExactly(fd, body.data(), body.size(), deadline, stop_)) {
          DecodeResult decoded = DecodeMessage(header, body);
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &target.sin_addr, text, sizeof text);
          // Recorded under the address and port connected to, so the test finds it with Messages
          // like one that arrived at the listener. The acknowledgement follows the record, so it
          // is there once the requester has been answered.
          Record({std::string(text) + ":" + std::to_string(port), header, body, decoded.result, decoded.message.body});
          SendReply(fd, QvlMsg::NEG_ACK, kAnyChannel, NegAckBody{});
        } else {
          ++refused_;
        }
      } else {
        ++refused_;
      }
    }
  }
  close(fd);
}

}  // namespace testsupport::qvl
