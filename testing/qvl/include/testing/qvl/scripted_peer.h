// A scripted peer for peer-tree tests: a small responder on one loopback address that
// answers QVL_INFO_REQ with the state the test chose and a probe block of the length the
// request asks for, and QVL_MEMBER_LIST_REQ_EX with the test's entries. Answers carry the
// request's chid unless the test chose another. A test may instead give the exact bytes
// to send for a code (malformed replies), or have the first info requests go unanswered.
// With a manual clock and a speed, the probe block "takes" the time it would at that
// speed: the clock moves on before the answer leaves. One exchange per connection, as
// the engine makes them; every message read is recorded.
// Bounded: the live connections, the time a message may take to arrive, the body length
// and what is kept for the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/qvl/connection_threads.h"
#include "wex/steady_clock.h"
#include "wire/message_dispatch.h"

namespace testsupport::qvl {

class ScriptedPeer {
 public:
  struct Limits {
    uint32_t max_body = ::qvl::kSmallPayloadLimit;
    size_t max_connections = 16;
    std::chrono::milliseconds read_deadline{5000};  // for a whole message to arrive
    size_t max_recorded = 4096;                     // messages kept for the test
  };

  struct Received {
    ::qvl::QVL_MSG_HEADER header;
    std::vector<uint8_t> body;
    uint32_t decode_result = 0;
    ::qvl::MessageBody message;
  };

  // The QVL_INFO_PAYLOAD_LEN the peer answers with when a request names no length.
  static constexpr int32_t kProbeLength = 65536;

  ScriptedPeer() : ScriptedPeer(Limits{}) {}
  explicit ScriptedPeer(Limits limits);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Listens on `address`, which must lie in 127.0.0.0/8, at `port` (0: any free port).
  bool Start(const std::string& address, uint16_t port = 0);
  // Ends every connection and joins every thread.
  void Stop();

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  void SetInfoState(const ::qvl::InfoState& state);
  // The chid every answer carries; nothing: the request's.
  void SetAnswerChannel(std::optional<uint64_t> chid);
  // The first `count` info requests are recorded and closed unanswered.
  void DropFirstInfoRequests(int count);
  // Moves `clock` on by the time the probe block takes at `kbps` before each answer.
  void SetProbeSpeed(wex::ManualSteadyClock* clock, uint32_t kbps);
  void SetMembers(::qvl::MemberListResExBody members);
  // Requests of `code` are answered with exactly these bytes, header included.
  void SetRawAnswer(uint16_t code, std::vector<uint8_t> bytes);

  // The messages read so far, in arrival order; with a code, only those of that code.
  std::vector<Received> Messages(std::optional<uint16_t> code = std::nullopt) const;
  // Waits until `count` messages of `code` have been read, or the time is up.
  bool WaitForMessages(uint16_t code, size_t count, std::chrono::milliseconds timeout) const;
  // Waits as WaitForMessages does and gives the flags of the info requests read so far.
  std::vector<uint32_t> WaitForInfoRequests(size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections closed unread: over the connection cap, a header that fails the check, a
  // body over the cap, or a message that did not arrive in time.
  size_t refused() const;

 private:
  void Serve(int fd);
  void Answer(int fd, const ::qvl::DecodedMessage& request, size_t info_request_number);
  // Keeps `received` while there is room; gives the info request's number (from 1), or 0.
  size_t Record(Received received);

  const Limits limits_;
  std::string address_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  ConnectionThreads connections_;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_changed_;
  std::vector<Received> received_;
  size_t info_requests_ = 0;
  size_t refused_ = 0;
  ::qvl::InfoState state_;
  std::optional<uint64_t> answer_chid_;
  int drop_first_ = 0;
  wex::ManualSteadyClock* clock_ = nullptr;
  uint32_t kbps_ = 0;
  ::qvl::MemberListResExBody members_;
  std::map<uint16_t, std::vector<uint8_t>> raw_answers_;
};

}  // namespace testsupport::qvl
