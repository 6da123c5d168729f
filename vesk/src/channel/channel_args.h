// Reading a message's arguments from the end of the list without taking them, for the
// messages of the engine's own endpoints (origin replies, cache and storage notices):
// every handler checks all it needs before it changes anything, and a missing or
// mistyped argument discards the message. Peer messages are read by their decoders in
// peer/peer_message.h only.
#pragma once

#include <cstddef>
#include <variant>

#include "msg/message.h"

namespace vesk {

// The argument `from_end` places before the last (0: the last one) when it holds a T;
// null otherwise.
template <typename T>
const T* ArgFromEnd(const Message& message, std::size_t from_end) {
  if (from_end >= message.args.size()) return nullptr;
  return std::get_if<T>(&message.args[message.args.size() - 1 - from_end]);
}

}  // namespace vesk
