/*
 * Decides what to send to the tracker and how to answer its responses, without any I/O of its own.
 * PlanTrackerRequest turns a message and the client's identity into a method, URL and optional
 * body, or into a refusal with its reason; PlanTrackerAnswer maps a status to log and reply
 * choices. Arguments are found by their place from the end of the message, and ids are checked
 * before they are put into a URL path. The channel is the message's sender, except for a removal,
 * which carries it as an argument.
 */
#include "server/tracker_request.h"

#include <nlohmann/json.hpp>

#include "server/config_exchange.h"
#include "server/http_client.h"
#include "util/url_escape.h"

namespace vesk {
namespace {

using nlohmann::json;

// The argument `back` places from the end, if it is of kind T.
template <typename T>
const T* ArgFromEnd(const Message& message, size_t back) {
  // Comparing first keeps the unsigned subtraction below from wrapping. With the arguments
  // {service, port}, `back` 0 is the port and `back` 1 is index 2 - 1 - 1 = 0, the service. Null
  // means too few arguments or another type, and the result points into `message`.
  if (message.args.size() <= back) return nullptr;
  return std::get_if<T>(&message.args[message.args.size() - 1 - back]);
}

// The channel goes into the path as it stands, without escaping, so callers must pass it through
// CheckIds first.
std::string ChannelBase(const TrackerIdentity& identity, uint8_t service, std::string_view channel) {
  std::string url = identity.address;
  url += "/api/v1/services/";
  url += ServiceText(service);
  url += "/channels/";
  url += channel;
  return url;
}

// The version is not covered by CheckIds, which is why it is escaped here.
std::string VersionQuery(const TrackerIdentity& identity) {
  return "?version=" + UrlEscape(identity.library_version.data(), identity.library_version.size());
}

TrackerRefusal Refuse(const char* request, std::string why) {
  return TrackerRefusal{std::string(request) + ": " + std::move(why)};
}

// `client_id` is null for a request whose URL does not contain it. A refused id is quoted through
// PrintableId, since the reason ends up in the log.
std::optional<TrackerRefusal> CheckIds(const char* request, std::string_view channel, const std::string* client_id) {
  if (!IsServiceUrlId(channel)) return Refuse(request, "bad channel id \"" + PrintableId(channel) + "\"");
  if (client_id && !IsServiceUrlId(*client_id)) {
    return Refuse(request, "bad client id \"" + PrintableId(*client_id) + "\"");
  }
  return std::nullopt;
}

}  // namespace

TrackerPlan PlanTrackerRequest(const Message& message, const TrackerIdentity& identity) {
  const char* name = nullptr;
  switch (message.id) {
    case kPeerList:
      name = "kPeerList";
      break;
    case kUnregisterPeer:
      name = "kUnregisterPeer";
      break;
    case kRegisterPeer:
      name = "kRegisterPeer";
      break;
    case kPeerStatistic:
      name = "kPeerStatistic";
      break;
    default:
      // Ids handled elsewhere or unknown give an empty plan, not a refusal, so Send drops them
      // without a log line. Past this switch `name` is set and the second switch needs no default.
      return std::monostate{};
  }
  if (identity.address.empty()) return Refuse(name, "no tracker address configured");

  TrackerRequest request;
  request.id = message.id;
  switch (message.id) {
    case kPeerList: {
      const uint8_t* service = ArgFromEnd<uint8_t>(message, 0);
      if (!service) return Refuse(name, "expected the service id (u8) as last argument");
      // The peer list URL names only the channel, so an unusable client id does not stop this
      // request.
      if (auto bad = CheckIds(name, message.from, nullptr)) return *bad;
      request.method = kHttpGet;
      request.channel = message.from;
      request.url = ChannelBase(identity, *service, message.from) + "/peers" + VersionQuery(identity);
      break;
    }
    case kUnregisterPeer: {
      const uint8_t* service = ArgFromEnd<uint8_t>(message, 0);
      // The channel is read from the arguments because a removal is posted without a sender;
      // `message.from` cannot supply it.
      const std::string* channel = ArgFromEnd<std::string>(message, 1);
      if (!service || !channel) return Refuse(name, "expected channel id (text) and service id (u8)");
      if (auto bad = CheckIds(name, *channel, &identity.client_id)) return *bad;
      request.method = kHttpDelete;
      request.channel = *channel;
      request.url = ChannelBase(identity, *service, *channel) + "/peers/" + identity.client_id + VersionQuery(identity);
      break;
    }
    case kRegisterPeer: {
      const uint16_t* port = ArgFromEnd<uint16_t>(message, 0);
      const uint8_t* service = ArgFromEnd<uint8_t>(message, 1);
      if (!port || !service) return Refuse(name, "expected service id (u8) and port (u16)");
      if (auto bad = CheckIds(name, message.from, &identity.client_id)) return *bad;
      // Built before the rest because it can fail. The version travels in this body, so the URL
      // below has no version query, unlike those of the other three requests.
      request.body = RegisterPeerBody(*port, identity.library_version);
      if (!request.body) return Refuse(name, "the library version is not valid UTF-8");
      request.method = kHttpPost;
      request.channel = message.from;
      request.url = ChannelBase(identity, *service, message.from) + "/peers/" + identity.client_id;
      break;
    }
    case kPeerStatistic: {
      const uint8_t* service = ArgFromEnd<uint8_t>(message, 0);
      const Bytes* record = ArgFromEnd<Bytes>(message, 1);
      if (!service || !record) return Refuse(name, "expected statistic record (bytes) and service id (u8)");
      if (auto bad = CheckIds(name, message.from, &identity.client_id)) return *bad;
      request.method = kHttpPost;
      request.channel = message.from;
      request.body = PeerStatisticBody(*record, identity);
      request.url = ChannelBase(identity, *service, message.from) + "/peers/" + identity.client_id + "/log" +
                    VersionQuery(identity);
      break;
    }
  }
  return request;
}

std::optional<std::string> RegisterPeerBody(uint16_t port, std::string_view version) {
  json body = json::object();
  body["port"] = port;
  body["version"] = std::string(version);
  // Strict dumping throws on invalid UTF-8, and that becomes nullopt so that the request is
  // refused and no altered version is registered. Port 8080 with version "1.0" gives
  // {"port":8080,"version":"1.0"}.
  try {
    return body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string PeerStatisticBody(std::span<const uint8_t> record, const TrackerIdentity& identity) {
  json body = json::object();
  body["level"] = "info";
  body["module"] = "client";
  body["type"] = "peer";
  body["version"] = identity.library_version;
  body["client_id"] = identity.client_id;
  body["client_ip"] = identity.client_ip;
  // The flags demand that the whole record is consumed and turn exceptions off. A broken record,
  // or one with bytes left over, gives a discarded value; that is neither object nor array, so the
  // statistic is sent without "logs".
  json logs = json::from_msgpack(record.begin(), record.end(), true, false);
  if (logs.is_object()) {
    // A single map is wrapped so that "logs" is an array in both cases: {"a":1} becomes [{"a":1}].
    body["logs"] = json::array({std::move(logs)});
  } else if (logs.is_array()) {
    body["logs"] = std::move(logs);
  }
  return body.dump(-1, ' ', true, json::error_handler_t::replace);
}

TrackerAnswerPlan PlanTrackerAnswer(unsigned int status, uint16_t request_id, bool has_requester) {
  TrackerAnswerPlan plan;
  // A 204 leaves the plan empty: no log line and no reply, whoever asked.
  if (status == 204) return plan;
  if (status == 200) {
    // The success line depends on the reply: a 200 that nobody waits for is not logged either.
    if (has_requester) {
      plan.log_success = true;
      plan.reply_id = request_id;
      plan.reply_with_body = true;
    }
    return plan;
  }
  // An error is logged even without a requester, but only two requests have a failure reply. A 500
  // on kPeerList answers kPeerListFailed, while on kUnregisterPeer it leaves just the log line.
  plan.log_error = true;
  if (has_requester && request_id == kPeerList) plan.reply_id = kPeerListFailed;
  if (has_requester && request_id == kRegisterPeer) plan.reply_id = kRegisterPeerFailed;
  return plan;
}

// Makes an id printable for a quoted log text. Quotes, backslashes and bytes outside printable
// ASCII become \x and two hex digits, so a quote inside the id cannot look like its end: a line
// feed gives \x0a. The limit of 64 counts input bytes, so the result can reach 256 characters
// before the "...".
std::string PrintableId(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < id.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (id.size() > 64) out += "...";
  return out;
}

}  // namespace vesk
