// The text, hashing and HTTP utility exports: thin conversions onto the utility library and
// the engine's text codec.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/default_identity.h"
#include "settings/text_codec.h"
#include "wex/base64.h"
#include "wex/file_log.h"
#include "wex/http_client.h"
#include "wex/md5.h"

namespace {

using qvl::kResultInvalidArgument;

// A null pointer gives an empty view, because building a string view from null is undefined; the
// default id and nickname setters below rely on this.
std::u16string_view View(const char16_t* text) { return text == nullptr ? std::u16string_view() : text; }

// A 16-byte digest at two hex digits per byte, without the terminator.
constexpr size_t kMd5HexLength = 32;
// An encoding of three bytes per byte and its terminator stay below 1 GiB.
constexpr size_t kMaxEncodedText = (0x40000000 - 1) / 3;
constexpr int kPostTimeoutSeconds = 3;

}  // namespace

// On entry *out_size is the capacity of out in bytes; on success it becomes the encoded length
// without the terminator. When the text is too long or does not fit, neither out nor *out_size is
// changed.
uint32_t URLEncodeA(const char* text, char* out, uint32_t* out_size) {
  if (text == nullptr || out == nullptr || out_size == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s)", text == nullptr ? "null" : "OK", out == nullptr ? "null" : "OK");
    return kResultInvalidArgument;
  }
  // The scan ends one byte past the limit, so a longer text measures exactly kMaxEncodedText + 1
  // and fails the next test without being read to its end.
  const size_t length = strnlen(text, kMaxEncodedText + 1);
  if (length > kMaxEncodedText) {
    WEX_LOG_ERROR("error[0x%08X]:buffer allocation for URL encoding", 0xFFFFFFFFu);
    return 0xFFFFFFFFu;
  }
  const std::string encoded = qvl::URLEncodeA(std::string_view(text, length));
  // Equality fails too, since the terminator needs a byte of its own: ten encoded characters need
  // a capacity of eleven.
  if (encoded.size() >= *out_size) return 0xFFFFFFFFu;
  std::memcpy(out, encoded.c_str(), encoded.size() + 1);
  *out_size = static_cast<uint32_t>(encoded.size());
  return 0;
}

void QVL_SetDefaultPeloID(const char16_t* id) { qvl::SetDefaultPeloID(View(id)); }

const char16_t* QVL_GetDefaultPeloID(void) { return qvl::DefaultPeloIDText(); }

void QVL_SetDefaultNickname(const char16_t* nickname) { qvl::SetDefaultNickname(View(nickname)); }

const char16_t* QVL_GetDefaultNickname(void) { return qvl::DefaultNicknameText(); }

// A null data pointer is accepted only with length 0, which hashes the empty input. out_size is a
// capacity and must be at least 33.
int32_t QVL_MakeMD5(const void* data, uint32_t length, char* out, uint32_t out_size) {
  if ((data == nullptr && length > 0) || out == nullptr || out_size <= kMd5HexLength) return -1;
  const std::string digest = wex::Md5Hex(data, length);
  std::memcpy(out, digest.c_str(), kMd5HexLength + 1);
  return 0;
}

// *out_length goes in as the capacity of out and comes back as the text length without the
// terminator; an empty input is refused rather than encoded to an empty text.
int32_t QVL_Base64Encode(const void* data, int32_t length, char* out, int32_t* out_length) {
  if (data == nullptr || out == nullptr || out_length == nullptr || length < 1) return -1;
  const size_t encoded = wex::Base64EncodedSize(static_cast<size_t>(length));
  // The sign is tested before the cast, as a negative capacity would become a huge size_t and
  // pass. If the encoding takes 16 characters, the capacity must be 17 or more.
  if (*out_length < 0 || encoded >= static_cast<size_t>(*out_length)) return -1;
  wex::Base64EncodeTo(static_cast<const uint8_t*>(data), static_cast<size_t>(length), out);
  out[encoded] = '\0';
  *out_length = static_cast<int32_t>(encoded);
  return 0;
}

int32_t QVL_Base64Decode(const char* text, int32_t length, void* out, int32_t* out_length) {
  if (text == nullptr || out == nullptr || out_length == nullptr || length < 1 || *out_length < 0) return -1;
  const std::string_view trimmed = wex::TrimBase64Blanks(text);
  // Decoding goes to a scratch buffer first, so the host's buffer and length stay untouched when
  // the text is malformed or the result does not fit.
  std::vector<uint8_t> bytes(wex::Base64DecodedCapacity(trimmed.size()));
  std::optional<size_t> size = wex::Base64DecodeTo(trimmed, bytes.data());
  if (!size || *size > static_cast<size_t>(*out_length)) return -1;
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (*size > 0) std::memcpy(out, bytes.data(), *size);
  *out_length = static_cast<int32_t>(*size);
  return 0;
}

int32_t QVL_HTTPSendPost(const char* host, const char* path, const char* body, uint32_t body_length) {
  if (host == nullptr || path == nullptr || body == nullptr) {
    WEX_LOG_ERROR("error:invalid param");
    return -1;
  }
  // The list alternates header name and value and ends with a null pointer.
  static const char* const kHeaders[] = {"Content-type", "application/x-www-form-urlencoded", nullptr};
  CWexHTTPClient client;
  client.SetTimeout(kPostTimeoutSeconds);
  int result = client.POST(host, path, kHeaders, body, body_length);
  if (result != 0) {
    WEX_LOG_ERROR("error[%d]:send post on http", result);
    return -1;
  }
  // The answer may carry what the host posted for: only its size reaches the log.
  if (!client.ResponseText().empty()) WEX_LOG_INFO("resp=(%zu bytes)", client.ResponseText().size());
  return 0;
}
