// vesk::Message: the one record that carries work between the engine's components and,
// through the codec, between engines. A message is owned by one thread at a time and is
// moved from sender to router to handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

using Bytes = std::vector<uint8_t>;
using RangePairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The alternative index is the kind number written on the wire, so the order is fixed.
using MessageValue = std::variant<std::monostate,  // 0 none (cannot be sent)
                                  bool,            // 1
                                  char,            // 2 one-byte character
                                  int8_t,          // 3
                                  uint8_t,         // 4
                                  int16_t,         // 5
                                  uint16_t,        // 6
                                  int32_t,         // 7
                                  uint32_t,        // 8
                                  int64_t,         // 9
                                  uint64_t,        // 10
                                  Bytes,           // 11
                                  std::string,     // 12
                                  RangePairs>;     // 13

enum class MessageKind : uint8_t {
  kNone = 0,
  kBool = 1,
  kChar = 2,
  kInt8 = 3,
  kUInt8 = 4,
  kInt16 = 5,
  kUInt16 = 6,
  kInt32 = 7,
  kUInt32 = 8,
  kInt64 = 9,
  kUInt64 = 10,
  kBytes = 11,
  kString = 12,
  kPairs = 13,
};
inline constexpr std::size_t kMessageKindCount = 14;
static_assert(std::variant_size_v<MessageValue> == kMessageKindCount);

inline MessageKind KindOf(const MessageValue& value) {
  return static_cast<MessageKind>(value.index());
}

struct Message {
  std::string from;
  std::string to;
  std::vector<MessageValue> args;
  uint16_t id = 0;

  Message() = default;
  explicit Message(uint16_t message_id) : id(message_id) {}
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  // A moved-from message keeps its id and is left with empty names and no arguments.
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message() = default;

  // Appends an argument whose kind follows from the exact type T.
  template <typename T, typename... A>
  T& Append(A&&... value) {
    return std::get<T>(args.emplace_back(std::in_place_type<T>, std::forward<A>(value)...));
  }

  // Receivers consume arguments from the end. Takes the last argument as kind T and
  // removes it; a different kind throws std::bad_variant_access and changes nothing,
  // an empty list throws std::out_of_range.
  template <typename T>
  T Take() {
    if (args.empty()) throw std::out_of_range("message has no argument left");
    T value = std::move(std::get<T>(args.back()));
    args.pop_back();
    return value;
  }

  // The argument list in its wire form (see codec.h); from, to and id do not travel.
  Bytes Serialize() const;
  // Decodes an argument list; nothing on any malformed input. The result has empty
  // names and id 0: the caller sets them from the packet.
  static std::optional<Message> Deserialize(std::span<const uint8_t> payload);
};

}  // namespace vesk
