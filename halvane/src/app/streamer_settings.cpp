#include "app/streamer_settings.h"

#include <nlohmann/json.hpp>

#include "host/installed_file.h"
#include "wex/settings_file.h"

namespace halvane {
namespace {

constexpr size_t kMaxListEntries = 64;
constexpr size_t kMaxEntryLength = 256;
constexpr size_t kMaxFileBytes = 64 * 1024;

std::vector<std::string> TextList(const nlohmann::json& root, const char* key, std::vector<std::string>* problems) {
  std::vector<std::string> list;
  if (!root.contains(key)) return list;
  const nlohmann::json& value = root[key];
  if (!value.is_array() || value.size() > kMaxListEntries) {
    if (problems) problems->push_back(std::string(key) + ": not a list of at most 64 texts");
    return list;
  }
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
        entry.get_ref<const std::string&>().size() > kMaxEntryLength) {
      if (problems) problems->push_back(std::string(key) + ": an entry that is no text of 1 to 256 bytes");
      continue;
    }
    list.push_back(entry.get<std::string>());
  }
  return list;
}

void ReadSwitch(const nlohmann::json& root, const char* key, bool* value, std::vector<std::string>* problems) {
  if (!root.contains(key)) return;
  if (root[key].is_boolean()) {
    *value = root[key].get<bool>();
  } else if (problems) {
    problems->push_back(std::string(key) + ": not true or false");
  }
}

}  // namespace

StreamerSettings ParseStreamerSettings(std::string_view text, std::vector<std::string>* problems) {
  StreamerSettings settings;
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) {
    if (problems) problems->push_back("not a JSON object");
    return settings;
  }
  settings.allowed_origins = TextList(root, "allowed_origins", problems);
  settings.channel_servers = TextList(root, "channel_servers", problems);
  if (root.contains("player_port")) {
    const nlohmann::json& port = root["player_port"];
    if (port.is_number_unsigned() && port.get<uint64_t>() >= 1 && port.get<uint64_t>() <= 65535) {
      settings.player_port = static_cast<uint16_t>(port.get<uint64_t>());
    } else if (problems) {
      problems->push_back("player_port: not a port number");
    }
  }
  ReadSwitch(root, "exchange_log", &settings.exchange_log, problems);
  ReadSwitch(root, "debug_routes", &settings.debug_routes, problems);
  return settings;
}

StreamerSettings LoadStreamerSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  wex::SettingsFile read = wex::ReadSettingsFile(file);
  if (read.status == wex::SettingsFileStatus::kMissing) return {};
  if (read.status != wex::SettingsFileStatus::kRead) {
    if (problems) problems->push_back(file.string() + ": " + std::string(wex::SettingsFileStatusText(read.status)));
    return {};
  }
  return ParseStreamerSettings(read.text, problems);
}

std::string InstalledSignerCertificate(const std::filesystem::path& install_dir) {
  const std::optional<std::string> text =
      ReadInstalledFile(install_dir / kStreamerSettingsFileName, kMaxFileBytes, nullptr);
  if (!text) return {};
  const nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
  if (!root.is_object() || !root.contains("update_signer_certificate")) return {};
  const nlohmann::json& value = root["update_signer_certificate"];
  if (!value.is_string() || !std::filesystem::path(value.get<std::string>()).is_absolute()) return {};
  return value.get<std::string>();
}

}  // namespace halvane
