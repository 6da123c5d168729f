// An imitation of the operator's QVL protocol servers (redirect, channel and relay
// server) on one loopback address: plain TCP, one listener per instance, one exchange per
// connection as the engine makes them. It reads a header, checks it, reads the body it
// announces and answers by the code: a viewer start with the channel information, a
// redirection or an alert as the test chose; a peer-list request with the test's list; a
// root channel id request with the test's id; a channel-list request with the test's list;
// a viewer stop is read and the connection closed; a bandwidth-test start with the
// download and then the upload on a connection back to the requester; an ISP lookup with
// the test's reply; a stream service request as a server parent (media_source.h) and a
// peer notification with the peer information. Every message read is recorded.
// Bounded: the body length, the live connections and the time a message may take to
// arrive; the bandwidth test's download size, and its back-connection, which goes only to
// the loopback address the request came from.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testing/qvl/connection_threads.h"
#include "testing/qvl/media_source.h"
#include "wire/message_dispatch.h"

namespace testsupport::qvl {

class BroadcastServer;

// The answer to QVL_VIEWER_START_EX.
struct ViewerStartAnswer {
  // kRaw: a header of `raw_code` and `channel_info` as its body, whatever they hold.
  enum class Kind { kChannelInfo, kRedirect, kAlert, kRaw };
  Kind kind = Kind::kChannelInfo;
  uint8_t substreams = 4;             // the CHANNEL_INFO_EX header's param
  std::vector<uint8_t> channel_info;  // the CHANNEL_INFO_EX body as the test wrote it
  ::qvl::RedirectInfoExBody redirect;
  uint32_t alert_code = 0;
  uint16_t raw_code = 0;
};

// The answer to NEG_START_EX: a header of `download_code` with `download_size` bytes of
// 0xFF on the request's connection, which is then closed; with `connect_back`, a
// connection to the requester's address at the port it asked for: NEG_UPLOAD_REQ, the
// upload (recorded as a NEG_ON message) and NEG_ACK. The back-connection comes from the
// imitation's own address (see SetBackConnectionFrom).
struct BandwidthTestAnswer {
  uint16_t download_code = ::qvl::QvlMsg::NEG_ON;
  uint32_t download_size = 524288;
  bool connect_back = true;
};

// How the imitation misbehaves as a parent, after `after_records` good records on each
// service connection: a record whose length is not its payload's + 52, a negative
// sequence, a payload byte changed after the CRC was written, silence with the connection
// kept open, or QVL_SVC_STOP.
struct ParentFault {
  enum class Kind { kNone, kWrongLength, kNegativeSequence, kBadCrc, kSilent, kServiceStop };
  Kind kind = Kind::kNone;
  size_t after_records = 0;
};

class QvlServerImitation {
 public:
  struct Limits {
    uint32_t max_body = ::qvl::kPayloadLimit;
    size_t max_connections = 16;
    std::chrono::milliseconds read_deadline{5000};  // for a whole message to arrive
    size_t max_recorded = 4096;                   // messages kept for the test
    size_t max_recorded_bytes = 64 * 1024 * 1024;  // body bytes kept for the test
    uint32_t max_download = 8 * 1024 * 1024;        // bandwidth-test download sizes are cut to this
  };

  struct Received {
    std::string peer;  // "address:port" of the connection
    ::qvl::QVL_MSG_HEADER header;
    std::vector<uint8_t> body;
    uint32_t decode_result = 0;
    ::qvl::MessageBody message;
  };

  QvlServerImitation() : QvlServerImitation(Limits{}) {}
  explicit QvlServerImitation(Limits limits);
  ~QvlServerImitation();
  QvlServerImitation(const QvlServerImitation&) = delete;
  QvlServerImitation& operator=(const QvlServerImitation&) = delete;

  // Listens on `address`, which must lie in 127.0.0.0/8, at `port` (0: any free port).
  bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  // Starts on 127.0.0.1 as the server of one live channel: viewer start-ups get a channel
  // of `substreams` sub-streams whose session id is `session`. False when either fails.
  bool StartChannel(uint64_t session, int substreams = 4);
  // The next viewer start-ups get a channel of `substreams` sub-streams described by
  // `description`, with session id `session`, told that the server sees them at
  // `public_address`. False when the channel information cannot be written.
  bool SetSessionAnswer(uint64_t session, const std::string& public_address, int substreams = 4,
                        const ::QVL_CHANNEL_INFO& description = {});
  // Ends every connection and joins every thread.
  void Stop();

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  void SetViewerStartAnswer(ViewerStartAnswer answer);
  void SetPeerList(::qvl::ListResExBody list);
  void SetRootChannelId(uint64_t root_chid);
  // The sequence a time conversion (QVL_CONV_REQ) is answered with; unset (0), the
  // sequence of the first unit the served source holds at or after the asked time (the
  // next to come when it holds none that late).
  void SetConvertedSequence(uint64_t sequence);
  void SetChannelList(::qvl::ChannelListResExBody list);
  // The channel-list request answered with this code and body, whatever they hold.
  void SetChannelListRaw(uint16_t code, std::vector<uint8_t> body);
  void SetBandwidthTestAnswer(BandwidthTestAnswer answer);
  // The bandwidth test's back-connection comes from this loopback address instead.
  void SetBackConnectionFrom(std::string address);
  void SetIpInfoAnswer(::qvl::IpInfoResBody answer);
  // A peer notice (QVL_PEER_NOTIFY_EX) answered with this code and body instead of the peer
  // information naming the notice's source address.
  void SetPeerNotifyAnswer(uint16_t code, std::vector<uint8_t> body);
  // A peer-list request answered with an ALERT of this code instead of the list.
  void SetPeerListAlert(std::optional<uint32_t> alert_code);
  // Silent: every message is read and recorded, nothing is answered, and the connection
  // stays open until the peer closes it or the imitation stops.
  void SetSilent(bool silent) { silent_ = silent; }
  // A broadcast start is served by `server` (broadcast_server.h), which outlives the
  // imitation's connections; null: read, recorded and closed.
  void SetBroadcastServer(BroadcastServer* server) { broadcast_ = server; }
  // What the server parent serves instead of its own generator (before it first serves).
  void SetMediaSource(std::shared_ptr<MediaSource> source) {
    std::lock_guard lock(mutex_);
    media_ = std::move(source);
  }

  // Serving as a server parent: QVL_SVC_RES 0, the acknowledgement read, then the media
  // of the asked sub-streams (bit s mod n of the mask, n the viewer-start answer's) from
  // the asked sequence, or from the oldest held when that is older.
  void SetMediaOptions(MediaSourceOptions options);  // before the source first starts
  std::shared_ptr<MediaSource> Media();               // started on first use
  void SetParentFault(ParentFault fault);
  // A whole message (header and body) that every connection being served sends next,
  // between two media records; with an address, only the connections from that address.
  void SendAsParent(std::vector<uint8_t> message, std::string to_address = {});
  // What was sent under a sequence (the last sent, when sent twice).
  struct SentUnit {
    uint16_t code = 0;          // QVL_VIDEO_DATA or QVL_AUDIO_DATA
    uint32_t record_crc = 0;    // CRC-32 of the whole record
    uint32_t payload_crc = 0;   // CRC-32 of its payload alone
    uint32_t payload_length = 0;
  };
  std::optional<SentUnit> Sent(int64_t sequence) const;
  // The CRC-32 of the record sent under `sequence`.
  std::optional<uint32_t> SentRecordCrc(int64_t sequence) const;
  size_t sent_records() const;
  uint64_t sent_media_bytes() const { return sent_media_bytes_.load(); }  // media records, to every viewer
  // What one viewer address took of the media while its links were served: the records
  // sent to it, and those of the sub-streams it had taken elsewhere (from its peers).
  struct ViewerBytes {
    uint64_t sent = 0;
    uint64_t elsewhere = 0;
  };
  ViewerBytes viewer_bytes(const std::string& address) const;

  // The messages read so far, in arrival order; with a code, only those of that code.
  std::vector<Received> Messages(std::optional<uint16_t> code = std::nullopt) const;
  // Waits until `count` messages of `code` have been read, or the time is up.
  bool WaitForMessages(uint16_t code, size_t count, std::chrono::milliseconds timeout) const;
  // Connections closed without an answer: over the connection cap, a header that fails
  // the check, a body over the cap, or a message that did not arrive in time.
  size_t refused() const { return refused_.load(); }
  // Milliseconds from each connection's accept to its answer sent (the service response
  // of a server parent), for every exchange answered so far but the bandwidth tests: the
  // imitation's own time per request, the wait for its thread included.
  std::vector<double> AnswerTimes() const;

 private:
  using Connection = ConnectionThreads::Connection;

  void Serve(Connection& connection);
  void Answer(int fd, const ::qvl::DecodedMessage& request);
  // The bandwidth test and the ISP lookup; false for any other message.
  bool AnswerNetworkTest(Connection& connection, const ::qvl::DecodedMessage& request);
  void UploadOnBackConnection(uint32_t address, uint16_t port, const std::string& from);
  // A service request or a peer notification; false for any other message.
  bool AnswerAsParent(Connection& connection, const ::qvl::DecodedMessage& request);
  void ServeMedia(Connection& connection, const ::qvl::SvcReqExBody& request, uint64_t chid);
  // Reads what the viewer sends while media flows; false when the connection is to end.
  // A sub-stream added with a start sequence goes into `added` (bits, sequence).
  bool ReadWhileServing(Connection& connection, uint32_t& mask,
                        std::vector<std::pair<uint32_t, int64_t>>* added = nullptr);
  void Record(Received received);
  void CountForViewer(const std::string& address, uint64_t sent, uint64_t elsewhere);
  static constexpr size_t kMaxViewersCounted = 1024;
  void NoteAnswered(const Connection& connection);

  const Limits limits_;
  std::string address_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> refused_{0};
  std::atomic<uint64_t> sent_media_bytes_{0};
  std::atomic<bool> silent_{false};
  std::atomic<BroadcastServer*> broadcast_{nullptr};
  ConnectionThreads connections_;

  mutable std::mutex mutex_;
  std::map<std::string, ViewerBytes> viewer_bytes_;  // by address, at most kMaxViewersCounted
  mutable std::condition_variable received_changed_;
  std::vector<Received> received_;
  size_t recorded_bytes_ = 0;
  std::vector<double> answer_ms_;  // at most limits_.max_recorded
  ViewerStartAnswer viewer_start_answer_;
  ::qvl::ListResExBody peer_list_;
  std::optional<uint32_t> peer_list_alert_;
  uint64_t root_chid_ = 0;
  uint64_t converted_sequence_ = 0;
  ::qvl::ChannelListResExBody channel_list_;
  std::optional<std::pair<uint16_t, std::vector<uint8_t>>> channel_list_raw_;
  BandwidthTestAnswer bandwidth_test_answer_;
  std::string back_connection_from_;
  ::qvl::IpInfoResBody ip_info_answer_;
  std::optional<std::pair<uint16_t, std::vector<uint8_t>>> peer_notify_answer_;
  MediaSourceOptions media_options_;
  std::shared_ptr<MediaSource> media_;
  ParentFault parent_fault_;
  std::unordered_map<int64_t, SentUnit> sent_;
  struct ParentMessage {
    std::string to_address;  // empty: every connection
    std::vector<uint8_t> bytes;
  };
  std::vector<ParentMessage> parent_messages_;  // every one sent so far, in order
};

}  // namespace testsupport::qvl
