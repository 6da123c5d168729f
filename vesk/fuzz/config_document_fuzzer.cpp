// Library configuration documents (the decrypted text the config service sends),
// applied to a holder with its defaults, as the config service client applies them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "server/config_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  static const vesk::HostIdentity identity{"client", "device", 0x1000, "1.0.0.0", "/tmp"};
  vesk::ConfigManager config;
  config.SetDefault(vesk::DeploymentSettings{}, identity);
  config.ApplyVeskConfig(document);
  return 0;
}
