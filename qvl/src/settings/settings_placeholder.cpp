#include "settings/settings_placeholder.h"

namespace qvl {

namespace {

// PLACEHOLDER defaults: send_status 0 and no log server, so that nothing is sent until the
// settings say where.
class DefaultHttpLogSettings : public HttpLogSettings {
 public:
  bool SendStatus() const override { return false; }
  std::string LogServer() const override { return {}; }
};

}  // namespace

// PLACEHOLDER: the settings' default relay salt.
std::string EngineRelaySalt() { return "5A3C9E71B04D82F6A1E7C35D9B60F428"; }

// PLACEHOLDER: the settings' default authentication secret.
std::string EngineAuthSecret() { return "C81F4A6E2D95B03A7E6C1F84D20B59A3"; }

const HttpLogSettings& EngineHttpLogSettings() {
  static const DefaultHttpLogSettings settings;
  return settings;
}

}  // namespace qvl
