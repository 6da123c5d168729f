/*
 * Turns JSON settings text into a DeploymentSettings, leaving a member at its default when it is
 * absent or refused. Text and files alike end in ReadDeploymentSettings, which passes server
 * members through NormalizeServer before storing them. LoadManagerSettings combines two files: it
 * reads the working one first, then overwrites the update members with those of the installed one,
 * whatever that gave. Problems are gathered along the way and never stop the reading.
 */
#include "param/deployment_settings.h"

#include "host/installed_file.h"
#include "wex/settings_reader.h"

namespace {

// Callers may pass a null list when they do not want the messages.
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
    // Also guarantees that url[i] below is in range; a bare scheme without a host is passed over.
    if (url.size() <= candidate.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < candidate.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == candidate[i];
    }
    // At most one candidate can match, since the fifth character is ':' in one and 's' in the
    // other.
    if (same) scheme = candidate;
  }
  if (scheme.empty()) return {};
  std::string_view rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Catches input that was only slashes after the scheme, and a port without a host.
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
    // Digits only and at most five of them, so stol can neither throw nor overflow; the range is
    // checked after it.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    const long value = std::stol(std::string(port));
    if (value < 1 || value > 65535) return {};
  }
  return scheme + std::string(rest);
}

namespace {

// A server member: "http(s)://host[:port]", else refused.
void ReadServer(const wex::SettingsReader& reader, const char* key, std::string& out) {
  // An absent member and a refused one both leave out untouched, but only the refused one is
  // reported.
  const std::optional<std::string> text = reader.Text(key);
  if (!text) return;
  std::string server = NormalizeServer(*text);
  if (server.empty()) reader.Refuse(key, "not an http(s) server");
  else out = std::move(server);
}

DeploymentSettings ReadDeploymentSettings(const wex::SettingsReader& reader) {
  DeploymentSettings settings;
  const wex::SettingsReader servers = reader.Object("param_servers");
  // Only these four modes are looked up. One without a usable server gets no map entry, which
  // GetParamHost later reports as an empty host.
  for (const char* mode : {"production", "cbt", "sandbox", "dev"}) {
    std::string server;
    ReadServer(servers, mode, server);
    if (!server.empty()) settings.param_servers[mode] = std::move(server);
  }
  if (const std::optional<std::string> hex = reader.Text("param_scramble_table")) {
    // The length is settled before the loop, which keeps the index 2 * i + 1 at 31 or less. Each
    // pair is high digit first: "1f" gives 1 * 16 + 15 = 31.
    bool good = hex->size() == 32;
    ScrambleTable table{};
    for (size_t i = 0; good && i < 16; ++i) {
      const int high = HexDigit((*hex)[2 * i]), low = HexDigit((*hex)[2 * i + 1]);
      good = high >= 0 && low >= 0;
      table[i] = static_cast<uint8_t>(high * 16 + low);
    }
    // Taken whole or not at all: after a bad digit the half-filled local table is dropped and the
    // built-in one stays.
    if (good) settings.scramble_table = table;
    else reader.Refuse("param_scramble_table", "not 32 hex digits");
  }
  settings.allowed_origins = reader.TextList("allowed_origins");
  ReadServer(reader, "stylesheet_server", settings.stylesheet_server);
  ReadServer(reader, "update_server", settings.update_server);
  if (const std::optional<std::string> path = reader.Text("update_signer_certificate")) {
    if (path->empty() || path->front() != '/') reader.Refuse("update_signer_certificate", "not an absolute path");
    else settings.update_signer_certificate = *path;
  }
  return settings;
}

}  // namespace

DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems) {
  return ReadDeploymentSettings(wex::SettingsReader(text, problems));
}

// The working folder's file is the one all the programs of the deployment read, and may be
// reached through a link as it is for them.
DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  return ReadDeploymentSettings(wex::SettingsReader::FromFile(file, problems));
}

DeploymentSettings LoadInstalledDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  ValidFileResult check = kValidFileMissing;
  const std::optional<std::string> text = ReadInstalledFile(file, wex::kMaxSettingsFileBytes, &check);
  if (!text) {
    // A missing file is a normal deployment and stays silent; other refusals are reported with
    // their check code.
    if (check != kValidFileMissing) Problem(problems, file.string() + ": refused as the installation's (" + std::to_string(check) + ")");
    return {};
  }
  // Collected apart first, so that each line can be given the file's path before it reaches the
  // caller's list.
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
  // Compares the files themselves, not the path text, so a link to the installed file counts as
  // the same. With the error_code overload a missing file gives false instead of throwing.
  const bool same = std::filesystem::equivalent(working_file, installed_file, error);
  if (!same && (!settings.update_server.empty() || !settings.update_signer_certificate.empty())) {
    Problem(problems, working_file.string() + ": update_server and update_signer_certificate are the installation's");
  }
  const DeploymentSettings installed = LoadInstalledDeploymentSettings(installed_file, problems);
  // Assigned even when the installed file gave nothing: an empty value must replace the working
  // folder's, or that folder could choose the update server and its signer.
  settings.update_server = installed.update_server;
  settings.update_signer_certificate = installed.update_signer_certificate;
  return settings;
}
