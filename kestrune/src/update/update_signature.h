// The signature checks of the self-update, also those of the crash-report library. The
// release description and a file's signature are signed CMS messages (DER) that must
// verify with the public key of a pinned certificate from the deployment settings: no
// chain to a public root, no signer names. The description's message carries the
// description itself; the library's carries its SHA-256 digest, the updater's that
// digest with the release it belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/installed_file.h"

// The pinned certificates' PEM text from the absolute `path` (at most 64 KiB): nothing
// when the file is not one of the installation to trust (OpenInstalledFile), with the
// reason in `result`.
std::optional<std::string> ReadPinnedCertificates(const std::string& path, ValidFileResult* result = nullptr);

// The signed content of the DER CMS signed-data `message`, when every signer of it is
// one of the certificates in `pinned_pem`; nothing otherwise (also for a message that
// does not parse, and for empty pins).
std::optional<std::string> OpenPinnedMessage(std::string_view message, std::string_view pinned_pem);

// The description as it is published: Base64 text of the signed message.
std::optional<std::string> OpenSignedDescription(std::string_view base64_text, std::string_view pinned_pem);

// The 32-byte SHA-256 digest of the file (the crash-report library) that the signature
// file vouches for.
std::optional<std::string> OpenFileSignature(std::string_view signature, std::string_view pinned_pem);

// What an updater's signature vouches for: its bytes and the release they belong to,
// signed together as "release=<major>.<minor>&sha256=<64 lower-case hex digits>".
struct UpdaterVouch {
  std::string release;
  std::string digest;  // 32 bytes
};
std::optional<UpdaterVouch> OpenUpdaterSignature(std::string_view signature, std::string_view pinned_pem);
// The signed content's form, read; nothing for any other text.
std::optional<UpdaterVouch> ReadUpdaterVouch(std::string_view content);

// SHA-256 of a regular file, read without following a symbolic link; nothing when it
// cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);
// SHA-256 of what the open file `fd` holds, read from its start.
std::optional<std::string> Sha256OfDescriptor(int fd);
