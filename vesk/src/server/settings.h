// Deployment settings: what differs from one deployment to the next and is not sent by
// the config service. They are read once, at start, from "deployment.json" in the
// working folder (beside "user.json"); the configuration defaults take the service base
// URLs and the built-in keys from here, and the HTTP client its trust anchors.
//
// File format (a JSON object; every member is optional, unknown members are ignored):
//   {
//     "services": {
//       "config_server": "https://config.example.net",   config service
//       "tracker":       "https://tracker.example.net",  tracker
//       "log_server":    "https://log.example.net",      log service
//       "yarro":         "https://contents.example.net", contents service
//       "fennlive":      "https://live.example.net"      live media origin
//     },
//     "ca_bundle": "certs/ca.pem",          PEM file of trusted CAs; relative paths are
//                                           taken from the file's folder; absent or "":
//                                           the system's trust store
//     "peer_listen_address": "127.0.0.1",  IPv4 address the peer listener binds; absent:
//                                           every interface (what a viewer's agent needs)
//     "keys": {
//       "segment_encryption_key": "qorlen",      default of the segment key (both services)
//       "cache_naming_encryption_key": "limpa"   default of the contents cache naming key
//     }
//   }
// A base URL is "https://" followed by a host (and port), without query or fragment;
// trailing slashes are dropped. A member of the wrong type or a URL that is not such a
// base URL is refused with a log line and keeps its default. Without a file every base
// URL is empty, so no service request can leave the machine until one is configured.
// Key values are never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view kDeploymentSettingsFileName = "deployment.json";

struct DeploymentSettings {
  std::string config_server_address;
  std::string tracker_address;
  std::string log_server_address;
  std::string yarro_address;
  std::string fennlive_address;
  std::string ca_bundle;  // empty: the system's trust store
  uint32_t peer_listen_address = 0;  // IPv4, host byte order; 0: every interface
  std::string segment_encryption_key = "qorlen";
  std::string cache_naming_encryption_key = "limpa";
};

// The settings a text gives over the defaults; each refused member adds one line to
// `problems` (when given). A text that is not a JSON object gives the defaults.
DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems);
// The same for a file; a missing file gives the defaults without a problem, and one that
// is not a regular file or is larger than kMaxSettingsFileBytes the defaults with one.
// A relative "ca_bundle" is resolved against the file's folder.
DeploymentSettings LoadDeploymentSettings(const std::filesystem::path& file, std::vector<std::string>* problems);
// "https://host[:port]" with trailing slashes dropped; "" when `url` is not a base URL.
std::string NormalizeBaseUrl(std::string_view url);

// The process's settings: on first use loaded from kDeploymentSettingsFileName in the
// working folder, each problem logged at ERROR. Callable from any thread.
std::shared_ptr<const DeploymentSettings> GetDeploymentSettings();
// Loads kDeploymentSettingsFileName from `folder`, logs each problem at ERROR and makes
// the result the process's settings.
std::shared_ptr<const DeploymentSettings> LoadProcessDeploymentSettings(const std::filesystem::path& folder);
// Replaces the process's settings (tests).
void SetDeploymentSettings(DeploymentSettings settings);

}  // namespace vesk
