// The pure half of the tracker client: turning a "Tracker" message into one REST request
// (method, URL, body) and deciding what a completed answer gives back. No I/O and no
// logging; vesk::Tracker calls these and performs the transfers.
//
// Requests (message id: arguments, last one first):
//   0 kPeerList:       service id (u8)                     GET    .../peers?version=V
//   1 kUnregisterPeer: service id (u8), channel id (text)  DELETE .../peers/{client}?version=V
//   2 kRegisterPeer:   port (u16), service id (u8)         POST   .../peers/{client}  {"port","version"}
//   4 kPeerStatistic:  service id (u8), record (bytes)     POST   .../peers/{client}/log?version=V
// where "..." is {address}/api/v1/services/{service}/channels/{channel} and the channel is
// the sender for 0, 2 and 4. Channel and client ids must be service URL ids (see
// IsServiceUrlId); the version text in a query is percent-escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "msg/message.h"

namespace vesk {

enum TrackerMessageId : uint16_t {
  kPeerList = 0,
  kUnregisterPeer = 1,
  kRegisterPeer = 2,
  kPeerStatistic = 4,
};
// Failure replies to the requester (one string: the transfer text).
enum TrackerReplyId : uint16_t {
  kRegisterPeerFailed = 6,
  kPeerListFailed = 7,
};

// The configured values a request is built from.
struct TrackerIdentity {
  std::string address;  // base URL, paths are appended to it
  std::string client_id;
  std::string client_ip;
  std::string library_version;
};

struct TrackerRequest {
  uint16_t id = 0;
  uint32_t method = 0;  // HTTPMethod
  std::string url;
  std::optional<std::string> body;  // POST body; none for GET and DELETE
  std::string channel;              // the channel the request is for
};
// Why a message was not turned into a request (safe to log: ids are shown escaped).
struct TrackerRefusal {
  std::string reason;
};
// monostate: the id is not a request (3, 5, ...) and is ignored.
using TrackerPlan = std::variant<std::monostate, TrackerRequest, TrackerRefusal>;

// The request for `message` (its sender is the channel for ids 0, 2 and 4). The message
// is not changed; arguments of the wrong kind or missing ones refuse it.
TrackerPlan PlanTrackerRequest(const Message& message, const TrackerIdentity& identity);

// {"port":N,"version":V}, compact, non-ASCII as is; nothing when the version is not
// valid UTF-8.
std::optional<std::string> RegisterPeerBody(uint16_t port, std::string_view version);
// The peer-statistic upload: level, module, type, version, client id and ip, and "logs"
// when `record` is MessagePack of an object (wrapped in an array) or an array. Compact,
// non-ASCII as \u escapes, invalid UTF-8 replaced.
std::string PeerStatisticBody(std::span<const uint8_t> record, const TrackerIdentity& identity);

// What a completed transfer (any HTTP status) gives.
struct TrackerAnswerPlan {
  bool log_success = false;  // INFO "<Tracker> <<   status reason"
  bool log_error = false;    // ERROR "<Tracker> <<   status reason body"
  std::optional<uint16_t> reply_id;
  bool reply_with_body = false;  // else the reply carries the transfer text
};
TrackerAnswerPlan PlanTrackerAnswer(unsigned int status, uint16_t request_id, bool has_requester);

// An id for a log line: at most 64 characters, anything but printable ASCII as "\xHH".
std::string PrintableId(std::string_view id);

}  // namespace vesk
