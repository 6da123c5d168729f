// The signature checks of the self-update, also those of the crash-report library. The
// release description and a file's signature are signed CMS messages (DER) that must
// verify with the public key of a pinned certificate from the deployment settings: no
// chain to a public root, no signer names. The description's message carries the
// description itself; a file's (the updater's, the library's) carries its SHA-256 digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The pinned certificates' PEM text (at most 64 KiB, read by the caller), or empty.
std::optional<std::string> ReadPinnedCertificates(const std::string& path);

// The signed content of the DER CMS signed-data `message`, when every signer of it is
// one of the certificates in `pinned_pem`; nothing otherwise (also for a message that
// does not parse, and for empty pins).
std::optional<std::string> OpenPinnedMessage(std::string_view message, std::string_view pinned_pem);

// The description as it is published: Base64 text of the signed message.
std::optional<std::string> OpenSignedDescription(std::string_view base64_text, std::string_view pinned_pem);

// The 32-byte SHA-256 digest of the file (the updater, the crash-report library) that
// the signature file vouches for.
std::optional<std::string> OpenFileSignature(std::string_view signature, std::string_view pinned_pem);

// SHA-256 of a regular file, read without following a symbolic link; nothing when it
// cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);
// SHA-256 of what the open file `fd` holds, read from its start.
std::optional<std::string> Sha256OfDescriptor(int fd);
