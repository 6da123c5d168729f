/*
 * Collects facts about the machine from the platform layer and the file system and brings them
 * into the form of a report: trimmed text, whole units and a packed version number. The disk
 * figures depend on the folder named by APPDATA, so without that variable they are zero. A source
 * that gives nothing leads to an empty or zero result.
 */
#include "util/system_info.h"

#include <array>
#include <cstring>

#include "platform/system_info.h"
#include "util/library_version.h"

namespace vesk {

std::string GetProcessorName() {
  auto top = platform::Cpuid(0x80000000u);
  // Leaf 0x80000000 reports the highest extended leaf, and the brand text needs all three leaves
  // up to 0x80000004.
  if (!top || (*top)[0] < 0x80000004u) return {};
  char brand[64] = {};
  for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    auto registers = platform::Cpuid(leaf);
    if (!registers) return {};
    // The leaves fill bytes 0 to 47 in order, 16 each; the zeros behind them end a text that uses
    // all 48.
    std::memcpy(brand + (leaf - 0x80000002u) * 16, registers->data(), 16);
  }
  std::string text(brand, strnlen(brand, sizeof brand));
  size_t last = text.find_last_not_of(' ');
  // In a text of nothing but spaces nothing is found, so everything is erased here and the next
  // step works on an empty string.
  text.erase(last == std::string::npos ? 0 : last + 1);
  size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

std::string GetOsVersion() { return platform::OsDescription(); }

std::filesystem::path GetEnvironmentPath(std::string_view name) {
  auto value = platform::EnvironmentValue(std::string(name));
  if (!value || value->empty()) return {};
  return std::filesystem::path(*value);
}

std::filesystem::path GetAppDataPath() { return GetEnvironmentPath("APPDATA"); }

DiskSpace GetAppDataDiskSpace() {
  std::filesystem::path folder = GetAppDataPath();
  if (folder.empty()) return {};
  std::error_code error;
  // The error_code form reports a missing folder through `error` instead of throwing.
  std::filesystem::space_info space = std::filesystem::space(folder, error);
  if (error) return {};
  return DiskSpace{static_cast<uint32_t>(space.capacity >> 30), static_cast<uint32_t>(space.available >> 30)};
}

uint32_t GetTotalMemoryMiB() { return static_cast<uint32_t>(platform::TotalPhysicalMemory() >> 20); }

FileVersion MakeFileVersion(unsigned major, unsigned minor, unsigned build, unsigned revision) {
  FileVersion version;
  version.packed = static_cast<uint16_t>(((major * 16 + minor) * 16 + build) * 16 + revision);
  version.text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                 std::to_string(revision);
  return version;
}

FileVersion GetFileVersion(std::string_view module_name) {
  if (module_name != kEngineLibraryFileName) return FileVersion{};
  return MakeFileVersion(kLibraryVersionMajor, kLibraryVersionMinor, kLibraryVersionBuild,
                         kLibraryVersionRevision);
}

std::u16string WidenAscii(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  // Reading bytes as unsigned turns 0xE9 into 0x00E9; a signed char would be sign-extended to
  // 0xFFE9.
  for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
  return wide;
}

}  // namespace vesk
