/*
 * Moves messages and passes their arguments through the codec.
 */
#include "msg/message.h"

#include "msg/codec.h"

namespace vesk {

Message::Message(Message&& other) noexcept
    : from(std::move(other.from)), to(std::move(other.to)), args(std::move(other.args)), id(other.id) {
  // The standard leaves moved-from strings unspecified, so they are emptied explicitly.
  other.from.clear();
  other.to.clear();
  other.args.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  // Without this test a self-move would clear the message's own contents.
  if (this != &other) {
    from = std::move(other.from);
    to = std::move(other.to);
    args = std::move(other.args);
    id = other.id;
    other.from.clear();
    other.to.clear();
    other.args.clear();
  }
  return *this;
}

Bytes Message::Serialize() const { return EncodeArguments(args); }

std::optional<Message> Message::Deserialize(std::span<const uint8_t> payload) {
  Message message;
  // An empty payload is valid and yields a message without arguments.
  if (!DecodeArguments(payload, message.args)) return std::nullopt;
  return message;
}

}  // namespace vesk
