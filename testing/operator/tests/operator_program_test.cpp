/*
 * Runs the operator_imitation executable as a child process and judges it from outside, by its
 * log, its HTTPS answers and its exit status. One test writes a configuration, waits for "ready"
 * in the log, takes the service URLs and CA path from the lines printed before it, queries the
 * services and ends the program with SIGTERM. The other feeds it broken configurations and expects
 * a non-zero exit with a message.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "https_client.h"
#include "testing/operator/config_crypto.h"
#include "testing/process.h"

namespace {

using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::TempDir;

// A file that can't be opened gives an empty string, so a caller can poll a log that does not
// exist yet.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "name=value" lines the program printed before "ready".
std::map<std::string, std::string> Announced(const std::string& output) {
  std::map<std::string, std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may hold more of them; lines without one, such as
    // "ready", are skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return lines;
}

// The tag is 22 characters long, so the number starts at `at + 22`, and stoull stops at the line
// end. A playlist without the tag counts as 0.
uint64_t MediaSequence(const std::string& playlist) {
  auto at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
  return at == std::string::npos ? 0 : std::stoull(playlist.substr(at + 22));
}

TEST(OperatorProgram, ServesWhatItsConfigurationNamesUntilSigterm) {
  TempDir dir("operator-program");
  json config = {
      {"tls", {{"make_ca", "ca"}}},
      {"config_service", {{"vesk_config", {{"version", 3}}}, {"service_configs", {{"fennlive", "{}"}}}}},
      {"tracker", json::object()},
      {"log_service", json::object()},
      {"media_origin",
       {{"root", "media"}, {"live", json::array({{{"mount", "/live/demo"}, {"seconds", 2}, {"advance_ms", 300}}})}}},
  };
  std::filesystem::create_directories(dir.path() / "media");
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the program starts; the same holds for the configuration below.
  std::ofstream(dir.path() / "media" / "a.ts") << "0123456789";
  std::ofstream(dir.path() / "operator.json") << config.dump(2);

  auto program = ChildProcess::Start({(testsupport::ExecutableDir() / "operator_imitation").string(),
                                      (dir.path() / "operator.json").string()},
                                     {}, dir.path() / "operator.log");
  ASSERT_TRUE(program);
  // Also ends when the program exits, so a failed start is reported at once with its log and not
  // after 120 seconds.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return ReadFile(dir.path() / "operator.log").find("ready\n") != std::string::npos || !program->running(); },
      std::chrono::seconds(120)));
  auto output = ReadFile(dir.path() / "operator.log");
  auto lines = Announced(output);
  // The CA path and four service URLs. Checked before the lookups below, because operator[] would
  // quietly add an empty entry for a missing name.
  ASSERT_EQ(lines.size(), 5u) << output;
  const std::filesystem::path ca = lines["ca"];
  EXPECT_EQ(ca, dir.path() / "ca" / "ca.pem");
  for (const char* name : {"config_service", "tracker", "log_service", "media_origin"}) {
    // rfind from position 0 can match only at the start, which makes this a prefix test; the port
    // after it is left open.
    EXPECT_EQ(lines[name].rfind("https://127.0.0.1:", 0), 0u) << name;
  }

  auto key = imitation_tests::Get(lines["config_service"] + "/api/v1/keys/public", ca);
  ASSERT_EQ(key.status, 200) << key.error;
  EXPECT_NE(json::parse(key.body)["public_key"].get<std::string>().find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(imitation_tests::Get(lines["config_service"] + "/api/v1/configs/service/fennlive", ca).status, 200);
  EXPECT_EQ(imitation_tests::Get(lines["tracker"] + "/api/v1/services/fennlive/channels/abc/peers", ca).body,
            R"({"peers":[]})");
  auto log = imitation_tests::MakeRequest("POST", lines["log_service"] + "/api/v1/log",
                                          {"Content-Type: application/json"}, R"({"type":"system"})");
  EXPECT_EQ(imitation_tests::Fetch(log, ca).status, 204);
  EXPECT_EQ(imitation_tests::Get(lines["media_origin"] + "/a.ts", ca).body, "0123456789");

  // The live window moves on in real time.
  auto first = MediaSequence(imitation_tests::Get(lines["media_origin"] + "/live/demo/index.m3u8", ca).body);
  // The window is configured to advance every 300 ms, so polling each 100 ms sees a higher number
  // long before the 20 seconds are up.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return MediaSequence(imitation_tests::Get(lines["media_origin"] + "/live/demo/index.m3u8", ca).body) > first;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)));

  program->Kill(SIGTERM);
  // Status 0 needs an orderly exit: the default action of SIGTERM would end the process by signal.
  EXPECT_EQ(program->Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(ReadFile(dir.path() / "operator.log").find("stopped"), std::string::npos);
}

TEST(OperatorProgram, RefusesABadConfiguration) {
  TempDir dir("operator-bad");
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text breaks one thing, so a refusal points to that check; 70000, for example, is a number
  // but lies above the highest port, 65535.
  const std::vector<Case> cases = {
      {"no JSON", "{"},
      {"no TLS", R"({"tracker":{}})"},
      {"public address", R"({"address":"0.0.0.0","tls":{"make_ca":"ca"},"tracker":{}})"},
      {"wrong type", R"({"tls":{"make_ca":"ca"},"tracker":{"port":"x"}})"},
      {"port range", R"({"tls":{"make_ca":"ca"},"tracker":{"port":70000}})"},
      {"missing certificate", R"({"tls":{"certificate":"none.pem","key":"none.key"},"tracker":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir.path() / "bad.json", std::ios::trunc) << c.text;
    auto program = ChildProcess::Start({(testsupport::ExecutableDir() / "operator_imitation").string(),
                                        (dir.path() / "bad.json").string()},
                                       {}, dir.path() / "bad.log");
    ASSERT_TRUE(program);
    auto status = program->Wait(std::chrono::seconds(60));
    // Tests that the wait produced a status at all; the exit code itself is compared on the next
    // line.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The program's own message tells a deliberate refusal from a crash, which could also give a
    // non-zero status.
    EXPECT_NE(ReadFile(dir.path() / "bad.log").find("operator_imitation: "), std::string::npos);
  }
}

}  // namespace
