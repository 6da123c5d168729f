// Feeds arbitrary payloads to the decoder the peer receive path uses. Whatever decodes
// must encode again to a form that decodes to the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "msg/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = vesk::Message::Deserialize(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  vesk::Bytes again = decoded->Serialize();
  auto redecoded = vesk::Message::Deserialize(again);
  if (!redecoded || redecoded->args != decoded->args) std::abort();
  return 0;
}
