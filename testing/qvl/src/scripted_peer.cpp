/*
 * Runs a scripted peer for tests that takes one message per connection, records it and answers it
 * from what the test set beforehand. The connection threads started by Start run Serve, which
 * checks the header, reads and decodes the body, passes the message to Record and, if it decoded,
 * to Answer. The script, the record and the counts share one mutex, so a test may change or read
 * them while connections are served. Stop ends the serving but clears neither script nor record,
 * and Start may follow it again.
 */
#include "testing/qvl/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "testing/qvl/socket_io.h"
#include "testing/operator/https_imitation.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;

}  // namespace

ScriptedPeer::ScriptedPeer(Limits limits) : limits_(limits) {}

ScriptedPeer::~ScriptedPeer() { Stop(); }

bool ScriptedPeer::Start(const std::string& address, uint16_t port) {
  if (listener_ >= 0) return false;
  uint16_t bound_port = 0;
  int fd = ListenLoopback(address, port, bound_port);
  if (fd < 0) return false;
  listener_ = fd;
  address_ = address;
  port_ = bound_port;
  // A previous Stop leaves the flag set, so it is cleared before any connection thread can pass it
  // to a read.
  stop_ = false;
  connections_.Start(
      fd, limits_.max_connections, [this](ConnectionThreads::Connection& connection) { Serve(connection.fd); },
      [this] {
        std::lock_guard count(mutex_);
        ++refused_;
      });
  return true;
}

void ScriptedPeer::Stop() {
  if (listener_ < 0) return;
  stop_ = true;
  connections_.Stop();
  listener_ = -1;
}

void ScriptedPeer::SetInfoState(const InfoState& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void ScriptedPeer::SetAnswerChannel(std::optional<uint64_t> chid) {
  std::lock_guard lock(mutex_);
  answer_chid_ = chid;
}

// Counts from the first info request recorded, not from this call: with 2 set after three have
// arrived, nothing more is dropped.
void ScriptedPeer::DropFirstInfoRequests(int count) {
  std::lock_guard lock(mutex_);
  drop_first_ = count;
}

void ScriptedPeer::SetProbeSpeed(wex::ManualSteadyClock* clock, uint32_t kbps) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
  kbps_ = kbps;
}

void ScriptedPeer::SetMembers(MemberListResExBody members) {
  std::lock_guard lock(mutex_);
  members_ = std::move(members);
}

void ScriptedPeer::SetRawAnswer(uint16_t code, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  raw_answers_[code] = std::move(bytes);
}

std::vector<ScriptedPeer::Received> ScriptedPeer::Messages(std::optional<uint16_t> code) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const Received& received : received_) {
    if (!code || received.header.code == *code) out.push_back(received);
  }
  return out;
}

// Messages recorded before the call count too. Record stops keeping messages at max_recorded, so a
// larger count runs into the timeout and gives false.
bool ScriptedPeer::WaitForMessages(uint16_t code, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const Received& received : received_) seen += received.header.code == code;
    return seen >= count;
  });
}

// A timeout is not reported: the flags of the requests that did arrive are returned, so the result
// can be shorter than count, or longer.
std::vector<uint32_t> ScriptedPeer::WaitForInfoRequests(size_t count, std::chrono::milliseconds timeout) const {
  WaitForMessages(QvlMsg::QVL_INFO_REQ, count, timeout);
  std::vector<uint32_t> flags;
  for (const Received& received : Messages(QvlMsg::QVL_INFO_REQ)) {
    if (const auto* request = std::get_if<InfoReqBody>(&received.message)) flags.push_back(request->flags);
  }
  return flags;
}

size_t ScriptedPeer::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Returns the number of a decoded info request, starting at 1, and 0 for any other message. The
// number goes on rising after the record is full, so dropping does not depend on the cap.
size_t ScriptedPeer::Record(Received received) {
  size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    if (received.header.code == QvlMsg::QVL_INFO_REQ && received.decode_result == kResultOk) number = ++info_requests_;
    if (received_.size() < limits_.max_recorded) received_.push_back(std::move(received));
  }
  received_changed_.notify_all();
  return number;
}

void ScriptedPeer::Serve(int fd) {
  auto refuse = [this] {
    std::lock_guard lock(mutex_);
    ++refused_;
  };
  // One deadline covers header and body together; the body gets no fresh time.
  auto deadline = Clock::now() + limits_.read_deadline;
  std::array<uint8_t, kHeaderSize> head{};
  if (!ReadExactly(fd, head.data(), head.size(), deadline, stop_)) return refuse();
  QVL_MSG_HEADER header = *DecodeHeader(head);
  if (CheckMsg(kAnyChannel, &header, limits_.max_body) != kResultOk) return refuse();
  std::vector<uint8_t> body(header.length);
  if (!ReadExactly(fd, body.data(), body.size(), deadline, stop_)) return refuse();
  DecodeResult decoded = DecodeMessage(header, body);
  // Recorded before the answer, so a test that has seen the answer also finds the message. One
  // that fails to decode is recorded but not answered.
  size_t info_request_number = Record({header, body, decoded.result, decoded.message.body});
  if (decoded.result == kResultOk) Answer(fd, decoded.message, info_request_number);
}

void ScriptedPeer::Answer(int fd, const DecodedMessage& request, size_t info_request_number) {
  std::unique_lock lock(mutex_);
  const uint64_t chid = answer_chid_.value_or(request.header.chid);
  std::vector<uint8_t> wire;
  // A raw answer comes first, so it also goes out for info requests that would otherwise be
  // dropped.
  if (auto raw = raw_answers_.find(request.header.code); raw != raw_answers_.end()) {
    wire = raw->second;
  } else if (const auto* asked = std::get_if<InfoReqBody>(&request.body)) {
    // With drop_first_ at 2, requests 1 and 2 go unanswered and 3 is answered. The max keeps a
    // negative count from turning into a huge size_t.
    if (info_request_number <= static_cast<size_t>(std::max(drop_first_, 0))) return;
    InfoResBody answer = MakeInfoRes(MakeInfoStateText(state_).text(), ChooseProbeLength(*asked, kProbeLength));
    // Moves the manual clock by the time the probe would take at kbps_, in units of 1024 bits per
    // second: 1024 bytes at 1024 give 7812500 ns, less 1000.
    if (clock_ != nullptr && kbps_ != 0 && answer.probe_length != 0) {
      // A hair under the exact time, so that the truncated sample is the speed itself.
      clock_->Advance(
          static_cast<int64_t>(uint64_t{answer.probe_length} * 8 * 1'000'000'000 / (kbps_ * 1024ull)) - 1000);
    }
    BuildMessage(QvlMsg::QVL_INFO_RES, chid, answer, wire);
  } else if (std::holds_alternative<MemberListReqExBody>(request.body)) {
    BuildMessage(QvlMsg::QVL_MEMBER_LIST_RES_EX, chid, members_, wire);
  }
  // Released before the send, so a slow receiver does not hold up the setters or other
  // connections.
  lock.unlock();
  SendAll(fd, wire);
}

}  // namespace testsupport::qvl
