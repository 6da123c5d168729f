// CQVLCommand: the channel command text, a broadcast program (ids, server, flags, texts,
// encoding profiles, streamers) as one "&"-joined key=value text, written from and read
// into the record QVL_COMMAND. The keys follow the channel parameter string's rules
// (channel_param_string.h). Every text value is percent-encoded when written, so that the
// text reads back into the same record; the IPv4 text, which is read as it is, is written
// as it is and left empty when it holds an "&". Pure besides log lines; the authentication
// data, the password and the cast token are logged by name only.
//
// The record owns its profile chain (calloc) and its streamer texts (malloc); Free
// releases them, and a list read frees the one it replaces, so a record starts
// zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvl/peloqvl.h"

namespace qvl {

class CQVLCommand {
 public:
  // The most profiles a text may carry; the streamer slots bound the streamers.
  static constexpr size_t kMaxProfiles = 1024;

  // Every field to its default; the profile chain and the streamer texts stay (Free them).
  static void Reset(QVL_COMMAND& command);
  // Frees the profile chain and every streamer text, leaving null behind.
  static void Free(QVL_COMMAND& command);

  // The command's text: every key, always, in the fixed order.
  static std::string Text(const QVL_COMMAND& command);
  // Copies the text into `buffer` when it is not null: at most `size` bytes, a shorter text
  // padded with zero bytes to `size`, a longer one cut without a terminator. Answers the
  // text's whole length (-1 beyond what 32 bits hold).
  static int32_t Serialize(char* buffer, uint32_t size, const QVL_COMMAND& command);
  // Reads `text` into the command, after a Reset when `reset` is set; keys the text does not
  // name keep their values. A key given twice takes its last value; a profile or streamer
  // list read replaces the one held. Answers 0.
  static uint32_t Deserialize(std::string_view text, QVL_COMMAND& command, bool reset);

  // The profile text: each profile's keys, "|" between profiles (not yet encoded).
  static std::string SerializeProfile(const QVL_COMMAND_PROFILE* first);
  // Replaces the chain at `head` by the profiles of `text` ("|"-separated up to the first
  // empty piece); a profile with no positive resolution or quality is dropped.
  static void DeserializeProfile(std::string_view text, QVL_COMMAND_PROFILE*& head);
  // The streamer texts up to the first null slot, each followed by "|" (not yet encoded).
  // A text that could not be read back as itself (empty, or holding a "|") is left out.
  static std::string SerializeStreamers(const QVL_COMMAND& command);
  // Replaces the streamer texts by the pieces of `text` ("|"-separated up to the first
  // empty piece, at most the number of slots).
  static void DeserializeStreamers(std::string_view text, char* (&slots)[QVL_COMMAND_STREAMERS]);
};

}  // namespace qvl
