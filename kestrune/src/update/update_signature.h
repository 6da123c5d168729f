// The signature checks of the self-update, on the installation's pinned certificates
// (host/file_signature.h). The description's message carries the description itself;
// the updater's carries its SHA-256 digest with the release it belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/file_signature.h"

// The description as it is published: Base64 text of the signed message.
std::optional<std::string> OpenSignedDescription(std::string_view base64_text, std::string_view pinned_pem);

// What an updater's signature vouches for: its bytes and the release they belong to,
// signed together as "release=<major>.<minor>&sha256=<64 lower-case hex digits>".
struct UpdaterVouch {
  std::string release;
  std::string digest;  // 32 bytes
};
std::optional<UpdaterVouch> OpenUpdaterSignature(std::string_view signature, std::string_view pinned_pem);
// The signed content's form, read; nothing for any other text.
std::optional<UpdaterVouch> ReadUpdaterVouch(std::string_view content);
