// Feeds arbitrary key texts (the config service supplies the public key) to the PKCS#1
// PEM reader behind RsaPublicEncrypt. An input whose first byte is even is taken as the
// key's DER body and wrapped in the PEM frame first, so the key decoder itself gets
// exercised without a seed corpus.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/base64.h"
#include "util/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSecret[] = "0123456789" "20240102030405";
  if (size > 0 && (data[0] & 1) == 0) {
    std::string body = vesk::Base64Encode(data + 1, size - 1);
    std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
    for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    pem += "-----END RSA PUBLIC KEY-----\n";
    vesk::RsaPublicEncrypt(kSecret, sizeof kSecret - 1, pem.data(), pem.size());
    return 0;
  }
  vesk::RsaPublicEncrypt(kSecret, sizeof kSecret - 1, reinterpret_cast<const char*>(data), size);
  return 0;
}
