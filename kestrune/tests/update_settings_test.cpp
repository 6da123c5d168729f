// The update host and the pinned certificate in the deployment settings.
#include <gtest/gtest.h>

#include "param/deployment_settings.h"
#include "update/am_update.h"

namespace {

TEST(UpdateSettingsTest, TheUpdateServerAndItsPinnedCertificateComeFromTheDeployment) {
  std::vector<std::string> problems;
  const DeploymentSettings deployment = ParseDeploymentSettings(
      R"({"update_server": "http://127.0.0.1:8080/", "update_signer_certificate": "/etc/orvelvantor/update.pem"})",
      &problems);
  EXPECT_TRUE(problems.empty());
  const UpdateSettings settings = UpdateSettingsFrom(deployment);
  EXPECT_EQ(settings.server, "http://127.0.0.1:8080");
  EXPECT_EQ(settings.signer_certificate, "/etc/orvelvantor/update.pem");

  const char* refused[] = {
      R"({"update_server": "ftp://update.example.net"})",
      R"({"update_server": "http://update.example.net/vantor"})",
      R"({"update_signer_certificate": "update.pem"})",
      R"({"update_signer_certificate": 7})",
  };
  for (const char* text : refused) {
    problems.clear();
    const UpdateSettings none = UpdateSettingsFrom(ParseDeploymentSettings(text, &problems));
    EXPECT_EQ(problems.size(), 1u) << text;
    EXPECT_TRUE(none.server.empty() && none.signer_certificate.empty()) << text;
  }
  EXPECT_TRUE(UpdateSettingsFrom(ParseDeploymentSettings("{}", nullptr)).server.empty());
}

}  // namespace
