// The deployment settings file as the engine reads it at start.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "settings/deployment_settings.h"

// Parses arbitrary bytes as settings text and traps if the resulting settings break a rule that
// must hold for every input, even an empty one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  qvl::DeploymentSettings settings = qvl::ParseDeploymentSettings(text, &problems);
  // Both lengths are checked whatever landed in problems, so rejected input must still leave 32
  // characters in each.
  if (settings.relay_salt.size() != 32 || settings.auth_secret.size() != 32) __builtin_trap();
  for (const qvl::EnvironmentHosts& hosts : settings.environments) {
    for (const std::string* host : {&hosts.redirect_server, &hosts.api_server, &hosts.log_server,
                                    &hosts.lumbra_server, &hosts.parameter_host}) {
      // An empty host is accepted; only non-empty text must pass IsHostText.
      if (!host->empty() && !qvl::IsHostText(*host)) __builtin_trap();
    }
  }
  return 0;
}
