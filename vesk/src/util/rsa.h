// RSA public-key encryption for the config service's key exchange: PKCS#1 v1.5
// padding under a key given in the PKCS#1 PEM form ("BEGIN RSA PUBLIC KEY").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// Base64 of the ciphertext; "" when the key cannot be read (a SubjectPublicKeyInfo
// "BEGIN PUBLIC KEY" text included) or the data does not fit the key.
std::string RsaPublicEncrypt(const uint8_t* data, size_t size, const char* pem, size_t pem_size);

}  // namespace vesk
