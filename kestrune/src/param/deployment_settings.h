// The manager's deployment settings: what differs from one deployment to the next. They
// are read once, at start, from "deployment.json" in the working folder. Every member
// is optional, and without a file nothing is downloaded from anywhere and no page
// origin may use the web API.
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
//                                                       they must be signed with; absent or
//                                                       unreadable: nothing downloaded is trusted
//   }
// A server is "http://" or "https://" and a host (with an optional ":port"), nothing
// after it; https is verified against the system's trust store. A member
// of the wrong form is left out with a line in `problems`.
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

// "http(s)://host[:port]" without a trailing slash, or "" when `url` is not such a server.
std::string NormalizeServer(std::string_view url);


