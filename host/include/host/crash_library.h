// The crash-report library of the host programs: loaded only from the program's own
// folder, by its absolute path, once its signature verifies with the installation's
// pinned certificates; else not at all, and the program runs without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/installed_file.h"

inline constexpr const char* kCrashHandlerFileName = "libPeloCrashHandler.so";
inline constexpr const char* kCrashHandlerSignatureSuffix = ".sig";

// The library at the absolute `path`, opened and checked: an installed file one may trust
// (OpenInstalledFile) whose signature file ("<path>.sig", a CMS message of a
// pinned certificate carrying the file's SHA-256) vouches for the very bytes read
// through the open descriptor. The descriptor (the caller closes it) is what gets
// loaded, so the file checked is the file loaded; -1 with the reason in `result`.
int OpenValidFile(const std::filesystem::path& path, std::string_view pinned_pem, ValidFileResult* result);

enum class CrashHandlerLoad { kLoaded, kMissing, kRefused, kLoadFailed, kIncomplete };

// Loads "<install_dir>/libPeloCrashHandler.so" when it is valid, binds its five entry
// points, installs its handler and points its reports into `log_folder` (ending in "/")
// as "<report_name>.exc.xml/.dmp/.zip". `signer_certificate` is the PEM file of the
// pinned certificates. A library once loaded stays.
CrashHandlerLoad LoadCrashHandler(const std::filesystem::path& install_dir, const std::string& signer_certificate,
                                  const std::string& log_folder, std::string_view report_name);
