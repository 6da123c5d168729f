#include "util/aes.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vesk {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The EVP update calls take an int length; long inputs go through in slices.
constexpr size_t kSlice = size_t{1} << 30;

bool EncryptAll(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out, size_t& written) {
  written = 0;
  for (size_t done = 0; done < size;) {
    int step = static_cast<int>(std::min(kSlice, size - done));
    int produced = 0;
    if (EVP_EncryptUpdate(ctx, out + written, &produced, in + done, step) != 1) return false;
    done += static_cast<size_t>(step);
    written += static_cast<size_t>(produced);
  }
  return true;
}

bool DecryptAll(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out, size_t& written) {
  written = 0;
  for (size_t done = 0; done < size;) {
    int step = static_cast<int>(std::min(kSlice, size - done));
    int produced = 0;
    if (EVP_DecryptUpdate(ctx, out + written, &produced, in + done, step) != 1) return false;
    done += static_cast<size_t>(step);
    written += static_cast<size_t>(produced);
  }
  return true;
}

// GCM's ciphertext without its tag is CTR mode from the counter block IV || 00000002.
// CTR skips the GHASH pass whose tag the wire leaves out. GCM counts in the low 32
// bits only, CTR in all 128; they part after 2^32 - 2 blocks (64 GiB), far beyond a
// 32-bit length.
bool ApplyKeystream(const uint8_t* iv, const uint8_t* in, size_t size, const uint8_t* key, uint8_t* out) {
  uint8_t counter[16] = {};
  std::memcpy(counter, iv, kGcmIvSize);
  counter[15] = 2;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, counter) != 1) return false;
  size_t written = 0;
  return EncryptAll(ctx.get(), in, size, out, written) && written == size;
}

}  // namespace

std::vector<uint8_t> SealPiece(std::span<const uint8_t> plain, const uint8_t* key) {
  if (plain.size() > UINT32_MAX - kGcmIvSize || key == nullptr) return {};
  std::vector<uint8_t> sealed(kGcmIvSize + plain.size());
  if (RAND_bytes(sealed.data(), static_cast<int>(kGcmIvSize)) != 1 ||
      !ApplyKeystream(sealed.data(), plain.data(), plain.size(), key, sealed.data() + kGcmIvSize)) {
    return {};
  }
  return sealed;
}

bool OpenPiece(std::span<const uint8_t> sealed, const uint8_t* key, uint8_t* out) {
  if (sealed.size() < kGcmIvSize || key == nullptr) return false;
  return ApplyKeystream(sealed.data(), sealed.data() + kGcmIvSize, sealed.size() - kGcmIvSize, key, out);
}

void AesGcmEncrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size) {
  out_size = 0;
  out.reset();
  if (size > UINT32_MAX - kGcmIvSize || (size > 0 && data == nullptr) || key == nullptr) return;
  const uint32_t total = size + kGcmIvSize;
  out.reset(new uint8_t[total]);
  if (RAND_bytes(out.get(), static_cast<int>(kGcmIvSize)) != 1 ||
      !ApplyKeystream(out.get(), data, size, key, out.get() + kGcmIvSize)) {
    std::memset(out.get(), 0, total);
    return;
  }
  out_size = total;
}

void AesGcmDecrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size) {
  if (size < kGcmIvSize || data == nullptr) return;
  const uint32_t plain = size - kGcmIvSize;
  out.reset(new uint8_t[static_cast<size_t>(plain) + 1]);
  out[plain] = 0;
  if (!OpenPiece(std::span<const uint8_t>(data, size), key, out.get())) {
    std::memset(out.get(), 0, static_cast<size_t>(plain) + 1);
    out_size = 0;
    return;
  }
  out_size = plain;
}

std::string AesCbcDecrypt(const uint8_t* data, uint32_t size, const uint8_t* key) {
  if (size < kCbcIvSize || data == nullptr || key == nullptr) return {};
  size_t body = size - kCbcIvSize;
  // Update may hold back the last block, so one extra block of room is enough.
  std::string plain(body + kCbcIvSize, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  size_t written = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, data) != 1 ||
      !DecryptAll(ctx.get(), data + kCbcIvSize, body, out, written)) {
    return {};
  }
  int tail = 0;
  // A failed padding check (wrong key, damaged or truncated input) is a failure.
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) return {};
  plain.resize(written + static_cast<size_t>(tail));
  return plain;
}

}  // namespace vesk
