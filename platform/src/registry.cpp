/*
 * Keeps registry values as plain files, one per value, in a directory tree for each hive. Reads
 * and writes both go through ValuePath, which turns a backslash-separated key path and a value
 * name into a file path below RegistryRoot or refuses them before a file is touched. The machine
 * id is read separately, from a file of its own.
 */
#include "platform/registry.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/user_dirs.h"

namespace platform {

namespace {

// Keeps a component from leaving the hive's directory: no climbing with dots, no slash to add
// levels, no NUL to cut the name short in a system call.
bool IsPlainName(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::optional<std::filesystem::path> ValuePath(RegistryHive hive, std::string_view key_path, std::string_view name) {
  if (!IsPlainName(name)) return std::nullopt;
  std::filesystem::path path = RegistryRoot(hive);
  size_t start = 0;
  // The <= gives a trailing separator one more round, whose empty part is refused, as is an empty
  // key path. For "A\B" the parts start at 0 and 2; start then becomes 4, past the size of 3.
  while (start <= key_path.size()) {
    size_t end = key_path.find('\\', start);
    if (end == std::string_view::npos) end = key_path.size();
    std::string_view part = key_path.substr(start, end - start);
    if (!IsPlainName(part)) return std::nullopt;
    path /= std::string(part);
    start = end + 1;
  }
  return path / std::string(name);
}

}  // namespace

std::filesystem::path RegistryRoot(RegistryHive hive) {
  if (hive == RegistryHive::kCurrentUser) return UserConfigDir() / "orvelvantor" / "registry";
  const char* machine = std::getenv("ORVEL_MACHINE_REGISTRY");
  if (machine != nullptr && *machine == '/') return machine;
  return "/etc/orvelvantor/registry";
}

std::optional<std::string> ReadRegistryText(RegistryHive hive, std::string_view key_path, std::string_view name) {
  auto path = ValuePath(hive, key_path, name);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Without a NUL, find gives npos and substr keeps the whole text. One line end is then dropped,
  // so "x\r\n" reads as "x".
  text = text.substr(0, text.find('\0'));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool WriteRegistryText(RegistryHive hive, std::string_view key_path, std::string_view name, std::string_view text) {
  auto path = ValuePath(hive, key_path, name);
  if (!path) return false;
  if (!MakePrivateDirs(path->parent_path())) return false;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string ReadMachineId() {
  const char* file = std::getenv("ORVEL_MACHINE_ID_FILE");
  std::ifstream in(file != nullptr && *file != '\0' ? file : "/etc/machine-id");
  std::string id;
  if (!(in >> id)) return {};
  if (id.size() != 32) return {};
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return id;
}

}  // namespace platform
