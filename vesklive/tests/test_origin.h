// The media origin imitation over HTTPS under a throw-away CA made once per test
// process, and the deployment settings that make the agent's direct GETs trust it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "server/settings.h"
#include "testing/operator/media_origin.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace vesklive_test {

inline const testsupport::TestCa& SharedCa() {
  // Removed at exit with its contents.
  static testsupport::TempDir dir("vesklive-ca");
  static std::optional<testsupport::TestCa> ca = testsupport::TestCa::Create(dir.path());
  if (!ca) ADD_FAILURE() << "openssl could not make the test CA";
  return *ca;
}

// Starts `origin` and points the process's trust at the test CA; "" on failure.
inline std::string StartOrigin(testsupport::imitation::MediaOrigin& origin) {
  const auto& ca = SharedCa();
  if (!origin.Start({ca.server().certificate, ca.server().key})) return {};
  vesk::DeploymentSettings settings;
  settings.ca_bundle = ca.ca_certificate().string();
  vesk::SetDeploymentSettings(settings);
  return "127.0.0.1:" + std::to_string(origin.port());
}

}  // namespace vesklive_test
