// The signature checks of the installation's signed files (the crash-report library, the
// self-update's messages): a signed CMS message (DER) must verify with the public key of
// a pinned certificate, with no chain to a public root and no signer names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/installed_file.h"

// The pinned certificates' PEM text from the absolute `path` (at most 64 KiB): nothing
// when the file is not one of the installation to trust (OpenInstalledFile), with the
// reason in `result`.
std::optional<std::string> ReadPinnedCertificates(const std::string& path, ValidFileResult* result = nullptr);

// The signed content of the DER CMS signed-data `message`, when every signer of it is
// one of the certificates in `pinned_pem`; nothing otherwise (also for a message that
// does not parse, and for empty pins).
std::optional<std::string> OpenPinnedMessage(std::string_view message, std::string_view pinned_pem);

// The 32-byte SHA-256 digest of the file (the crash-report library) that the signature
// file vouches for.
std::optional<std::string> OpenFileSignature(std::string_view signature, std::string_view pinned_pem);

// SHA-256 of a regular file, read without following a symbolic link; nothing when it
// cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);
// SHA-256 of what the open file `fd` holds, read from its start.
std::optional<std::string> Sha256OfDescriptor(int fd);
