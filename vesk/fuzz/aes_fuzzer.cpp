// Feeds arbitrary sealed pieces (from peers) and protected configuration values (from
// the config service) to the two openers. Neither may read past its input, and the GCM
// opener gives exactly the input minus the IV.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/aes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kKey[33] = "0123456789abcdef0123456789abcdef";
  auto length = static_cast<uint32_t>(size);
  std::unique_ptr<uint8_t[]> out;
  uint32_t out_size = 0;
  vesk::AesGcmDecrypt(data, length, kKey, out, out_size);
  if (size >= 12 && (out_size != size - 12 || out[out_size] != 0)) std::abort();
  if (size < 12 && (out != nullptr || out_size != 0)) std::abort();

  std::string plain = vesk::AesCbcDecrypt(data, length, kKey);
  if (plain.size() > size) std::abort();
  return 0;
}
