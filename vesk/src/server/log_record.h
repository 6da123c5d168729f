// The pure part of the log service client: which message ids are sent at once, queued or
// dropped, the type text of each id, and the JSON record built from MessagePack documents.
// No I/O; LogServer calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "msg/message.h"

namespace vesk {

enum class LogHandling : uint8_t { kDrop, kImmediate, kQueue };

// Bit 7 of the report flag, tested as the sign of the flag read as a signed byte.
inline bool ReportBitSet(uint8_t report_flag) { return static_cast<int8_t>(report_flag) < 0; }

// How a message of `id` is handled while the flag reads `report_flag`. Queued kinds are
// queued whatever the flag; whether 12 and 13 are flushed is FlushesQueue's business.
LogHandling HandlingOf(uint16_t id, uint8_t report_flag);
// Whether a flush sends the queue of `id` while the flag reads `report_flag`.
bool FlushesQueue(uint16_t id, uint8_t report_flag);
// "system" .. "peer_release" for 0..14; "" for any other id.
std::string_view LogTypeText(uint16_t id);

// The members every record carries besides "level", "type" and "logs".
struct LogIdentity {
  std::string version;
  std::string client_id;
  std::string client_ip;
};

// The MessagePack document of a message's last argument (kind bytes); nothing when
// there is no such argument or the bytes are not one whole valid document.
std::optional<nlohmann::json> DecodeLogDocument(const Message& message);
std::optional<nlohmann::json> DecodeLogDocument(std::span<const uint8_t> bytes);

// The record of one message sent at once: an object document becomes "logs": [object],
// an array becomes "logs" itself, anything else leaves "logs" out.
nlohmann::json SingleRecord(std::string_view level, std::string_view type, const LogIdentity& identity,
                            const Message& message);
// The record of a queue: "logs" holds each decoded document as one element, in order;
// `undecodable` (when given) counts the messages left out.
nlohmann::json BatchRecord(std::string_view level, std::string_view type, const LogIdentity& identity,
                           std::span<const Message> messages, size_t* undecodable);

// Compact JSON, non-ASCII as \u escapes, invalid UTF-8 replaced by U+FFFD.
std::string SerializeRecord(const nlohmann::json& record);

}  // namespace vesk
