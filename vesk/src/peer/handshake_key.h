// The session key of a peer pair and its transport in the handshake: the acceptor makes
// 32 lowercase hex characters (MD5 of 20 random bytes) and wraps them with RSA-OAEP
// (SHA-1, MGF1 over SHA-1) under the requester's public key; the requester unwraps them
// with its private key. Every size is fixed here, whatever a peer sends: the public key
// must be a 2048-bit RSA key (256 bytes of ciphertext) and the unwrapped key exactly 32
// valid characters. Stateless; the channel's key handling calls these.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "msg/message.h"

namespace vesk {

inline constexpr std::size_t kSessionKeyLength = 32;
inline constexpr int kSessionKeyRsaBits = 2048;

// A fresh session key; "" when the random source fails (never a weaker fallback).
std::string MakeSessionKey();

// The PEM text of the key's public half as a PKCS #1 "RSA PUBLIC KEY"; "" on failure.
std::string PublicKeyPem(EVP_PKEY* key);

// The session key wrapped under a PKCS #1 PEM public key: exactly 256 bytes. Nothing when
// the text holds no such key, the key is not 2048-bit RSA, or `session_key` is not a
// valid session key.
std::optional<Bytes> EncryptSessionKey(std::span<const uint8_t> public_key_pem, std::string_view session_key);

// RSA-OAEP (SHA-1, MGF1 over SHA-1) of any bytes under a PKCS #1 PEM public key of
// 2048 bits: 256 bytes, or nothing.
std::optional<Bytes> WrapWithPublicKey(std::span<const uint8_t> public_key_pem, std::span<const uint8_t> plain);

// The session key unwrapped with the private key: nothing unless the ciphertext is the
// key's size, opens under OAEP, and holds exactly 32 lowercase hex characters.
std::optional<std::string> DecryptSessionKey(EVP_PKEY* private_key, std::span<const uint8_t> encrypted);

}  // namespace vesk
