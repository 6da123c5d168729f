/*
 * Encrypts a short message under an RSA public key and returns the result as Base64. The PEM text
 * is walked block by block until a PKCS#1 key turns up, its DER is decoded into an EVP_PKEY, and
 * that key drives the encryption. A failure at any step ends in an empty string. The padding
 * contains random bytes, so equal messages give different texts.
 */
#include "util/rsa.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "util/base64.h"
#include "util/openssl_handles.h"

namespace vesk {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The first "RSA PUBLIC KEY" block of the text (PKCS#1 RSAPublicKey); blocks of
// other labels, the SubjectPublicKeyInfo "PUBLIC KEY" among them, are passed over.
std::unique_ptr<EVP_PKEY, PkeyFree> ReadPkcs1PublicKey(const char* pem, size_t pem_size) {
  std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pem, static_cast<int>(pem_size)));
  if (!source) return nullptr;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_size = 0;
    // Each read goes on where the last one stopped; at the end of the text it fails, which is what
    // ends the loop when no block matches.
    if (PEM_read_bio(source.get(), &name, &header, &der, &der_size) != 1) return nullptr;
    bool pkcs1 = std::strcmp(name, PEM_STRING_RSA_PUBLIC) == 0;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    if (pkcs1) {
      EVP_PKEY* decoded = nullptr;
      std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
          &decoded, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
      const unsigned char* cursor = der;
      size_t left = static_cast<size_t>(der_size);
      // The decoder fills `decoded` on success, and ownership then passes to `key`.
      if (decoder && OSSL_DECODER_from_data(decoder.get(), &cursor, &left) == 1) {
        key.reset(decoded);
      } else {
        EVP_PKEY_free(decoded);
      }
    }
    // The three buffers are allocated anew by each read, so they are freed in every round, and
    // only after decoding, because cursor points into der.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    // The first block with the right label decides: if it does not decode, the result is null and
    // later blocks are not tried.
    if (pkcs1) return key;
  }
}

}  // namespace

std::string RsaPublicEncrypt(const uint8_t* data, size_t size, const char* pem, size_t pem_size) {
  if (pem == nullptr || pem_size == 0 || pem_size > INT_MAX || (data == nullptr && size > 0)) return {};
  auto key = ReadPkcs1PublicKey(pem, pem_size);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  size_t length = 0;
  // A null output only asks for the room needed, 256 bytes for a 2048-bit key. The padding takes
  // at least 11 of them, so a message over 245 bytes makes the second call fail.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data, size) != 1 || length == 0) return {};
  std::vector<uint8_t> cipher(length, 0);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, data, size) != 1) return {};
  return Base64Encode(cipher.data(), length);
}

}  // namespace vesk
