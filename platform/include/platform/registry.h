// The registry as two small trees of text files: the current user's under
// <config>/orvelvantor/registry, then the machine's under /etc/orvelvantor/registry
// (ORVEL_MACHINE_REGISTRY points it elsewhere). A key path "Software\OrvelVantor" is a
// folder path; each value is one file holding its UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryHive { kCurrentUser, kLocalMachine };

std::filesystem::path RegistryRoot(RegistryHive hive);

// The text of a value, up to its first zero byte and without one trailing line end;
// nothing when the key path or name is not a plain name, or the value cannot be read.
std::optional<std::string> ReadRegistryText(RegistryHive hive, std::string_view key_path, std::string_view name);

// Writes a value (creating its key); false on failure.
bool WriteRegistryText(RegistryHive hive, std::string_view key_path, std::string_view name, std::string_view text);

// The machine's identifier: the 32 hex digits of /etc/machine-id (ORVEL_MACHINE_ID_FILE
// points it elsewhere); empty when it cannot be read.
std::string ReadMachineId();

}  // namespace platform
