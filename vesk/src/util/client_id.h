// The engine's identity: the client id that names it to the services and to its
// peers, and a second device id. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

// A user name names the agent to the services, its peers and its log: at most as long as
// the computed id.
inline constexpr size_t kMaxUserNameBytes = 64;

// The string member "user" of `user_json` when it is 1..kMaxUserNameBytes bytes without
// control characters, else "" (also for a file that is missing, not a regular file,
// too large or not a JSON object).
std::string UserNameOf(const std::filesystem::path& user_json);

// The user name of "./user.json" in the working folder, else the SHA-256 (64 lowercase
// hex) of adapter address, volume serial and CPUID texts.
std::string GetClientId();

// MD5 (32 lowercase hex) of the volume serial and CPUID texts.
std::string GetDeviceId();

// 12 lowercase hex of the largest universally administered adapter address, or "".
std::string GetAdapterMacText();

// The same choice over a given address list (each address read as a big-endian number;
// addresses with bit 1 of the first byte set are locally administered and skipped).
std::string AdapterMacTextOf(const std::vector<std::vector<uint8_t>>& addresses);

// 8 lowercase hex of the serial of the application-data folder's volume, or "".
std::string GetVolumeSerialText();

// 8 lowercase hex of the wrapping sum of CPUID leaf 0's four registers, or "".
std::string GetCpuIdText();

}  // namespace vesk
