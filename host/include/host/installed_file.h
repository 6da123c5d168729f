// The files of the installation a host program trusts (the crash-report library, the
// installation's deployment settings with the update's trust anchor, the pinned
// certificates): each is opened only as a plain file, reached through no link, that
// neither it nor its folder lets anyone but its owner (this user or root) change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Why a file may not be trusted; 0 when it may.
enum ValidFileResult : int32_t {
  kValidFile = 0,
  kValidFileMissing = 1,       // no such file
  kValidFileNotPlain = 2,      // a relative path, a link, no regular file, or a folder path through a link
  kValidFileWritable = 3,      // it or its folder can be changed by others than its owner, or the owner is a stranger
  kValidFileNoSignature = 4,   // no readable signature file beside it
  kValidFileBadSignature = 5,  // the signature is none of the pinned certificates', or vouches for other bytes
  kValidFileTooLarge = 6,      // more than a reader takes
};

// The file at the absolute `path`, opened for reading (the caller closes it) when it is
// one to trust as above; -1 with the reason in `result`.
int OpenInstalledFile(const std::filesystem::path& path, ValidFileResult* result);

// The whole of such a file of at most `limit` bytes; nothing with the reason otherwise.
std::optional<std::string> ReadInstalledFile(const std::filesystem::path& path, size_t limit, ValidFileResult* result);
