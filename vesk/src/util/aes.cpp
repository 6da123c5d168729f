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

}  // namespace

void AesGcmEncrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size) {
  out_size = 0;
  if (size > UINT32_MAX - kGcmIvSize || (size > 0 && data == nullptr) || key == nullptr) {
    out.reset();
    return;
  }
  uint32_t total = size + kGcmIvSize;
  out.reset(new uint8_t[total]());
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (RAND_bytes(out.get(), static_cast<int>(kGcmIvSize)) != 1 || !ctx) return;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.get()) != 1) return;
  size_t written = 0;
  if (!EncryptAll(ctx.get(), data, size, out.get() + kGcmIvSize, written)) return;
  int tail = 0;
  // GCM's final step only computes the tag, which the wire format leaves out.
  if (EVP_EncryptFinal_ex(ctx.get(), out.get() + kGcmIvSize + written, &tail) != 1) return;
  out_size = total;
}

void AesGcmDecrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size) {
  if (size < kGcmIvSize || data == nullptr) return;
  uint32_t plain = size - kGcmIvSize;
  out_size = plain;
  out.reset(new uint8_t[static_cast<size_t>(plain) + 1]());
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key == nullptr) {
    out_size = 0;
    return;
  }
  size_t written = 0;
  // No tag is set and the final step is not run: the peers' format has none.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, data) != 1 ||
      !DecryptAll(ctx.get(), data + kGcmIvSize, plain, out.get(), written) || written != plain) {
    std::memset(out.get(), 0, static_cast<size_t>(plain) + 1);
    out_size = 0;
  }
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
