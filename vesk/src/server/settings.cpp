/*
 * Reads the deployment settings from JSON text or a file, checks the base URLs and the listen
 * address, and shares the result with the whole process. Text and file both go through
 * ReadDeploymentSettings, which starts from the defaults and overwrites only what it accepts; the
 * file form then resolves a relative CA bundle path. The shared settings are an immutable object
 * behind one mutex and are replaced as a whole, so a caller holding an earlier pointer keeps
 * reading one consistent set.
 */
#include "server/settings.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>

#include "core/logger.h"
#include "wex/settings_reader.h"

namespace vesk {
namespace {

// A base URL member: absent or refused keeps `out`.
void ReadBaseUrl(const wex::SettingsReader& reader, const char* key, std::string& out) {
  const std::optional<std::string> value = reader.Text(key);
  if (!value) return;
  std::string normal = NormalizeBaseUrl(*value);
  if (normal.empty()) reader.Refuse(key, "not an https base URL: \"" + *value + "\"");
  else out = std::move(normal);
}

// A text member (a key's value is never named in a problem line).
void ReadText(const wex::SettingsReader& reader, const char* key, std::string& out) {
  if (std::optional<std::string> value = reader.Text(key)) out = std::move(*value);
}

DeploymentSettings ReadDeploymentSettings(const wex::SettingsReader& reader) {
  DeploymentSettings settings;
  const wex::SettingsReader services = reader.Object("services");
  ReadBaseUrl(services, "config_server", settings.config_server_address);
  ReadBaseUrl(services, "tracker", settings.tracker_address);
  ReadBaseUrl(services, "log_server", settings.log_server_address);
  ReadBaseUrl(services, "yarro", settings.yarro_address);
  ReadBaseUrl(services, "fennlive", settings.fennlive_address);
  ReadText(reader, "ca_bundle", settings.ca_bundle);
  std::string listen;
  ReadText(reader, "peer_listen_address", listen);
  if (in_addr address{}; !listen.empty() && inet_pton(AF_INET, listen.c_str(), &address) == 1) {
    settings.peer_listen_address = ntohl(address.s_addr);
  } else if (!listen.empty()) {
    reader.Refuse("peer_listen_address", "not an IPv4 address: \"" + listen + "\"");
  }
  const wex::SettingsReader keys = reader.Object("keys");
  ReadText(keys, "segment_encryption_key", settings.segment_encryption_key);
  ReadText(keys, "cache_naming_encryption_key", settings.cache_naming_encryption_key);
  return settings;
}

// Guards g_settings, which is null until the first load or SetDeploymentSettings. It is held only
// to read or swap the pointer, not while a file is read.
std::mutex g_settings_lock;
std::shared_ptr<const DeploymentSettings> g_settings;

}  // namespace

std::string NormalizeBaseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // A text no longer than the scheme has no host. The check also keeps url[i] in range in the loop
  // below.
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
  return ReadDeploymentSettings(wex::SettingsReader(text, problems));
}

DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  DeploymentSettings settings = ReadDeploymentSettings(wex::SettingsReader::FromFile(file, problems));
  // An empty value must stay empty: joined with the folder it would turn into a path and no longer
  // select the system's trust store. For a file in "conf", "certs/ca.pem" becomes
  // "conf/certs/ca.pem".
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
    // Checked again because another thread may have installed its settings while this one was
    // loading. The first to install wins; the others drop their copy and return the installed one.
    if (!g_settings) {
      g_settings = loaded;
      installed = true;
    }
    current = g_settings;
  }
  // Only the thread whose settings were installed logs, so threads racing on first use do not
  // repeat the same problems.
  if (installed) LogProblems(problems);
  return current;
}

std::shared_ptr<const DeploymentSettings> LoadProcessDeploymentSettings(const std::filesystem::path& folder) {
  std::vector<std::string> problems;
  auto loaded = std::make_shared<const DeploymentSettings>(
      LoadDeploymentSettings(folder / kDeploymentSettingsFileName, &problems));
  {
    std::lock_guard guard(g_settings_lock);
    // Replaces settings that are already installed, unlike GetDeploymentSettings. When this runs
    // first, a later GetDeploymentSettings finds the pointer set and does not read the working
    // folder.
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
