// The redirection messages: a count and that many peer entries. An entry's flag bit 0
// asks the receiving channel to migrate; an _EX entry id of all ones keeps the channel's
// own id in a start-up redirection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wire/body_reader.h"
#include "wire/message_framing.h"
#include "wire/peer_list.h"

namespace qvl {

inline constexpr uint64_t kKeepChannelId = 0xFFFFFFFFFFFFFFFFull;
// How deep start-up redirections may nest before the start-up fails: a server that keeps
// redirecting (or a loop of servers) ends the start-up instead of recursing without end.
inline constexpr int kRedirectDepthLimit = 8;

template <typename Entry, uint16_t Code>
struct RedirectInfoOf {
  static constexpr uint16_t kCode = Code;
  std::vector<Entry> entries;
  bool operator==(const RedirectInfoOf&) const = default;
};
using RedirectInfoBody = RedirectInfoOf<QVL_PEER_ENTRY, QvlMsg::QVL_REDIRECT_INFO>;
using RedirectInfoExBody = RedirectInfoOf<QVL_PEER_ENTRY_EX, QvlMsg::QVL_REDIRECT_INFO_EX>;

// All or nothing: a count that is negative (as a signed number) or not below the body
// length, or an entry that does not lie wholly within the body, gives kResultInvalidLength.
uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoBody& out);
void EncodeBody(const RedirectInfoBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoExBody& out);
void EncodeBody(const RedirectInfoExBody& in, BodyWriter& out);

}  // namespace qvl
