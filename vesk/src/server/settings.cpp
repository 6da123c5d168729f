#include "server/settings.h"

#include <arpa/inet.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "util/settings_file.h"

namespace vesk {
namespace {

using json = nlohmann::json;

void Problem(std::vector<std::string>* problems, std::string text) {
  if (problems) problems->push_back(std::move(text));
}

// Reads one text member; `secret` keeps the value out of the problem line.
void ReadText(const json& object, const char* section, const char* key, std::string& out,
              std::vector<std::string>* problems, bool base_url) {
  auto it = object.find(key);
  if (it == object.end()) return;
  std::string where = std::string(section) + (section[0] ? "." : "") + key;
  if (!it->is_string()) {
    Problem(problems, where + ": not a string");
    return;
  }
  const std::string& value = it->get_ref<const std::string&>();
  if (!base_url) {
    out = value;
    return;
  }
  std::string normal = NormalizeBaseUrl(value);
  if (normal.empty()) {
    Problem(problems, where + ": not an https base URL: \"" + value + "\"");
    return;
  }
  out = std::move(normal);
}

std::mutex g_settings_lock;
std::shared_ptr<const DeploymentSettings> g_settings;

}  // namespace

std::string NormalizeBaseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  while (url.size() > kScheme.size() && url.back() == '/') url.remove_suffix(1);
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return {};
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    // The paths of the requests are appended to the base URL: nothing that would end
    // the authority or the path early, and no blanks or control characters.
    if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') return {};
  }
  return "https://" + std::string(rest);
}

DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems) {
  DeploymentSettings settings;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Problem(problems, "not a JSON object");
    return settings;
  }
  if (auto it = doc.find("services"); it != doc.end()) {
    if (!it->is_object()) {
      Problem(problems, "services: not an object");
    } else {
      ReadText(*it, "services", "config_server", settings.config_server_address, problems, true);
      ReadText(*it, "services", "tracker", settings.tracker_address, problems, true);
      ReadText(*it, "services", "log_server", settings.log_server_address, problems, true);
      ReadText(*it, "services", "yarro", settings.yarro_address, problems, true);
      ReadText(*it, "services", "fennlive", settings.fennlive_address, problems, true);
    }
  }
  ReadText(doc, "", "ca_bundle", settings.ca_bundle, problems, false);
  std::string listen;
  ReadText(doc, "", "peer_listen_address", listen, problems, false);
  if (in_addr address{}; !listen.empty() && inet_pton(AF_INET, listen.c_str(), &address) == 1) {
    settings.peer_listen_address = ntohl(address.s_addr);
  } else if (!listen.empty()) {
    Problem(problems, "peer_listen_address: not an IPv4 address: \"" + listen + "\"");
  }
  if (auto it = doc.find("keys"); it != doc.end()) {
    if (!it->is_object()) {
      Problem(problems, "keys: not an object");
    } else {
      ReadText(*it, "keys", "segment_encryption_key", settings.segment_encryption_key, problems, false);
      ReadText(*it, "keys", "cache_naming_encryption_key", settings.cache_naming_encryption_key, problems,
               false);
    }
  }
  return settings;
}

DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  SettingsFile read = ReadSettingsFile(file);
  if (read.status == SettingsFileStatus::kMissing) return DeploymentSettings{};
  if (read.status != SettingsFileStatus::kRead) {
    Problem(problems, file.string() + ": " + std::string(SettingsFileStatusText(read.status)));
    return DeploymentSettings{};
  }
  std::vector<std::string> found;
  DeploymentSettings settings = ParseDeploymentSettings(read.text, &found);
  for (auto& line : found) Problem(problems, file.string() + ": " + line);
  if (!settings.ca_bundle.empty()) {
    std::filesystem::path bundle(settings.ca_bundle);
    if (bundle.is_relative()) settings.ca_bundle = (file.parent_path() / bundle).lexically_normal().string();
  }
  return settings;
}

namespace {
void LogProblems(const std::vector<std::string>& problems) {
  for (const auto& line : problems) VLOG_ERROR_T("settings") << "Deployment setting refused: " << line;
}
}  // namespace

std::shared_ptr<const DeploymentSettings> GetDeploymentSettings() {
  {
    std::lock_guard guard(g_settings_lock);
    if (g_settings) return g_settings;
  }
  // Loaded outside the lock: the log lines may be handed to other components.
  std::vector<std::string> problems;
  auto loaded = std::make_shared<const DeploymentSettings>(
      LoadDeploymentSettings(std::filesystem::path(".") / kDeploymentSettingsFileName, &problems));
  bool installed = false;
  std::shared_ptr<const DeploymentSettings> current;
  {
    std::lock_guard guard(g_settings_lock);
    if (!g_settings) {
      g_settings = loaded;
      installed = true;
    }
    current = g_settings;
  }
  if (installed) LogProblems(problems);
  return current;
}

std::shared_ptr<const DeploymentSettings> LoadProcessDeploymentSettings(const std::filesystem::path& folder) {
  std::vector<std::string> problems;
  auto loaded = std::make_shared<const DeploymentSettings>(
      LoadDeploymentSettings(folder / kDeploymentSettingsFileName, &problems));
  {
    std::lock_guard guard(g_settings_lock);
    g_settings = loaded;
  }
  LogProblems(problems);
  return loaded;
}

void SetDeploymentSettings(DeploymentSettings settings) {
  auto next = std::make_shared<const DeploymentSettings>(std::move(settings));
  std::lock_guard guard(g_settings_lock);
  g_settings = std::move(next);
}

}  // namespace vesk
