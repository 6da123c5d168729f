/*
 * Formats one log line per message kind. Each function takes the common prefix from Start, appends
 * its own tag and fields, and returns the text; nothing is written or stored here.
 */
#include "scheduler/generator/generator_log.h"

#include <sstream>

#include "peer/peer_message.h"

namespace vesk::generator_log {

namespace {
std::ostringstream Start(std::string_view channel) {
  std::ostringstream out;
  // A channel id shorter than four characters is shown whole, and an empty one gives empty
  // brackets, because substr from position 0 does not throw.
  out << "[P2P][" << channel.substr(0, 4) << "]   >> ";
  return out;
}
}  // namespace

// Channel "abcdef", index 7 and peer "p" give "[P2P][abcd]   >> [HSREQ][7] p".
std::string HsreqLine(std::string_view channel, uint32_t start_index, std::string_view peer) {
  auto out = Start(channel);
  out << "[HSREQ][" << start_index << "] " << peer;
  return out.str();
}

std::string HsresLine(std::string_view channel, std::string_view peer, uint32_t start_index) {
  auto out = Start(channel);
  out << "[HSRES] " << peer << " / start_index : " << start_index;
  return out.str();
}

std::string HsrefLine(std::string_view channel, std::string_view peer, uint32_t code) {
  auto out = Start(channel);
  out << "[HSREF] " << peer << " / error_code : " << PeerErrorCodeName(code);
  return out.str();
}

std::string PhaveLine(std::string_view channel, uint32_t segment, std::string_view peer, int64_t created,
                      uint32_t lifetime) {
  auto out = Start(channel);
  out << "[PHAVE][" << segment << "] " << peer << " / created_time : " << created << " " << lifetime;
  return out.str();
}

// The space inside the tag pads it to the five characters of the PHAVE tag.
std::string HaveLine(std::string_view channel, uint32_t segment, std::string_view peer) {
  auto out = Start(channel);
  out << "[HAVE ][" << segment << "] " << peer;
  return out.str();
}

std::string PresLine(std::string_view channel, uint32_t segment, uint32_t piece, std::string_view peer) {
  auto out = Start(channel);
  out << "[P RES][" << segment << "][" << piece << "] " << peer;
  return out.str();
}

// Pieces 3 and 5 give count 2 and the list "3 5 ": each number is followed by a space, the last
// one too.
std::string MpreqLine(std::string_view channel, uint32_t segment, std::string_view peer,
                      std::span<const uint32_t> pieces) {
  auto out = Start(channel);
  out << "[MPREQ][" << segment << "] " << peer << "\tcount : " << pieces.size() << "\tlist : ";
  for (uint32_t piece : pieces) out << piece << ' ';
  return out.str();
}

}  // namespace vesk::generator_log
