/*
 * Turns one JSON text into a DeploymentSettings by starting from the defaults and overwriting just
 * the members that pass their check. The Read helpers share one contract: an absent member is
 * silent, a refused one adds a problem line, and in both cases parsing goes on with the next
 * member. Fallbacks between hosts are filled in after the environments have been read.
 * LoadDeploymentSettings puts a size-limited file read in front of the same parser.
 */
#include "settings/deployment_settings.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>

#include "wex/settings_file.h"

namespace qvl {
namespace {

constexpr size_t kMaxHostChars = 255;
constexpr size_t kSecretChars = 32;

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};

// With a null list the line is dropped, so callers report without checking for one.
void Problem(std::vector<std::string>* problems, std::string line) {
  if (problems != nullptr) problems->push_back(std::move(line));
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Exactly 32 characters from 0-9 and A-F; lower-case digits are refused, not converted.
bool IsSecretText(std::string_view text) {
  if (text.size() != kSecretChars) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A host member: absent keeps `out`, a valid text replaces it, anything else is refused.
void ReadHost(const cJSON* object, const char* key, const std::string& where, std::string& out,
              std::vector<std::string>* problems) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return;
  // The type test comes first because valuestring is null for other JSON types and must not become
  // a string_view. A JSON null counts as present and is refused.
  if (!cJSON_IsString(item) || !IsHostText(item->valuestring)) {
    Problem(problems, where + key + ": not a host[:port] text");
    return;
  }
  out = item->valuestring;
}

// The range is tested before the cast to int, since converting an out-of-range double is
// undefined; the negated form also refuses NaN. The last test refuses fractions: 3300.5 casts to
// 3300, which differs.
void ReadPort(const cJSON* object, const char* key, uint16_t& out, std::vector<std::string>* problems) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return;
  // valuedouble, not valueint: the latter saturates and would pass 1e10 as a port.
  if (!cJSON_IsNumber(item) || !(item->valuedouble >= 1 && item->valuedouble <= 65535) ||
      item->valuedouble != static_cast<double>(static_cast<int>(item->valuedouble))) {
    Problem(problems, std::string(key) + ": not a port 1-65535");
    return;
  }
  out = static_cast<uint16_t>(item->valuedouble);
}

// The problem line carries the key and never the refused text, which may be a mistyped secret.
void ReadSecret(const cJSON* object, const char* key, std::string& out, std::vector<std::string>* problems) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return;
  if (!cJSON_IsString(item) || !IsSecretText(item->valuestring)) {
    Problem(problems, std::string(key) + ": not 32 upper-case hexadecimal digits");
    return;
  }
  out = item->valuestring;
}

// A numeric IPv4 literal only: a name would need a lookup, and another form a guess.
// An IPv4 literal; 0.0.0.0 only when `any_allowed`.
std::optional<uint32_t> ReadAddress(const cJSON* object, const char* key, bool any_allowed,
                                    std::vector<std::string>* problems) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return std::nullopt;
  in_addr address{};
  if (!cJSON_IsString(item) || inet_pton(AF_INET, item->valuestring, &address) != 1 ||
      (address.s_addr == 0 && !any_allowed)) {
    // Absent and refused both return nullopt; just the problem line tells them apart.
    Problem(problems, std::string(key) + ": not an IPv4 address literal");
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

// The match is exact and case-sensitive, so "Process" is refused and `out` keeps its value.
void ReadCpuFigure(const cJSON* object, CpuFigure& out, std::vector<std::string>* problems) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, "cpu_figure");
  if (item == nullptr) return;
  const std::string_view text = cJSON_IsString(item) ? item->valuestring : "";
  if (text == "machine") {
    out = CpuFigure::kMachine;
  } else if (text == "process") {
    out = CpuFigure::kProcess;
  } else {
    Problem(problems, "cpu_figure: not \"machine\" or \"process\"");
  }
}

}  // namespace

// These texts are also the keys looked up under "environments", so changing one makes the parser
// ignore that entry in existing files.
const char* EnvironmentName(Environment environment) {
  switch (environment) {
    case Environment::kCbt: return "cbt";
    case Environment::kSandbox: return "sandbox";
    case Environment::kDev: return "dev";
    case Environment::kProduction: break;
  }
  return "production";
}

// Splits at the first colon: "example:3300" gives the name "example" and the digits "3300". A
// second colon lands in the digits and fails there, and "::1" fails on its empty name, so IPv6
// literals are refused.
bool IsHostText(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  if (name.empty() || name.size() > kMaxHostChars || name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view digits = text.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // test. Leading zeros pass: "00080" is port 80.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems) {
  DeploymentSettings settings;
  // The length is passed along because a string_view need not end in a zero byte. A failed parse
  // gives null, which the object test below refuses as well.
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!cJSON_IsObject(root.get())) {
    Problem(problems, "not a JSON object");
    return settings;
  }
  const cJSON* environments = cJSON_GetObjectItemCaseSensitive(root.get(), "environments");
  // A wrong type here costs just the environments; the top-level members below are still read.
  if (environments != nullptr && !cJSON_IsObject(environments)) {
    Problem(problems, "environments: not an object");
  } else if (environments != nullptr) {
    // The index is both the Environment value and the slot in the array, so the enum must stay
    // numbered from 0 without gaps.
    for (size_t i = 0; i < kEnvironmentCount; ++i) {
      const char* name = EnvironmentName(static_cast<Environment>(i));
      const cJSON* hosts = cJSON_GetObjectItemCaseSensitive(environments, name);
      if (hosts == nullptr) continue;
      std::string where = std::string("environments.") + name + ".";
      if (!cJSON_IsObject(hosts)) {
        // Drops the trailing dot, so the line names "environments.cbt" and not
        // "environments.cbt.".
        Problem(problems, where.substr(0, where.size() - 1) + ": not an object");
        continue;
      }
      EnvironmentHosts& out = settings.environments[i];
      ReadHost(hosts, "redirect_server", where, out.redirect_server, problems);
      ReadHost(hosts, "api_server", where, out.api_server, problems);
      ReadHost(hosts, "log_server", where, out.log_server, problems);
      ReadHost(hosts, "lumbra_server", where, out.lumbra_server, problems);
      ReadHost(hosts, "parameter_host", where, out.parameter_host, problems);
    }
  }
  // One host serves the web API and the log lines unless the file names a log server.
  for (EnvironmentHosts& hosts : settings.environments) {
    if (hosts.log_server.empty()) hosts.log_server = hosts.api_server;
  }
  // Runs after the whole loop, so the order of entries in the file does not matter. If the sandbox
  // has no parameter host either, this one stays empty.
  EnvironmentHosts& dev = settings.environments[static_cast<size_t>(Environment::kDev)];
  if (dev.parameter_host.empty()) dev.parameter_host = settings.Hosts(Environment::kSandbox).parameter_host;

  ReadHost(root.get(), "snapshot_server", "", settings.snapshot_server, problems);
  ReadPort(root.get(), "redirect_port", settings.redirect_port, problems);
  ReadPort(root.get(), "media_port", settings.media_port, problems);
  ReadSecret(root.get(), "relay_salt", settings.relay_salt, problems);
  ReadSecret(root.get(), "auth_secret", settings.auth_secret, problems);
  settings.local_address = ReadAddress(root.get(), "local_address", false, problems).value_or(0);
  settings.peer_listen_address = ReadAddress(root.get(), "peer_listen_address", true, problems);
  ReadCpuFigure(root.get(), settings.cpu_figure, problems);
  return settings;
}

DeploymentSettings LoadDeploymentSettings(const std::string& path, std::vector<std::string>* problems) {
  wex::SettingsFile file = wex::ReadSettingsFile(path, kMaxDeploymentFileBytes);
  switch (file.status) {
    case wex::SettingsFileStatus::kRead:
      return ParseDeploymentSettings(file.text, problems);
    case wex::SettingsFileStatus::kMissing:
      return DeploymentSettings();
    case wex::SettingsFileStatus::kTooLarge:
      Problem(problems, path + ": larger than " + std::to_string(kMaxDeploymentFileBytes) + " bytes");
      return DeploymentSettings();
    default:
      Problem(problems, path + ": " + std::string(wex::SettingsFileStatusText(file.status)));
      return DeploymentSettings();
  }
}

std::string DefaultDeploymentPath() {
  const char* configured = std::getenv("QVL_DEPLOYMENT_FILE");
  // A variable that is set but empty counts as unset.
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDeploymentFileName);
}

}  // namespace qvl
