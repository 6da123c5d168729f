// The tracker's answers as the peer side reads them: peer lists and registration answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/tracker_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  vesk::PeerListAnswer list = vesk::ParsePeerListAnswer(body);
  if (list.parsed != list.document.has_value()) __builtin_trap();
  for (const auto& peer : list.peers) {
    if (peer.well_formed && !peer.public_ip.is_string()) __builtin_trap();
  }
  vesk::RegisterAnswer answer = vesk::ParseRegisterAnswer(body);
  if (answer.code && !answer.parsed) __builtin_trap();
  return 0;
}
