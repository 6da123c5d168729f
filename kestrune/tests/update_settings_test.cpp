// The update host and the pinned certificate in the deployment settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "param/deployment_settings.h"
#include "testing/process.h"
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

  // Each text has one fault: a scheme that is not http, a path after the host, a relative
  // certificate path, and a number where a string belongs.
  const char* refused[] = {
      R"({"update_server": "ftp://update.example.net"})",
      R"({"update_server": "http://update.example.net/vantor"})",
      R"({"update_signer_certificate": "update.pem"})",
      R"({"update_signer_certificate": 7})",
  };
  for (const char* text : refused) {
    // Emptied for each text, so that the count of 1 belongs to this text alone.
    problems.clear();
    const UpdateSettings none = UpdateSettingsFrom(ParseDeploymentSettings(text, &problems));
    EXPECT_EQ(problems.size(), 1u) << text;
    EXPECT_TRUE(none.server.empty() && none.signer_certificate.empty()) << text;
  }
  // An empty object is a valid deployment without an update server, and a caller that does not
  // want the problems may pass null.
  EXPECT_TRUE(UpdateSettingsFrom(ParseDeploymentSettings("{}", nullptr)).server.empty());
}

// The trust anchor is the installation's: the working folder's file cannot name it, and
// an installation file that others could change names nothing.
TEST(UpdateSettingsTest, TheTrustAnchorComesOnlyFromTheInstallationsOwnFile) {
  namespace fs = std::filesystem;
  testsupport::TempDir scratch("kestrune-trust");
  const fs::path work = scratch.path() / "work", install = scratch.path() / "install";
  fs::create_directories(work);
  fs::create_directories(install);
  // The mode is set to 0755 explicitly because create_directories follows the umask: under 002 the
  // folder would be writable by its group, and the result would depend on who runs the test.
  fs::permissions(install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(work / "deployment.json") << R"({"allowed_origins": ["http://127.0.0.2:1"],
      "update_server": "http://127.0.0.1:1", "update_signer_certificate": "/tmp/theirs.pem"})";
  std::vector<std::string> problems;
  DeploymentSettings settings = LoadManagerSettings(work / "deployment.json", install, &problems);
  // The same working file is still honoured for allowed_origins. Only its update settings are
  // dropped, so the file is filtered and not rejected as a whole.
  EXPECT_EQ(settings.allowed_origins, std::vector<std::string>{"http://127.0.0.2:1"});
  EXPECT_TRUE(settings.update_server.empty());
  EXPECT_TRUE(settings.update_signer_certificate.empty());
  // One problem in total, although the working file names two update settings and the install
  // folder has no deployment.json yet.
  EXPECT_EQ(problems.size(), 1u);

  std::ofstream(install / "deployment.json")
      << R"({"update_server": "http://127.0.0.1:2", "update_signer_certificate": "/opt/ours.pem"})";
  problems.clear();
  settings = LoadManagerSettings(work / "deployment.json", install, &problems);
  // Both files now name a server, on ports 1 and 2, and the installation's wins, while the origins
  // still come from the working file.
  EXPECT_EQ(settings.update_server, "http://127.0.0.1:2");
  EXPECT_EQ(settings.update_signer_certificate, "/opt/ours.pem");
  EXPECT_EQ(settings.allowed_origins, std::vector<std::string>{"http://127.0.0.2:1"});

  // One folder for both: the file is the installation's.
  problems.clear();
  settings = LoadManagerSettings(install / "deployment.json", install, &problems);
  EXPECT_EQ(settings.update_server, "http://127.0.0.1:2");
  EXPECT_TRUE(problems.empty());

  // Only the folder's mode changes here, to 0757; the file inside stays as it was. Write access to
  // the folder is enough to replace the file, so its settings no longer count.
  fs::permissions(install, fs::perms::others_write, fs::perm_options::add);
  problems.clear();
  settings = LoadManagerSettings(work / "deployment.json", install, &problems);
  EXPECT_TRUE(settings.update_server.empty());
  EXPECT_TRUE(settings.update_signer_certificate.empty());
  EXPECT_EQ(problems.size(), 2u);
  fs::permissions(install, fs::perms::others_write, fs::perm_options::remove);
}

}  // namespace
