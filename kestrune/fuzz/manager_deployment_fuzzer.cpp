// The manager's deployment settings reader over any file text, as the working folder's
// and the installation's deployment.json reach it: whatever it keeps is of the form the
// manager relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "param/deployment_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  const DeploymentSettings settings = ParseDeploymentSettings(text, &problems);
  // Every server kept is a normalised "http(s)://host[:port]".
  for (const auto& [mode, server] : settings.param_servers) {
    if (NormalizeServer(server) != server) __builtin_trap();
  }
  if (!settings.update_server.empty() && NormalizeServer(settings.update_server) != settings.update_server) {
    __builtin_trap();
  }
  // The pinned certificate is named by an absolute path only.
  if (!settings.update_signer_certificate.empty() && settings.update_signer_certificate.front() != '/') __builtin_trap();
  return 0;
}
