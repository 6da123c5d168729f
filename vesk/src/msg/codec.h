// The byte form of a message's argument list, as engines send it to each other:
// a count byte, then per argument a tag (length width << 4 | kind) and the value,
// big-endian. Pure functions over bytes; the peer layer frames the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "msg/message.h"

namespace vesk {

// Exact size of the encoded list: 0 for an empty list or one holding a kind-0 value.
std::size_t EncodedSize(std::span<const MessageValue> args);

// Appends the encoded list to `out` (reserving once) and answers the bytes appended.
// A list that is empty or holds a kind-0 value appends nothing.
std::size_t AppendArguments(std::span<const MessageValue> args, std::vector<uint8_t>& out);

// The encoded list in a vector of its own.
std::vector<uint8_t> EncodeArguments(std::span<const MessageValue> args);

// Decodes a whole payload into `out` (replacing its contents). False, with `out` empty,
// on an invalid tag, a value running past the end, or any byte left over.
bool DecodeArguments(std::span<const uint8_t> payload, std::vector<MessageValue>& out);

}  // namespace vesk
