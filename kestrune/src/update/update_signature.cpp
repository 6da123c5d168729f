/*
 * Opens the two signed messages of an update: the Base64 description, and the updater's signature,
 * whose content names a release and a SHA-256 digest. Both go through OpenPinnedMessage, and the
 * updater's fields are read only after that succeeds. Failures, from bad Base64 to a malformed
 * field, give an empty result.
 */
#include "update/update_signature.h"

#include <string>

#include "host/base64_buffer.h"
#include "host/data_buffer.h"

namespace {

constexpr size_t kDigestBytes = 32;

}  // namespace

std::optional<std::string> OpenSignedDescription(std::string_view base64_text, std::string_view pinned_pem) {
  const std::string text(base64_text);
  // c_str() below would end at a NUL, and the rest of the text would be silently ignored.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  DataBuffer decoded;
  if (Base64DecodeAlloc(text.c_str(), &decoded) != 0) return std::nullopt;
  const std::string message(reinterpret_cast<const char*>(decoded.data), decoded.length);
  Base64FreeBuffer(&decoded);
  return OpenPinnedMessage(message, pinned_pem);
}

std::optional<UpdaterVouch> ReadUpdaterVouch(std::string_view content) {
  constexpr std::string_view kRelease = "release=";
  constexpr std::string_view kDigest = "&sha256=";
  if (content.substr(0, kRelease.size()) != kRelease) return std::nullopt;
  const size_t digest_at = content.find(kDigest);
  if (digest_at == std::string_view::npos) return std::nullopt;
  // The prefix holds no "&", so digest_at is at least 8 and the subtraction cannot wrap.
  const std::string_view release = content.substr(kRelease.size(), digest_at - kRelease.size());
  const std::string_view hex = content.substr(digest_at + kDigest.size());
  // "<major>.<minor>", each 1 to 9 digits.
  const size_t dot = release.find('.');
  // Nine digits reach 999999999 at most, which fits an int32_t. A second dot is refused here as
  // well, since it is no digit.
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dot == std::string_view::npos || !digits(release.substr(0, dot)) || !digits(release.substr(dot + 1))) {
    return std::nullopt;
  }
  if (hex.size() != 2 * kDigestBytes || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  UpdaterVouch vouch;
  vouch.release = std::string(release);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The check above leaves only 0-9 and a-f, so "3f" gives 3 << 4 | 15, the byte 63.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    vouch.digest.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return vouch;
}

std::optional<UpdaterVouch> OpenUpdaterSignature(std::string_view signature, std::string_view pinned_pem) {
  const std::optional<std::string> content = OpenPinnedMessage(signature, pinned_pem);
  if (!content) return std::nullopt;
  return ReadUpdaterVouch(*content);
}

