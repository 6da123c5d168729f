#include "param/deployment_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "host/installed_file.h"


namespace {

using json = nlohmann::json;

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxOrigins = 32;
constexpr size_t kMaxOriginLength = 256;

void Problem(std::vector<std::string>* problems, std::string text) {
  if (problems) problems->push_back(std::move(text));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const ScrambleTable kBuiltInScrambleTable = {0x4B, 0x72, 0x1D, 0xA5, 0x3C, 0x90, 0x6E, 0x07,
                                             0xD2, 0x58, 0xB1, 0x2F, 0xE4, 0x83, 0x19, 0x6A};

std::string NormalizeServer(std::string_view url) {
  std::string scheme;
  for (std::string_view candidate : {"http://", "https://"}) {
    if (url.size() <= candidate.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < candidate.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == candidate[i];
    }
    if (same) scheme = candidate;
  }
  if (scheme.empty()) return {};
  std::string_view rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.front() == ':') return {};
  size_t colons = 0;
  for (char c : rest) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
    if (c == ':') ++colons;
    else if (!name_char) return {};
  }
  if (colons > 1) return {};
  if (colons == 1) {
    const std::string_view port = rest.substr(rest.find(':') + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    const long value = std::stol(std::string(port));
    if (value < 1 || value > 65535) return {};
  }
  return scheme + std::string(rest);
}

DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems) {
  DeploymentSettings settings;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Problem(problems, "not a JSON object");
    return settings;
  }
  if (auto it = doc.find("param_servers"); it != doc.end()) {
    if (!it->is_object()) {
      Problem(problems, "param_servers: not an object");
    } else {
      for (const char* mode : {"production", "cbt", "sandbox", "dev"}) {
        auto entry = it->find(mode);
        if (entry == it->end()) continue;
        std::string server = entry->is_string() ? NormalizeServer(entry->get_ref<const std::string&>()) : "";
        if (server.empty()) {
          Problem(problems, std::string("param_servers.") + mode + ": not an http(s) server");
          continue;
        }
        settings.param_servers[mode] = std::move(server);
      }
    }
  }
  if (auto it = doc.find("param_scramble_table"); it != doc.end()) {
    const std::string hex = it->is_string() ? it->get<std::string>() : "";
    bool good = hex.size() == 32;
    ScrambleTable table{};
    for (size_t i = 0; good && i < 16; ++i) {
      const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
      good = high >= 0 && low >= 0;
      table[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (good) settings.scramble_table = table;
    else Problem(problems, "param_scramble_table: not 32 hex digits");
  }
  if (auto it = doc.find("allowed_origins"); it != doc.end()) {
    if (!it->is_array()) {
      Problem(problems, "allowed_origins: not an array");
    } else {
      for (const json& origin : *it) {
        if (settings.allowed_origins.size() == kMaxOrigins) {
          Problem(problems, "allowed_origins: more than 32");
          break;
        }
        if (origin.is_string() && !origin.get_ref<const std::string&>().empty() &&
            origin.get_ref<const std::string&>().size() <= kMaxOriginLength) {
          settings.allowed_origins.push_back(origin.get<std::string>());
        } else {
          Problem(problems, "allowed_origins: an entry that is no origin text");
        }
      }
    }
  }
  if (auto it = doc.find("stylesheet_server"); it != doc.end()) {
    std::string server = it->is_string() ? NormalizeServer(it->get_ref<const std::string&>()) : "";
    if (server.empty()) Problem(problems, "stylesheet_server: not an http server");
    else settings.stylesheet_server = std::move(server);
  }
  if (auto it = doc.find("update_server"); it != doc.end()) {
    std::string server = it->is_string() ? NormalizeServer(it->get_ref<const std::string&>()) : "";
    if (server.empty()) Problem(problems, "update_server: not an http(s) server");
    else settings.update_server = std::move(server);
  }
  if (auto it = doc.find("update_signer_certificate"); it != doc.end()) {
    const std::string path = it->is_string() ? it->get<std::string>() : "";
    if (path.empty() || path.front() != '/' || path.size() > 4096) {
      Problem(problems, "update_signer_certificate: not an absolute path");
    } else {
      settings.update_signer_certificate = path;
    }
  }
  return settings;
}

DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) Problem(problems, file.string() + ": cannot be opened");
    return {};
  }
  struct stat info {};
  std::string text;
  bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kMaxFileBytes;
  if (good) {
    text.resize(kMaxFileBytes + 1);
    size_t size = 0;
    ssize_t got = 0;
    while (size < text.size() && (got = ::read(fd, text.data() + size, text.size() - size)) > 0) size += static_cast<size_t>(got);
    good = got >= 0 && size <= kMaxFileBytes;
    text.resize(size);
  }
  ::close(fd);
  if (!good) {
    Problem(problems, file.string() + ": not a regular file of at most 64 KiB");
    return {};
  }
  std::vector<std::string> found;
  DeploymentSettings settings = ParseDeploymentSettings(text, &found);
  for (std::string& line : found) Problem(problems, file.string() + ": " + line);
  return settings;
}

DeploymentSettings LoadInstalledDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  ValidFileResult check = kValidFileMissing;
  const std::optional<std::string> text = ReadInstalledFile(file, kMaxFileBytes, &check);
  if (!text) {
    if (check != kValidFileMissing) Problem(problems, file.string() + ": refused as the installation's (" + std::to_string(check) + ")");
    return {};
  }
  std::vector<std::string> found;
  DeploymentSettings settings = ParseDeploymentSettings(*text, &found);
  for (std::string& line : found) Problem(problems, file.string() + ": " + line);
  return settings;
}

DeploymentSettings LoadManagerSettings(const std::filesystem::path& working_file, const std::filesystem::path& install_dir,
                                       std::vector<std::string>* problems) {
  DeploymentSettings settings = LoadDeploymentSettings(working_file, problems);
  const std::filesystem::path installed_file = install_dir / kDeploymentSettingsFileName;
  std::error_code error;
  const bool same = std::filesystem::equivalent(working_file, installed_file, error);
  if (!same && (!settings.update_server.empty() || !settings.update_signer_certificate.empty())) {
    Problem(problems, working_file.string() + ": update_server and update_signer_certificate are the installation's");
  }
  const DeploymentSettings installed = LoadInstalledDeploymentSettings(installed_file, problems);
  settings.update_server = installed.update_server;
  settings.update_signer_certificate = installed.update_signer_certificate;
  return settings;
}
