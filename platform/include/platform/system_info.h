// Machine facts for the engine's identity and system description: what Windows
// gets from its adapter list, volume information, CPUID, the registry and the
// memory status. Stateless; every call asks the system afresh.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Hardware addresses (1 to 8 bytes each) of the machine's network interfaces,
// loopback and all-zero addresses left out, in the system's order.
std::vector<std::vector<uint8_t>> NetworkAdapterAddresses();

// A stable 32-bit serial of the file system that holds `path`; nothing when the
// file system gives no identity.
std::optional<uint32_t> VolumeSerial(const std::filesystem::path& path);

// EAX, EBX, ECX, EDX of CPUID `leaf`; nothing when the processor lacks the leaf or
// the instruction.
std::optional<std::array<uint32_t, 4>> Cpuid(uint32_t leaf);

// "<PRETTY_NAME of os-release> <kernel release>", or what of it is known; "" if neither.
std::string OsDescription();

// Total physical memory in bytes; 0 when unknown.
uint64_t TotalPhysicalMemory();

// The value of an environment variable; nothing when unset. The application-data
// variable "APPDATA", which Windows always sets, falls back to the
// user's XDG data folder.
std::optional<std::string> EnvironmentValue(const std::string& name);

}  // namespace platform
