// Deployment settings of the QVL engine: what differs from one deployment to the next.
// The hosts of the services the engine talks to, per environment, the default ports of
// the channel servers and the two shared secrets. Read once from one JSON file when the
// engine starts; every member is optional. Without a file every host is empty, so that
// no request leaves the machine until one is configured.
//
// File format (a JSON object; unknown members are ignored):
//   {
//     "environments": {
//       "production": {
//         "redirect_server": "host[:port]",  redirect (channel) server viewers contact first
//         "api_server":      "host[:port]",  program API and web API (profiles, service parameters)
//         "log_server":      "host[:port]",  HTTP log lines; absent: the api_server
//         "lumbra_server":   "host[:port]",  store API
//         "parameter_host":  "host[:port]"   system-parameter files
//       },
//       "cbt": { ... }, "sandbox": { ... },
//       "dev": { ... }                       its parameter_host absent: the sandbox one
//     },
//     "snapshot_server": "host[:port]",      one host for every environment
//     "redirect_port": 3300,                 default port of the redirect server
//     "media_port": 3300,                    default port of media (relay) servers
//     "relay_salt":  "<32 upper-case hexadecimal digits>",   relay tokens
//     "auth_secret": "<32 upper-case hexadecimal digits>",   authentication tokens
//     "local_address": "127.0.0.2",          IPv4 literal the node listens on and connects
//                                            from; absent: any address, the system's choice
//     "peer_listen_address": "127.0.0.1",    IPv4 literal the peer listener binds ("0.0.0.0":
//                                            every interface); absent: the local_address, else
//                                            every interface, as a viewer's agent needs
//     "cpu_figure": "process"                the CPU load this node reports: "machine" (absent:
//                                            the default) or "process", this process's share of
//                                            one processor, where several nodes share a machine
//   }
// A host is a DNS name or IPv4 literal with an optional port 1-65535. A member of the
// wrong type or form is refused with a problem line and keeps its default. The secrets
// are never written to a problem line or a log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/system_usage.h"

namespace qvl {

// The environments that opMode bits 28, 29 and 30 choose, in the order of that choice.
enum class Environment : int { kProduction = 0, kCbt = 1, kSandbox = 2, kDev = 3 };
inline constexpr size_t kEnvironmentCount = 4;

// "production", "cbt", "sandbox", "dev".
const char* EnvironmentName(Environment environment);

inline constexpr uint16_t kDefaultServerPort = 3300;
// Shared with the relay servers and the servers that check authentication tokens; a
// deployment replaces them through its settings file.
inline constexpr std::string_view kDefaultRelaySalt = "5D1C8A3F0B7E4296A1C3E8F07B2D4A69";
inline constexpr std::string_view kDefaultAuthSecret = "B04E7A92C6D135F8E2A7190C4B6D3F85";

inline constexpr size_t kMaxDeploymentFileBytes = 64 * 1024;
inline constexpr std::string_view kDeploymentFileName = "qvl_deployment.json";

struct EnvironmentHosts {
  std::string redirect_server;
  std::string api_server;
  std::string log_server;
  std::string lumbra_server;
  std::string parameter_host;
};

struct DeploymentSettings {
  std::array<EnvironmentHosts, kEnvironmentCount> environments;
  std::string snapshot_server;
  uint16_t redirect_port = kDefaultServerPort;
  uint16_t media_port = kDefaultServerPort;
  std::string relay_salt{kDefaultRelaySalt};
  std::string auth_secret{kDefaultAuthSecret};
  uint32_t local_address = 0;  // IPv4, host byte order; 0: unset
  std::optional<uint32_t> peer_listen_address;  // IPv4, host byte order; 0: every interface
  CpuFigure cpu_figure = CpuFigure::kMachine;

  const EnvironmentHosts& Hosts(Environment environment) const {
    return environments[static_cast<size_t>(environment)];
  }
};

// The settings a text gives over the defaults. Each refused member adds one line to
// `problems` (when given); a text that is not a JSON object gives the defaults.
DeploymentSettings ParseDeploymentSettings(std::string_view text, std::vector<std::string>* problems);

// The same for a file. A missing file gives the defaults without a problem; one that is
// not a regular file or holds more than kMaxDeploymentFileBytes gives them with one.
DeploymentSettings LoadDeploymentSettings(const std::string& path, std::vector<std::string>* problems);

// The file the engine reads at start: the path in the environment variable
// QVL_DEPLOYMENT_FILE when set, else kDeploymentFileName in the working folder.
std::string DefaultDeploymentPath();

// "host[:port]" with a DNS name or IPv4 literal and a port 1-65535.
bool IsHostText(std::string_view text);

}  // namespace qvl
