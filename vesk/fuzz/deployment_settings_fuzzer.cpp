// Deployment settings files as the engine reads them at start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  vesk::DeploymentSettings settings = vesk::ParseDeploymentSettings(text, &problems);
  // Whatever is accepted as a base URL is one again after normalising.
  for (const std::string* url : {&settings.config_server_address, &settings.tracker_address,
                                 &settings.log_server_address, &settings.yarro_address, &settings.fennlive_address}) {
    if (!url->empty() && vesk::NormalizeBaseUrl(*url) != *url) __builtin_trap();
  }
  return 0;
}
