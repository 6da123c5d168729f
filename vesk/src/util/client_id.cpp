#include "util/client_id.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/system_info.h"
#include "util/hex.h"
#include "util/system_info.h"

namespace vesk {

namespace {

std::string UserFromUserJson() {
  // Plain stdio: a folder or an unreadable file simply reads as no text.
  std::FILE* file = std::fopen("user.json", "rb");
  if (file == nullptr) return {};
  std::string text;
  char block[4096];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fclose(file);
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  auto user = document.find("user");
  if (user == document.end() || !user->is_string()) return {};
  return user->get<std::string>();
}

std::string Digest(const char* name, const std::string& text) {
  return HexDigest(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string GetClientId() {
  std::string user = UserFromUserJson();
  if (!user.empty()) return user;
  return Digest("sha256", GetAdapterMacText() + GetVolumeSerialText() + GetCpuIdText());
}

std::string GetDeviceId() { return Digest("md5", GetVolumeSerialText() + GetCpuIdText()); }

std::string AdapterMacTextOf(const std::vector<std::vector<uint8_t>>& addresses) {
  bool found = false;
  uint64_t largest = 0;
  for (const auto& address : addresses) {
    if (address.empty() || address.size() > 8 || (address[0] & 0x02) != 0) continue;
    uint64_t value = 0;
    for (uint8_t b : address) value = (value << 8) | b;
    if (!found || value > largest) largest = value;
    found = true;
  }
  return found ? ToHex(largest, 12) : std::string();
}

std::string GetAdapterMacText() { return AdapterMacTextOf(platform::NetworkAdapterAddresses()); }

std::string GetVolumeSerialText() {
  std::filesystem::path appdata = GetAppDataPath();
  if (appdata.empty()) return {};
  // Windows asks for the drive that holds the folder; here that is the file
  // system of the folder, or of its nearest existing ancestor.
  std::error_code error;
  std::filesystem::path probe = appdata;
  while (!std::filesystem::exists(probe, error) && probe.has_relative_path() && probe.has_parent_path()) {
    probe = probe.parent_path();
  }
  auto serial = platform::VolumeSerial(probe);
  if (!serial) return {};
  return ToHex(*serial, 8);
}

std::string GetCpuIdText() {
  auto registers = platform::Cpuid(0);
  if (!registers || (*registers)[0] == 0) return {};
  uint32_t sum = 0;
  for (uint32_t r : *registers) sum += r;
  return ToHex(sum, 8);
}

}  // namespace vesk
