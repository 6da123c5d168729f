// Misbehaving peers of a QVL swarm, for the reliability tests and swarm runs.
//
// MisbehavingPeer looks like a good parent to a prober: on one loopback address it answers
// QVL_INFO_REQ with a state that claims the source's recent units and a probe block, and
// QVL_SVC_REQ_EX with "served". After the viewer's acknowledgement it relays the asked
// sub-streams of a media source (the one the server imitation serves, so good units are
// the server's bytes), then misbehaves after a number of good records:
//   kSlow             trickles units far below the stream's rate;
//   kSilent           sends nothing more and keeps the connection open;
//   kBadCrc           a record whose CRC trailer is wrong;
//   kWrongLength      a record whose length is not its payload's + 52;
//   kImpossibleSequence a record (CRC made afresh) whose sequence no server has made yet;
//   kLyingPayload     a record whose payload is not the source's, the source's CRC kept;
//   kLyingWithoutCrc  a payload not the source's, the CRC trailer cleared to 0;
//   kLyingExempt      a payload not the source's, marked as exempt from the CRC check.
// It records when the viewer ends each service connection (a close or QVL_VIEWER_STOP_EX).
//
// ConnectionFlooder aims at a viewer's peer listener from one loopback address: it keeps
// a number of connections open, each silent, half a header or garbage first bytes, opens
// a new one whenever the viewer closes one, and counts what the viewer closed.
//
// Both are bounded: connections, the time a message may take, body lengths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "testing/qvl/connection_threads.h"
#include "testing/qvl/media_source.h"

namespace testsupport::qvl {

enum class Misbehaviour {
  kGood,
  kSlow,
  kSilent,
  kBadCrc,
  kWrongLength,
  kImpossibleSequence,
  kLyingPayload,
  kLyingWithoutCrc,
  kLyingExempt,
};

// The name a swarm run gives on its command line ("slow", "silent", "bad-crc", ...).
const char* MisbehaviourName(Misbehaviour kind);
std::optional<Misbehaviour> MisbehaviourFromName(const std::string& name);

struct MisbehavingPeerOptions {
  Misbehaviour kind = Misbehaviour::kGood;
  size_t good_records = 40;  // per service connection, before the misbehaviour
  std::chrono::milliseconds slow_interval{500};  // kSlow: one unit per interval
  int substreams = 4;          // the sub-stream of a unit is its sequence mod this
  int64_t claimed_span = 1500; // sequences the info state claims behind the newest
  size_t max_connections = 16;
  std::chrono::milliseconds read_deadline{5000};  // for a whole request to arrive
};

class MisbehavingPeer {
 public:
  MisbehavingPeer(std::shared_ptr<MediaSource> media, MisbehavingPeerOptions options);
  ~MisbehavingPeer();
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  // Listens on `address`, which must lie in 127.0.0.0/8, at `port` (0: any free port).
  bool Start(const std::string& address, uint16_t port = 0);
  // Ends every connection and joins every thread.
  void Stop();

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const MisbehavingPeerOptions& options() const { return options_; }

  size_t info_requests() const;
  size_t services() const;  // service connections acknowledged by the viewer
  // Service connections on which the misbehaviour began, and those of them the viewer
  // then ended.
  size_t misbehaved() const;
  size_t dropped() const;
  size_t good_units_sent() const;
  // The CRC-32 of the whole record last sent good under `sequence`.
  std::optional<uint32_t> SentRecordCrc(int64_t sequence) const;
  // How long the viewer took to end the connection after the misbehaviour began, one
  // entry per dropped connection.
  std::vector<std::chrono::milliseconds> drop_delays() const;
  bool WaitForServices(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForDropped(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve(int fd);
  void AnswerInfo(int fd, uint64_t chid, const std::vector<uint8_t>& body);
  void ServeMedia(int fd, uint64_t chid, uint32_t mask, int64_t next);
  // Reads what the viewer sent meanwhile without waiting: false once it has ended the
  // connection (a close, an error or QVL_VIEWER_STOP_EX).
  bool ViewerStillThere(int fd, uint32_t& mask);
  std::vector<uint8_t> Spoil(const std::vector<uint8_t>& record) const;
  void Changed();

  const std::shared_ptr<MediaSource> media_;
  const MisbehavingPeerOptions options_;
  std::string address_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  ConnectionThreads connections_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t info_requests_ = 0;
  size_t services_ = 0;
  size_t misbehaved_ = 0;
  size_t good_units_ = 0;
  std::unordered_map<int64_t, uint32_t> sent_crcs_;
  std::vector<std::chrono::milliseconds> drop_delays_;
};

struct ConnectionFloodOptions {
  std::string source_address = "127.0.0.9";  // every connection comes from here
  size_t concurrent = 24;   // connections kept open at once
  size_t total = 200;       // connections opened in all
  size_t garbage_bytes = 64;
};

class ConnectionFlooder {
 public:
  explicit ConnectionFlooder(ConnectionFloodOptions options);
  ~ConnectionFlooder();
  ConnectionFlooder(const ConnectionFlooder&) = delete;
  ConnectionFlooder& operator=(const ConnectionFlooder&) = delete;

  // Floods `address:port` (127.0.0.0/8 only) from a thread of its own.
  bool Start(const std::string& address, uint16_t port);
  void Stop();

  size_t opened() const { return opened_.load(); }
  size_t closed_by_target() const { return closed_.load(); }
  // Connections the target answered with any byte at all.
  size_t answered() const { return answered_.load(); }
  // Waits until the whole budget is opened and the target has closed all of them.
  bool WaitForAllClosed(std::chrono::milliseconds timeout) const;

 private:
  void Run();
  int Open(size_t number);

  const ConnectionFloodOptions options_;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closed_{0};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace testsupport::qvl
