// The manager's deployment settings: what differs from one deployment to the next. They
// are read once, at start, from "deployment.json" in the working folder, except the
// update's two members, which only the installation's "deployment.json" (beside the
// program, owned and guarded like the programs) gives. Every member is optional, and
// without a file nothing is downloaded from anywhere and no page origin may use the
// web API.
//
//   {
//     "param_servers": {                   where the parameter file is downloaded from,
//       "production": "http://param.example.net",   by deploy mode; an unknown or empty
//       "cbt":        "http://beta.example.net",    mode takes "production"
//       "sandbox":    "http://sandbox.example.net",
//       "dev":        "http://sandbox.example.net:8080"
//     },
//     "param_scramble_table": "<32 hex digits>",    the 16-byte table the parameter
//                                                   file is scrambled with (shared with
//                                                   its producer); absent: the built-in one
//     "allowed_origins": ["https://www.example.net"],   page origins the web API answers
//     "stylesheet_server": "http://www.example.net",    host of the status pages' style sheet;
//                                                       absent: the pages link none
//     "update_server": "https://update.example.net",    where the release description and the
//                                                       updater come from; absent: no update
//     "update_signer_certificate": "/etc/orvelvantor/update.pem"   the pinned PEM certificate(s)
//                                                       they must be signed with (and the crash
//                                                       library); absent, unreadable, or in reach
//                                                       of other users: nothing is trusted
//   }
// A server is "http://" or "https://" and a host (with an optional ":port"), nothing
// after it; https is verified against the system's trust store. A member
// of the wrong form is left out with a line in `problems`; a list keeps at most its first
// 32 entries (the bounds of wex/settings_reader.h, which the streamer reads this file with).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>



inline constexpr std::string_view kDeploymentSettingsFileName = "deployment.json";

using ScrambleTable = std::array<uint8_t, 16>;
extern const ScrambleTable kBuiltInScrambleTable;

struct DeploymentSettings {
  std::map<std::string, std::string> param_servers;  // deploy mode -> "http(s)://host[:port]"
  ScrambleTable scramble_table = kBuiltInScrambleTable;
  std::vector<std::string> allowed_origins;
  std::string stylesheet_server;
  std::string update_server;
  std::string update_signer_certificate;  // an absolute path
};

DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems);
// A missing file gives the defaults without a problem; one that is not a regular file of
// at most 64 KiB gives them with one.
DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems);
// The installation's file (beside the program): read only when it is an installed file
// to trust (OpenInstalledFile); else the defaults, with a problem unless it is missing.
DeploymentSettings LoadInstalledDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems);
// What the manager runs with: the working folder's `working_file`, but the update's trust
// anchor (update_server, update_signer_certificate) only from the installation's file
// in `install_dir`, which whoever may write the working folder cannot change.
DeploymentSettings LoadManagerSettings(const std::filesystem::path& working_file, const std::filesystem::path& install_dir,
                                       std::vector<std::string>* problems);

// "http(s)://host[:port]" without a trailing slash, or "" when `url` is not such a server.
std::string NormalizeServer(std::string_view url);


