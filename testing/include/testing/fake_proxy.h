// A scripted peer on loopback for the replies a real proxy (or server) cannot be made to
// send: refusal codes, a method it does not offer, truncated or garbage answers, a close
// in mid-message, silence, a reply trickled a byte at a time. Each accepted connection runs the same script, one connection
// at a time, on the peer's own thread; the test reads back what the peer received.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kRead, kReadUntil, kSend, kTrickle, kClose, kHold } kind;
    size_t count = 0;
    std::string bytes;
  };
  // Reads exactly `n` bytes.
  static Step Read(size_t n) { return {Step::kRead, n, {}}; }
  // Reads until the received bytes end with `terminator` (an HTTP head: "\r\n\r\n").
  static Step ReadUntil(std::string terminator) { return {Step::kReadUntil, 0, std::move(terminator)}; }
  static Step Send(std::string bytes) { return {Step::kSend, 0, std::move(bytes)}; }
  // Sends the bytes one at a time, `gap_ms` apart.
  static Step Trickle(std::string bytes, size_t gap_ms) { return {Step::kTrickle, gap_ms, std::move(bytes)}; }
  // Closes the connection at once (the rest of the script is skipped).
  static Step Close() { return {Step::kClose, 0, {}}; }
  // Stays silent and keeps the connection until the other side closes it.
  static Step Hold() { return {Step::kHold, 0, {}}; }

  // Listens on 127.0.0.1 at a port the system picks. The script ends with a close.
  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  // Everything the peer read, over all connections so far.
  std::string Received() const;
  int Connections() const { return connections_.load(); }

 private:
  void Run();
  void Serve(int fd);
  bool ReadSome(int fd, std::string& into);

  std::vector<Step> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

}  // namespace testsupport
