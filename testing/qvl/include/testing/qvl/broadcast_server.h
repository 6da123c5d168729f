// The server imitation's channel-server side for a broadcast: a caster's connection that
// begins with BROADCAST_START_EX is answered with CHANNEL_ON (the assigned channel id,
// length 0) and kept; the caster's units (54/55) are read and recorded by sequence,
// length and payload hash, its description updates, notices and stop message too, and
// the units feed a media source that the imitation serves to viewers as their server
// parent. A test can close the caster's connection after a number of units, stop reading
// it for a while, send it any message, or refuse a start with an alert. Bounded: units kept, message sizes, and one
// caster connection served at a time per start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <vector>

#include "testing/qvl/media_source.h"
#include "wire/message_dispatch.h"

namespace testsupport::qvl {

class BroadcastServer {
 public:
  struct CastUnit {
    int64_t sequence = 0;
    uint16_t code = 0;
    uint32_t payload_length = 0;
    uint32_t payload_crc = 0;  // CRC-32 of the payload bytes
    uint32_t connection = 0;   // which caster connection carried it, from 1
    uint32_t attributes = 0;   // of its record head (piece marks among them)
  };

  // What a reader of the broadcast gets of one type: units (a unit the caster split into
  // pieces counts once, as the reader joins it), payload bytes and the CRC-32 over the
  // payloads in order.
  struct Tally {
    int64_t units = 0;
    int64_t bytes = 0;
    uint32_t hash = 0;  // CRC-32 of nothing
    void Add(const CastUnit& unit);
    std::string HashText() const;  // 8 hex digits
  };
  struct Tallies {
    Tally video;
    Tally audio;
    std::optional<int64_t> missing;  // a sequence in the span that never arrived
  };

  struct Stop {
    uint32_t code = 0;
    uint32_t connection = 0;
  };

  static constexpr size_t kMaxUnitsKept = 1 << 20;

  // `first_channel_id` is the id the first start is given; later starts without an id
  // get the next ones, a start that names its id keeps it.
  explicit BroadcastServer(uint64_t first_channel_id = 7001);
  BroadcastServer(const BroadcastServer&) = delete;
  BroadcastServer& operator=(const BroadcastServer&) = delete;

  // Serves one caster connection whose start message was read already; returns when the
  // caster closes, the test closes it or `stop` is set.
  void Serve(int fd, const ::qvl::DecodedMessage& start, const std::atomic<bool>& stop);

  // The units received, in arrival order.
  std::vector<CastUnit> Units() const;
  // The unit received under `sequence` (the last, when it came twice), and how many came.
  std::optional<CastUnit> UnitOf(int64_t sequence) const;
  size_t unit_count() const;
  // Over the units received under [first, last], and the rest of the pieces of a unit
  // that begins in it (the reader names a joined unit by its first piece).
  Tallies TallyUnits(int64_t first = 1, int64_t last = INT64_MAX) const;
  bool WaitForUnits(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<::qvl::wire::BroadcastStartExBody> Starts() const;
  std::vector<::qvl::QVL_MSG_HEADER> StartHeaders() const;
  std::vector<::qvl::wire::BroadcastInfoMessage> Infos() const;
  std::vector<Stop> Stops() const;
  bool WaitForStops(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForStarts(size_t count, std::chrono::milliseconds timeout) const;
  // True once the connection that is being served has ended (or none was served).
  bool WaitForDisconnect(std::chrono::milliseconds timeout) const;
  // The channel id the last start was given.
  uint64_t channel_id() const;
  // How many messages the caster connections carried (the start included), by the
  // address they came from.
  std::map<std::string, uint64_t> MessagesByAddress() const;

  // The next start is refused with ALERT of this code (once).
  void RefuseNextStart(uint32_t alert_code);
  // Closes the caster's connection once this many units arrived in all (once).
  void CloseAfterUnits(size_t units);
  // While paused the caster's connection is not read: its sends fill the buffers and wait.
  void PauseReading(bool paused);
  // Sends a message to the caster on its open connection.
  bool SendToCaster(uint16_t code, std::vector<uint8_t> body);
  // The received units as the server parent serves them to viewers.
  std::shared_ptr<MediaSource> Media() const { return media_; }

 private:
  bool ReadMessage(int fd, ::qvl::QVL_MSG_HEADER& header, std::vector<uint8_t>& body, const std::atomic<bool>& stop);

  const std::shared_ptr<MediaSource> media_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t next_channel_id_;
  uint64_t channel_id_ = 0;
  std::optional<uint32_t> refuse_;
  std::optional<size_t> close_after_;
  bool paused_ = false;
  int caster_fd_ = -1;
  bool serving_ = false;
  uint32_t connections_ = 0;
  std::mutex send_mutex_;
  std::vector<CastUnit> units_;
  std::unordered_map<int64_t, size_t> unit_at_;  // sequence -> index in units_
  std::vector<::qvl::wire::BroadcastStartExBody> starts_;
  std::vector<::qvl::QVL_MSG_HEADER> start_headers_;
  std::vector<::qvl::wire::BroadcastInfoMessage> infos_;
  std::vector<Stop> stops_;
  std::map<std::string, uint64_t> messages_by_address_;
};

}  // namespace testsupport::qvl
