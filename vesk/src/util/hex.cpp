/*
 * Produces lowercase hex text from OpenSSL digests, integers and random draws. Each function
 * builds its own string and shares no state with the others.
 */
#include "util/hex.h"

#include <memory>
#include <random>

#include <openssl/evp.h>

#include "wex/strings.h"

namespace vesk {

std::string HexDigest(const char* name, const uint8_t* data, size_t size) {
  if (name == nullptr || (data == nullptr && size > 0)) return {};
  const EVP_MD* md = EVP_get_digestbyname(name);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md == nullptr || !ctx) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data, size) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return {};
  }
  return wex::ToLowerHex(digest, length);
}

std::string ToHex(uint64_t value, size_t width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(width, '0');
  char digits[16];
  size_t count = 0;
  // Digits come out lowest first, and the do-while gives even 0 one digit. Sixteen places hold any
  // 64-bit value.
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  // With width 6, 0x1234 becomes "001234"; with width 3 its four digits do not fit and the result
  // is "000".
  if (count > width) return text;
  for (size_t i = 0; i < count; ++i) text[width - 1 - i] = digits[i];
  return text;
}

std::string RandomHexString() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::mt19937 generator(device());
  std::string text(10, '0');
  // The low four bits of each draw pick one of the sixteen digits with equal weight.
  for (char& c : text) c = kDigits[generator() & 0xF];
  return text;
}

}  // namespace vesk
