/*
 * Checks how deployment settings go from JSON text to a validated structure, and from a file to
 * the settings the process shares. Values that fail validation leave their defaults in place and
 * add a line to the caller's problem list. The file tests write deployment.json into a temporary
 * folder, which is also the base for a relative CA path. The shared settings are replaced as a
 * whole, so a handle taken earlier keeps its old values.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace vesk {
namespace {

TEST(DeploymentSettingsTest, BaseUrlsAreHttpsHostsWithoutTrailingSlash) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case kCases[] = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://config.example.net/", "https://config.example.net"},
      {"HTTPS://Host//", "https://Host"},
      {"https://host/prefix", "https://host/prefix"},
      {"http://host", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://host?x=1", ""},
      {"https://host#frag", ""},
      {"https://user@host", ""},
      {"https://ho st", ""},
      {"ftp://host", ""},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(NormalizeBaseUrl(c.url), c.expected) << c.url;
}

TEST(DeploymentSettingsTest, ParseTakesWhatIsValidAndReportsTheRest) {
  std::vector<std::string> problems;
  DeploymentSettings s = ParseDeploymentSettings(R"({
      "services": {"config_server": "https://127.0.0.1:1001/", "tracker": "https://127.0.0.1:1002",
                   "log_server": "http://127.0.0.1:1003", "yarro": 5, "fennlive": "https://127.0.0.1:1005"},
      "ca_bundle": "/etc/test-ca.pem",
      "keys": {"segment_encryption_key": "s3cret-value", "cache_naming_encryption_key": 12},
      "unknown": true})",
                                                 &problems);
  EXPECT_EQ(s.config_server_address, "https://127.0.0.1:1001");
  EXPECT_EQ(s.tracker_address, "https://127.0.0.1:1002");
  EXPECT_EQ(s.log_server_address, "");
  EXPECT_EQ(s.yarro_address, "");
  EXPECT_EQ(s.fennlive_address, "https://127.0.0.1:1005");
  EXPECT_EQ(s.ca_bundle, "/etc/test-ca.pem");
  EXPECT_EQ(s.segment_encryption_key, "s3cret-value");
  // A value of the wrong type leaves the key's default, whereas a refused service address becomes
  // empty.
  EXPECT_EQ(s.cache_naming_encryption_key, "limpa");
  // One each for the http log_server, the numeric yarro and the numeric
  // cache_naming_encryption_key. The member "unknown" is passed over without a report.
  ASSERT_EQ(problems.size(), 3u);
  // The problem lines must not reveal a key's value.
  for (const auto& line : problems) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(DeploymentSettingsTest, DefaultsWithoutOrWithABrokenFile) {
  testsupport::TempDir dir("settings");
  std::vector<std::string> problems;
  DeploymentSettings missing = LoadDeploymentSettings(dir.path() / "deployment.json", &problems);
  // A missing file is a normal state and is not reported, unlike the broken one below.
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(missing.tracker_address, "");
  EXPECT_EQ(missing.ca_bundle, "");
  EXPECT_EQ(missing.segment_encryption_key, "qorlen");
  EXPECT_EQ(missing.cache_naming_encryption_key, "limpa");

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(dir.path() / "deployment.json") << "{ not json";
  DeploymentSettings broken = LoadDeploymentSettings(dir.path() / "deployment.json", &problems);
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_EQ(broken.segment_encryption_key, "qorlen");
}

TEST(DeploymentSettingsTest, RelativeCaBundleIsTakenFromTheFilesFolder) {
  testsupport::TempDir dir("settings");
  std::ofstream(dir.path() / "deployment.json") << R"({"ca_bundle": "certs/ca.pem"})";
  // A caller that does not want the problems passes null.
  DeploymentSettings s = LoadDeploymentSettings(dir.path() / "deployment.json", nullptr);
  EXPECT_EQ(s.ca_bundle, (dir.path() / "certs" / "ca.pem").string());
}

TEST(DeploymentSettingsTest, TheProcessSettingsAreReplacedWhole) {
  testsupport::TempDir dir("settings");
  std::ofstream(dir.path() / "deployment.json")
      << R"({"services": {"tracker": "https://127.0.0.1:9"}, "ca_bundle": "ca.pem"})";
  LoadProcessDeploymentSettings(dir.path());
  auto held = GetDeploymentSettings();
  EXPECT_EQ(held->tracker_address, "https://127.0.0.1:9");
  EXPECT_EQ(held->ca_bundle, (dir.path() / "ca.pem").string());
  // Replaces the settings while `held` still refers to the old ones, and leaves no tracker address
  // behind for later tests in this process.
  SetDeploymentSettings({});
  EXPECT_EQ(GetDeploymentSettings()->tracker_address, "");
  EXPECT_EQ(held->tracker_address, "https://127.0.0.1:9");  // a reader's copy stays whole
}

TEST(DeploymentSettingsTest, PeerListenAddressIsAnIpv4AddressOrEveryInterface) {
  struct Case {
    const char* text;
    uint32_t address;
    size_t problems;
  };
  const Case kCases[] = {
      {R"({})", 0, 0},
      {R"({"peer_listen_address": "127.0.0.1"})", 0x7F000001, 0},
      {R"({"peer_listen_address": "0.0.0.0"})", 0, 0},
      {R"({"peer_listen_address": "localhost"})", 0, 1},
      {R"({"peer_listen_address": "::1"})", 0, 1},
      {R"({"peer_listen_address": 2130706433})", 0, 1},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> problems;
    EXPECT_EQ(ParseDeploymentSettings(c.text, &problems).peer_listen_address, c.address) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
  }
}

}  // namespace
}  // namespace vesk
