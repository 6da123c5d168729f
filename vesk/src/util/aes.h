// AES-256 helpers: sealing and opening of the pieces that travel between peers
// (AES-256-GCM, 12-byte IV in front, no tag on the wire) and opening of protected
// configuration values (AES-256-CBC with PKCS#7 padding, 16-byte IV in front).
// Stateless; every call makes and frees its own cipher context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vesk {

inline constexpr uint32_t kGcmIvSize = 12;
inline constexpr uint32_t kCbcIvSize = 16;
inline constexpr uint32_t kAesKeySize = 32;

// Seals `plain` under the 32-byte `key` into one new buffer: IV(12) || ciphertext.
// Empty on failure.
std::vector<uint8_t> SealPiece(std::span<const uint8_t> plain, const uint8_t* key);

// Opens IV(12) || ciphertext into `out`, which has room for sealed.size() - 12 bytes.
// False on failure (also for input shorter than the IV).
bool OpenPiece(std::span<const uint8_t> sealed, const uint8_t* key, uint8_t* out);

// Seals `size` bytes under the 32-byte `key`: out = IV(12) || ciphertext(size).
// Replaces what `out` held. Failure: out_size = 0.
void AesGcmEncrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size);

// Opens a sealed piece. The plaintext is followed by one zero byte in `out`
// (not counted in out_size). Input shorter than the IV leaves out and out_size as
// they were. The wire carries no tag, so nothing is authenticated here.
// Failure of the cipher: out_size = 0.
void AesGcmDecrypt(const uint8_t* data, uint32_t size, const uint8_t* key, std::unique_ptr<uint8_t[]>& out,
                   uint32_t& out_size);

// Opens IV(16) || AES-256-CBC ciphertext. Empty on any failure, including a bad
// padding: a partial plaintext is never handed on.
std::string AesCbcDecrypt(const uint8_t* data, uint32_t size, const uint8_t* key);

}  // namespace vesk
