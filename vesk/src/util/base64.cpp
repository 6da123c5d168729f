/*
 * Converts bytes to and from Base64 by chaining two OpenSSL BIOs, the Base64 filter on top of a
 * memory BIO. Encoding writes into the filter and collects the text from the memory sink; decoding
 * reads bytes out of the filter, which draws on the caller's text. A strict shape check stands
 * before decoding. Failure and empty input both give an empty string, so a caller cannot tell them
 * apart.
 */
#include "util/base64.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

namespace vesk {

namespace {
struct BioFreeAll {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioFreeAll>;

// The filter stream reads some malformed texts as bytes ("====" as one zero byte,
// an unpadded tail as nothing), so only whole, padded, one-line Base64 goes to it.
bool IsCanonicalBase64(const char* text, size_t size) {
  // Size 0 would pass this test and make text[size - 1] read before the buffer, so the caller
  // rules it out first.
  if (size % 4 != 0) return false;
  size_t padding = 0;
  // "TQ==" has padding 2, so the loop checks T and Q; "====" also has padding 2, and its first '='
  // then fails the alphabet test.
  if (text[size - 1] == '=') padding = text[size - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < size - padding; ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}
}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size) {
  if (size == 0 || data == nullptr || size > INT_MAX) return {};
  BIO* filter = BIO_new(BIO_f_base64());
  BIO* sink = BIO_new(BIO_s_mem());
  if (filter == nullptr || sink == nullptr) {
    BIO_free(filter);
    BIO_free(sink);
    return {};
  }
  BioChain chain(BIO_push(filter, sink));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  if (BIO_write(chain.get(), data, static_cast<int>(size)) != static_cast<int>(size)) return {};
  // The filter holds back an incomplete group of three bytes until the flush, which writes it out
  // with its padding.
  if (BIO_flush(chain.get()) != 1) return {};
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(sink, &memory);
  if (memory == nullptr) return {};
  // The memory still belongs to the sink, so the text is copied before the chain frees it.
  return std::string(memory->data, memory->length);
}

std::string Base64Decode(const char* text, size_t size) {
  if (size == 0 || text == nullptr || size > INT_MAX || !IsCanonicalBase64(text, size)) return {};
  BIO* filter = BIO_new(BIO_f_base64());
  BIO* source = BIO_new_mem_buf(text, static_cast<int>(size));
  if (filter == nullptr || source == nullptr) {
    BIO_free(filter);
    BIO_free(source);
    return {};
  }
  BioChain chain(BIO_push(filter, source));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  std::string out(size, '\0');
  int got = BIO_read(chain.get(), out.data(), static_cast<int>(size));
  if (got <= 0) return {};
  out.resize(static_cast<size_t>(got));
  return out;
}

}  // namespace vesk
