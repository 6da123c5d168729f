/*
 * Classifies log messages by numeric id and builds the JSON records that carry them. The id and a
 * report flag decide whether a message is queued, handled at once or dropped. The record builders
 * start from the same fixed members, decode each message's MessagePack document and put it under
 * "logs"; SerializeRecord turns the result into text. No state is kept between calls.
 */
#include "server/log_record.h"

#include <array>
#include <variant>

namespace vesk {

namespace {

// Indexed by message id, so the order must match the ids in HandlingOf: id 7 is "peer_connect".
constexpr std::array<std::string_view, 15> kTypeTexts = {
    "system", "error", "content", "segment", "segments", "peer", "agent_download", "peer_connect",
    "server_download", "waiting_log", "detail", "addcontext", "delay", "socket_delay", "peer_release"};

nlohmann::json FixedMembers(std::string_view level, std::string_view type, const LogIdentity& identity) {
  nlohmann::json record = nlohmann::json::object();
  record["level"] = std::string(level);
  record["module"] = "client";
  record["type"] = std::string(type);
  record["version"] = identity.version;
  record["client_id"] = identity.client_id;
  record["client_ip"] = identity.client_ip;
  return record;
}

}  // namespace

// The flag matters only for ids 8 to 11 and 14; unknown ids are dropped.
LogHandling HandlingOf(uint16_t id, uint8_t report_flag) {
  switch (id) {
    case 1:
    case 3:
    case 6:
    case 7:
    case 12:
    case 13:
      return LogHandling::kQueue;
    case 0:
    case 2:
    case 4:
    case 5:
      return LogHandling::kImmediate;
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
      return ReportBitSet(report_flag) ? LogHandling::kImmediate : LogHandling::kDrop;
    default:
      return LogHandling::kDrop;
  }
}

bool FlushesQueue(uint16_t id, uint8_t report_flag) {
  // These two are queued whatever the flag says, but flush only when its report bit is set.
  if (id == 12 || id == 13) return ReportBitSet(report_flag);
  return HandlingOf(id, report_flag) == LogHandling::kQueue;
}

std::string_view LogTypeText(uint16_t id) { return id < kTypeTexts.size() ? kTypeTexts[id] : std::string_view(); }

std::optional<nlohmann::json> DecodeLogDocument(std::span<const uint8_t> bytes) {
  // Strict and without exceptions: malformed input or trailing bytes give a discarded value, not a
  // throw.
  nlohmann::json document = nlohmann::json::from_msgpack(bytes.begin(), bytes.end(), true, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<nlohmann::json> DecodeLogDocument(const Message& message) {
  if (message.args.empty()) return std::nullopt;
  // The document is expected as the last argument, held as Bytes.
  const Bytes* bytes = std::get_if<Bytes>(&message.args.back());
  if (bytes == nullptr) return std::nullopt;
  return DecodeLogDocument(std::span<const uint8_t>(*bytes));
}

nlohmann::json SingleRecord(std::string_view level, std::string_view type, const LogIdentity& identity,
                            const Message& message) {
  nlohmann::json record = FixedMembers(level, type, identity);
  std::optional<nlohmann::json> document = DecodeLogDocument(message);
  // A single object is wrapped in an array and an array is taken as it is; otherwise the record
  // has no "logs" member.
  if (document && document->is_object()) {
    record["logs"] = nlohmann::json::array({std::move(*document)});
  } else if (document && document->is_array()) {
    record["logs"] = std::move(*document);
  }
  return record;
}

nlohmann::json BatchRecord(std::string_view level, std::string_view type, const LogIdentity& identity,
                           std::span<const Message> messages, size_t* undecodable) {
  nlohmann::json record = FixedMembers(level, type, identity);
  nlohmann::json logs = nlohmann::json::array();
  logs.get_ref<nlohmann::json::array_t&>().reserve(messages.size());
  size_t failed = 0;
  for (const Message& message : messages) {
    std::optional<nlohmann::json> document = DecodeLogDocument(message);
    if (document) {
      // Unlike in SingleRecord, a document that is itself an array stays nested as one element.
      logs.push_back(std::move(*document));
    } else {
      ++failed;
    }
  }
  record["logs"] = std::move(logs);
  if (undecodable) *undecodable = failed;
  return record;
}

std::string SerializeRecord(const nlohmann::json& record) {
  // Compact, ASCII-only output; invalid UTF-8 is replaced, where the default handler would throw.
  return record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk
