// Description of the machine for the log service's system record, the application-
// data folder for the log and the cache, and the engine library's version.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// The engine library's file name on this platform; GetFileVersion knows its version.
inline constexpr std::string_view kEngineLibraryFileName = "libvesk.so";

struct FileVersion {
  uint16_t packed = 0;           // major, minor, build, revision as 4-bit digits
  std::string text = "0.0.0.0";  // the four numbers, dotted
};

struct DiskSpace {
  uint32_t capacity_gib = 0;
  uint32_t available_gib = 0;
};

std::string GetProcessorName();  // CPUID brand text, trimmed; "" when unknown
std::string GetOsVersion();      // system name and release; "" when unknown

// The variable's value as a path; empty when unset or empty.
std::filesystem::path GetEnvironmentPath(std::string_view name);
std::filesystem::path GetAppDataPath();  // GetEnvironmentPath("APPDATA")

DiskSpace GetAppDataDiskSpace();  // whole GiB, rounded down; 0 and 0 on failure
uint32_t GetTotalMemoryMiB();     // whole MiB, rounded down; 0 on failure

// The version of `module_name`: the build's version for the engine library, else
// "0.0.0.0" and 0 (no version information).
FileVersion GetFileVersion(std::string_view module_name);

// Packs four version parts as GetFileVersion does: each part is one hex digit, and a
// larger part spills into the digits above it; kept to 16 bits.
FileVersion MakeFileVersion(unsigned major, unsigned minor, unsigned build, unsigned revision);

// One UTF-16 unit per byte (the callers pass ASCII).
std::u16string WidenAscii(std::string_view text);

}  // namespace vesk
