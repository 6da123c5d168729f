/*
 * Derives two identifiers for the machine. The client id is an acceptable name from user.json in
 * the working folder, or else a digest over three hardware texts; the device id is a digest over
 * two of them. A hardware text is empty when its source gives nothing, and the digest is then
 * taken over what remains, so a missing source changes the id instead of stopping the call.
 */
#include "util/client_id.h"

#include <nlohmann/json.hpp>

#include "platform/system_info.h"
#include "util/hex.h"
#include "util/settings_file.h"
#include "util/system_info.h"

namespace vesk {

namespace {

std::string Digest(const char* name, const std::string& text) {
  return HexDigest(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string UserNameOf(const std::filesystem::path& user_json) {
  const nlohmann::json document = ReadSettingsObject(user_json);
  auto user = document.find("user");
  if (user == document.end() || !user->is_string()) return {};
  const std::string& name = user->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxUserNameBytes) return {};
  for (char c : name) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so as
    // control characters where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  }
  return name;
}

std::string GetClientId() {
  std::string user = UserNameOf("user.json");
  if (!user.empty()) return user;
  // The order of the texts is part of the id: swapping them would rename every machine that has no
  // user name.
  return Digest("sha256", GetAdapterMacText() + GetVolumeSerialText() + GetCpuIdText());
}

std::string GetDeviceId() { return Digest("md5", GetVolumeSerialText() + GetCpuIdText()); }

std::string AdapterMacTextOf(const std::vector<std::vector<uint8_t>>& addresses) {
  bool found = false;
  uint64_t largest = 0;
  for (const auto& address : addresses) {
    // More than 8 bytes would overflow the 64-bit value.
    if (address.empty() || address.size() > 8 || (address[0] & 0x02) != 0) continue;
    uint64_t value = 0;
    for (uint8_t b : address) value = (value << 8) | b;
    // Taking the largest makes the result independent of the order in which adapters are listed.
    // The flag lets an all-zero address count as found.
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
  // The root is its own parent, so has_relative_path() ends the climb there; a relative path ends
  // at its first component, which has no parent.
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
