// The engine settings, their deployment defaults and the settings exports.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"
#include "settings/deployment_settings.h"
#include "settings/engine_settings.h"
#include "testing/process.h"

namespace qvl {
namespace {

using Server = CQVLSettings::Server;

// The gaps are deliberate test material: production names no log server, cbt no parameter host,
// and dev only a redirect server. The tests below use them to check which values are borrowed from
// elsewhere and which stay empty.
constexpr char kFullFile[] = R"({
  "environments": {
    "production": {"redirect_server": "redir.prod:3300", "api_server": "api.prod", "lumbra_server": "store.prod",
                   "parameter_host": "param.prod"},
    "cbt": {"redirect_server": "redir.cbt", "api_server": "api.cbt", "log_server": "log.cbt:8080"},
    "sandbox": {"redirect_server": "redir.sandbox", "parameter_host": "param.sandbox"},
    "dev": {"redirect_server": "redir.dev"}
  },
  "snapshot_server": "snap.example",
  "redirect_port": 4300, "media_port": 4301,
  "relay_salt": "00112233445566778899AABBCCDDEEFF",
  "auth_secret": "FFEEDDCCBBAA99887766554433221100",
  "local_address": "127.0.0.3",
  "cpu_figure": "process"
})";

// Checks the parsed values directly, before any settings record applies them. A host text keeps
// its own port, as in "redir.prod:3300", apart from the separate redirect_port of 4300.
TEST(DeploymentSettings, AFileGivesEveryMemberAndTheSharedDefaults) {
  std::vector<std::string> problems;
  DeploymentSettings d = ParseDeploymentSettings(kFullFile, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(d.Hosts(Environment::kProduction).redirect_server, "redir.prod:3300");
  EXPECT_EQ(d.Hosts(Environment::kProduction).lumbra_server, "store.prod");
  // One host serves the web API and the log lines unless a log server is named.
  EXPECT_EQ(d.Hosts(Environment::kProduction).log_server, "api.prod");
  // A named log server wins over the API host, which would have given "api.cbt" here.
  EXPECT_EQ(d.Hosts(Environment::kCbt).log_server, "log.cbt:8080");
  // The dev environment takes the sandbox's parameter files.
  EXPECT_EQ(d.Hosts(Environment::kDev).parameter_host, "param.sandbox");
  EXPECT_EQ(d.snapshot_server, "snap.example");
  EXPECT_EQ(d.redirect_port, 4300);
  EXPECT_EQ(d.media_port, 4301);
  EXPECT_EQ(d.relay_salt, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(d.auth_secret, "FFEEDDCCBBAA99887766554433221100");
  EXPECT_EQ(d.local_address, 0x7F000003u);
  EXPECT_EQ(d.cpu_figure, CpuFigure::kProcess);
  // The problem list is optional; callers that do not want the messages pass null.
  EXPECT_EQ(ParseDeploymentSettings(R"({"cpu_figure": "machine"})", nullptr).cpu_figure, CpuFigure::kMachine);
}

TEST(DeploymentSettings, WithoutMembersNothingHasAHostAndTheSecretsKeepTheirBuiltInValues) {
  DeploymentSettings d = ParseDeploymentSettings("{}", nullptr);
  for (const EnvironmentHosts& hosts : d.environments) {
    // Joining the five names checks them in one comparison, since the result is empty only when
    // each of them is.
    EXPECT_EQ(hosts.redirect_server + hosts.api_server + hosts.log_server + hosts.lumbra_server + hosts.parameter_host,
              "");
  }
  EXPECT_EQ(d.snapshot_server, "");
  EXPECT_EQ(d.redirect_port, 3300);
  EXPECT_EQ(d.media_port, 3300);
  EXPECT_EQ(d.relay_salt, kDefaultRelaySalt);
  EXPECT_EQ(d.auth_secret, kDefaultAuthSecret);
  EXPECT_EQ(d.local_address, 0u);
  EXPECT_EQ(d.cpu_figure, CpuFigure::kMachine);
}

// Each row breaks one thing and must yield exactly one problem, while every checked member stays
// at its default. A new row must therefore not carry a second, valid setting, or the shared checks
// below would fail on it.
TEST(DeploymentSettings, ARefusedMemberKeepsItsDefaultAndSaysWhichWithoutTheSecret) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case kCases[] = {
      {R"({"redirect_port": 70000})", "redirect_port"},
      {R"({"redirect_port": 1e10})", "redirect_port"},
      {R"({"media_port": "3300"})", "media_port"},
      {R"({"media_port": 33.5})", "media_port"},
      {R"({"snapshot_server": "snap example"})", "snapshot_server"},
      {R"({"snapshot_server": "snap/path"})", "snapshot_server"},
      {R"({"snapshot_server": "snap:0"})", "snapshot_server"},
      {R"({"snapshot_server": 7})", "snapshot_server"},
      {R"({"environments": {"cbt": {"api_server": "a\r\nHost: b"}}})", "environments.cbt.api_server"},
      {R"({"environments": {"dev": 1}})", "environments.dev"},
      {R"({"environments": []})", "environments"},
      {R"({"relay_salt": "00112233445566778899aabbccddeeff"})", "relay_salt"},
      {R"({"auth_secret": "FFEEDDCCBBAA9988776655443322110"})", "auth_secret"},
      {R"({"local_address": "localhost"})", "local_address"},
      {R"({"local_address": "127.0.0.2 "})", "local_address"},
      {R"({"local_address": "0.0.0.0"})", "local_address"},
      {R"({"local_address": "::1"})", "local_address"},
      {R"({"local_address": 2130706434})", "local_address"},
      {R"({"peer_listen_address": "localhost"})", "peer_listen_address"},
      {R"({"peer_listen_address": "::1"})", "peer_listen_address"},
      {R"({"cpu_figure": "Process"})", "cpu_figure"},
      {R"({"cpu_figure": 1})", "cpu_figure"},
      {"[1, 2]", "not a JSON object"},
      {"{\"redirect_port\": ", "not a JSON object"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> problems;
    DeploymentSettings d = ParseDeploymentSettings(c.text, &problems);
    // Must be an ASSERT: the next checks index the first problem, which does not exist in an empty
    // list.
    ASSERT_EQ(problems.size(), 1u) << c.text;
    // The message has to name the refused member; for a host inside an environment that is its
    // dotted path, such as environments.cbt.api_server.
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.text << " -> " << problems[0];
    // Only the lower-case relay_salt row contains these letters, so this check has its effect
    // there and passes trivially for the others.
    EXPECT_EQ(problems[0].find("aabbcc"), std::string::npos) << "a refused secret is not repeated";
    DeploymentSettings defaults;
    EXPECT_EQ(d.redirect_port, defaults.redirect_port) << c.text;
    EXPECT_EQ(d.media_port, defaults.media_port) << c.text;
    EXPECT_EQ(d.snapshot_server, "") << c.text;
    EXPECT_EQ(d.Hosts(Environment::kCbt).api_server, "") << c.text;
    EXPECT_EQ(d.relay_salt, kDefaultRelaySalt) << c.text;
    EXPECT_EQ(d.auth_secret, kDefaultAuthSecret) << c.text;
    EXPECT_EQ(d.local_address, 0u) << c.text;
    // This member is optional, so a refused value leaves it unset; local_address instead falls
    // back to 0.
    EXPECT_FALSE(d.peer_listen_address.has_value()) << c.text;
    EXPECT_EQ(d.cpu_figure, CpuFigure::kMachine) << c.text;
  }
}

// Covers four kinds of path: absent, good, too large and not a regular file. The problem list is
// shared between the loads, so the counts depend on their order and on the clear before the last
// one.
TEST(DeploymentSettings, TheFileIsReadOnlyWhenItIsASmallRegularFile) {
  testsupport::TempDir dir("qvldeploy");
  std::vector<std::string> problems;
  EXPECT_EQ(LoadDeploymentSettings((dir.path() / "absent.json").string(), &problems).redirect_port, 3300);
  EXPECT_TRUE(problems.empty()) << "no file is no problem";

  std::string good = (dir.path() / "good.json").string();
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the load reads it.
  std::ofstream(good) << kFullFile;
  EXPECT_EQ(LoadDeploymentSettings(good, &problems).redirect_port, 4300);
  EXPECT_TRUE(problems.empty());

  std::string large = (dir.path() / "large.json").string();
  // The padding alone is as long as the limit, so the text around it takes the file over. The port
  // in front is valid, and getting 3300 instead of 4300 shows that an oversized file is dropped
  // whole rather than read up to the limit.
  std::ofstream(large) << R"({"redirect_port": 4300, "pad": ")" << std::string(kMaxDeploymentFileBytes, 'x') << "\"}";
  EXPECT_EQ(LoadDeploymentSettings(large, &problems).redirect_port, 3300);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("larger than"), std::string::npos);

  // A FIFO without a writer would block a plain open.
  std::string fifo = (dir.path() / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The list still holds the message about the large file; without the clear the count below would
  // not be 1.
  problems.clear();
  LoadDeploymentSettings(fifo, &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("not a regular file"), std::string::npos);
}

TEST(EngineSettings, DefaultsOfANewRecord) {
  CQVLSettings s;
  EXPECT_EQ(s.GetRedirServerDefaultPort(), 3300);
  EXPECT_EQ(s.GetMediaServerDefaultPort(), 3300);
  EXPECT_EQ(s.GetMaxRelay(), 5);
  // 1.5 has an exact binary representation, so comparing floats for equality is sound here.
  EXPECT_EQ(s.GetBwFactor(), 1.5f);
  // Read with the masks of the flag table in the next test, this default turns on eight of its
  // thirteen flags. Off are kP2PModeMediaCrc, kP2PModeRefuseBelowFirst, kP2PModeSelectFromServer,
  // kP2PModeServerCandidateReplacement and kP2PModeIspBonus.
  EXPECT_EQ(s.GetP2PMode(), 0x03B1011Fu);
  EXPECT_EQ(s.GetSendLog(), 0);
  EXPECT_EQ(s.GetSendStatus(), 0);
  EXPECT_EQ(s.GetUpPayloadSize(), 524288);
  EXPECT_EQ(s.GetOpMode(), 0u);
  EXPECT_EQ(s.GetRelaySalt(), kDefaultRelaySalt);
  EXPECT_EQ(s.GetAuthSecret(), kDefaultAuthSecret);
  // Without deployment settings no server has a name: nothing is sent anywhere.
  for (Server server : {Server::kRedirect, Server::kSnapshot, Server::kLog, Server::kApi, Server::kLumbra}) {
    EXPECT_EQ(s.GetName(server), u"");
  }
  EXPECT_EQ(s.GetParamFileHost(), "");
}

// Each P2P-mode flag is its bit of the service parameter's word, and only that bit.
TEST(EngineSettings, EachP2PModeFlagTestsItsOwnBit) {
  struct Case {
    P2PModeFlag flag;
    uint32_t mask;
  };
  const Case cases[] = {
      {kP2PModeRedirectList, 0x00000004},     {kP2PModeHalfCooling, 0x00000008},
      {kP2PModePushPeerModulus, 0x00000010},  {kP2PModeMediaCrc, 0x00000040},
      {kP2PModeRefuseBelowFirst, 0x00000080}, {kP2PModeXmlSysParams, 0x00000100},
      {kP2PModeSelectFromServer, 0x00000200}, {kP2PModeServerCandidateReplacement, 0x00008000},
      {kP2PModeCasterBropt, 0x00010000},      {kP2PModeSubStreamCap, 0x00100000},
      {kP2PModeIspLookup, 0x00200000},        {kP2PModeIspBonus, 0x00400000},
      {kP2PModeNoCandidates, 0x02000000},
  };
  CQVLSettings s;
  for (const Case& c : cases) {
    // The brace form rejects narrowing, so this would not compile if the flag's type could hold
    // values outside uint32_t.
    EXPECT_EQ(uint32_t{c.flag}, c.mask);
    s.SetP2PMode(c.mask);
    // With a single bit set, the whole table is asked: only the row's own flag may answer yes, so
    // two flags sharing a bit would fail.
    for (const Case& other : cases) EXPECT_EQ(s.HasP2PMode(other.flag), other.mask == c.mask) << std::hex << c.mask;
    // The opposite case: with every other bit set, the flag must still read as off, which shows
    // that no neighbouring bit leaks into its test.
    s.SetP2PMode(~c.mask);
    EXPECT_FALSE(s.HasP2PMode(c.flag)) << std::hex << c.mask;
  }
}

TEST(EngineSettings, AnEmptyNameTakesTheHostOfTheEnvironmentThatOpModeChooses) {
  struct Case {
    uint32_t op_mode;
    const char16_t* redirect;
    const char16_t* api;
    const char* parameter_host;
  };
  // Bit 30 alone chooses dev, but it gives way to bit 29 (sandbox) and to bit 28 (cbt). With none
  // of these bits set, as in the first row, production applies. An environment without an API
  // server does not borrow production's; only dev's parameter host comes from the sandbox.
  const Case kCases[] = {
      {0x00000001, u"redir.prod:3300", u"api.prod", "param.prod"},
      {0x60000000, u"redir.sandbox", u"", "param.sandbox"},  // bits 29 and 30: sandbox comes first
      {0x50000000, u"redir.cbt", u"api.cbt", ""},            // bits 28 and 30: cbt
      {0x40000000, u"redir.dev", u"", "param.sandbox"},
  };
  DeploymentSettings d = ParseDeploymentSettings(kFullFile, nullptr);
  for (const Case& c : kCases) {
    // A new record for each row is needed because a name, once read, stays filled and would carry
    // the first environment into the next rows.
    CQVLSettings s;
    s.SetDeployment(d);
    s.SetOpMode(c.op_mode);
    EXPECT_EQ(s.GetRedirServerName(), c.redirect) << std::hex << c.op_mode;
    EXPECT_EQ(s.GetAPIServerName(false), c.api) << std::hex << c.op_mode;
    EXPECT_EQ(s.GetParamFileHost(), c.parameter_host) << std::hex << c.op_mode;
    EXPECT_EQ(s.GetSnapShotServerName(), u"snap.example") << "one snapshot host for every environment";
  }
}

// The order of calls is the point here. Reading a name fills it from the environment chosen at
// that moment, and a later change of the mode affects only names that have not been read yet.
TEST(EngineSettings, AFilledNameStaysWhenOpModeChangesAndTheDeploymentGivesPortsAndSecrets) {
  CQVLSettings s;
  s.SetDeployment(ParseDeploymentSettings(kFullFile, nullptr));
  // The argument selects between two servers: true reads the store host (lumbra_server), false the
  // plain API host, as in the test above.
  EXPECT_EQ(s.GetAPIServerName(true), u"store.prod");
  EXPECT_EQ(s.GetLogServerName(), u"api.prod");
  s.SetOpMode(kOpModeCbt);
  EXPECT_EQ(s.GetAPIServerName(true), u"store.prod");
  // Looked up afresh under cbt this would be "log.cbt:8080", so the old value proves that the
  // first read was kept.
  EXPECT_EQ(s.GetLogServerName(), u"api.prod");
  EXPECT_EQ(s.GetRedirServerName(), u"redir.cbt") << "not read before: the environment of its first read";
  EXPECT_EQ(s.GetRedirServerDefaultPort(), 4300);
  EXPECT_EQ(s.GetMediaServerDefaultPort(), 4301);
  EXPECT_EQ(s.GetRelaySalt(), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(s.GetAuthSecret(), "FFEEDDCCBBAA99887766554433221100");
}

// A host that sets a default port before start-up keeps it; the other comes from the file.
TEST(EngineSettings, PortsTheHostSetBeforeStartUpOutliveTheDeployment) {
  CQVLSettings s;
  // Must come before SetDeployment: the record has to remember that the host chose this port, or
  // the file's 4300 would replace it.
  s.SetRedirServerDefaultPort(5555);
  s.SetDeployment(ParseDeploymentSettings(kFullFile, nullptr));
  EXPECT_EQ(s.GetRedirServerDefaultPort(), 5555);
  EXPECT_EQ(s.GetMediaServerDefaultPort(), 4301);
}

TEST(EngineSettings, TheDeploymentFileIsReadOnceAndItsProblemsAreLogged) {
  testsupport::TempDir dir("qvldeploy");
  std::string file = (dir.path() / "deployment.json").string();
  // One good member beside two bad ones: the port of 4300 must be applied although the media port
  // and the salt are refused.
  std::ofstream(file) << R"({"redirect_port": 4300, "media_port": 99999, "relay_salt": "secretvalue"})";
  wextest::LogCapture log;
  CQVLSettings s;
  // True means that this call read the file; the later call on the same record returns false and
  // changes nothing.
  EXPECT_TRUE(s.LoadDeploymentOnce(file));
  EXPECT_EQ(s.GetRedirServerDefaultPort(), 4300);
  EXPECT_EQ(s.GetMediaServerDefaultPort(), 3300);
  EXPECT_TRUE(log.Contains("error:deployment settings(media_port: not a port 1-65535)")) << log.Text();
  EXPECT_TRUE(log.Contains("relay_salt: not 32 upper-case hexadecimal digits"));
  // The log may say which rule the salt broke but must not repeat the refused value.
  EXPECT_FALSE(log.Contains("secretvalue"));
  // Rewrites the same path with another valid port, so a second read would be visible as 5300.
  std::ofstream(file) << R"({"redirect_port": 5300})";
  EXPECT_FALSE(s.LoadDeploymentOnce(file));
  EXPECT_EQ(s.GetRedirServerDefaultPort(), 4300);
}

TEST(EngineSettings, ANameKeepsItsFirst1023CharactersAndNoHalfOfAPair) {
  CQVLSettings s;
  s.SetName(Server::kLog, std::u16string(2000, u'x'));
  EXPECT_EQ(s.GetLogServerName(), std::u16string(1023, u'x'));
  // The emoji takes two UTF-16 units. A plain cut after 1023 units would keep the first half of
  // the pair alone, so the whole character is dropped and 1022 units remain.
  std::u16string paired = std::u16string(1022, u'x') + u"\U0001F600";  // the pair at units 1022 and 1023
  s.SetName(Server::kLog, paired);
  EXPECT_EQ(s.GetLogServerName(), std::u16string(1022, u'x'));
  // The two UTF-8 bytes C3 A9 become the single unit U+00E9, and reading the name back as UTF-8
  // must give the same bytes.
  s.SetNameUtf8(Server::kLog, "h\xC3\xA9te:80");
  EXPECT_EQ(s.GetLogServerName(), u"h\u00E9te:80");
  EXPECT_EQ(s.GetNameUtf8(Server::kLog), "h\xC3\xA9te:80");
}

TEST(EngineSettings, AReaderSeesAWholeNameWhileAnotherThreadReplacesIt) {
  CQVLSettings s;
  // Both names are uniform and of the full length, so a read that mixed an old and a new copy
  // would match neither of them.
  const std::u16string a(CQVLSettings::kMaxNameChars, u'a');
  const std::u16string b(CQVLSettings::kMaxNameChars, u'b');
  s.SetName(Server::kRedirect, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b and odd rounds a, so each write really changes the stored text, starting
    // from the a set above.
    for (int i = 0; i < 2000; ++i) s.SetName(Server::kRedirect, i % 2 == 0 ? b : a);
    done = true;
  });
  int reads = 0;
  // Reads go on as long as the writer runs, and reach at least 100 even if it finishes before the
  // reader gets going.
  while (!done || reads < 100) {
    std::u16string name = s.GetRedirServerName();
    ASSERT_TRUE(name == a || name == b);
    ++reads;
  }
  writer.join();
}

// These exports act on the one record shared by the process, unlike the tests above, which each
// build their own. Whatever is changed here stays changed until the end of the test puts it back.
TEST(EngineSettingsExports, GettersAndSettersWorkOnTheProcessRecord) {
  QVL_SetRedirServerName(u"127.0.0.1:3300");
  EXPECT_EQ(std::u16string(QVL_GetRedirServerName()), u"127.0.0.1:3300");
  QVL_SetRedirServerName(nullptr);
  EXPECT_EQ(std::u16string(QVL_GetRedirServerName()), u"127.0.0.1:3300") << "null changes nothing";

  // Each getter's text is its own: reading another name does not change it.
  QVL_SetLogServerName(u"log.example");
  // Both pointers are taken before either is compared: if the getters shared one buffer, the
  // redirect text would now read "log.example".
  const char16_t* redirect = QVL_GetRedirServerName();
  const char16_t* log = QVL_GetLogServerName();
  EXPECT_EQ(std::u16string(redirect), u"127.0.0.1:3300");
  EXPECT_EQ(std::u16string(log), u"log.example");

  // The argument is a temporary that is gone when the getter runs, so the setter has to copy the
  // text; it also applies the 1023-character limit.
  QVL_SetSnapShotServerName(std::u16string(2000, u's').c_str());
  EXPECT_EQ(std::u16string(QVL_GetSnapShotServerName()), std::u16string(1023, u's'));
  QVL_SetAPIServerName(u"api.example");
  EXPECT_EQ(std::u16string(QVL_GetAPIServerName()), u"api.example");

  // The range of 1-65535 is enforced when the deployment file is parsed, not in this setter.
  QVL_SetRedirServerDefaultPort(0);
  EXPECT_EQ(QVL_GetRedirServerDefaultPort(), 0) << "the port setters store any value";
  QVL_SetMediaServerDefaultPort(3301);
  EXPECT_EQ(QVL_GetMediaServerDefaultPort(), 3301);

  // The list works because the four setters have the same signature. The names and ports are put
  // back here so that later tests in the same process do not meet the hosts set above.
  for (auto set : {QVL_SetRedirServerName, QVL_SetLogServerName, QVL_SetSnapShotServerName, QVL_SetAPIServerName}) {
    set(u"");
  }
  QVL_SetRedirServerDefaultPort(3300);
  QVL_SetMediaServerDefaultPort(3300);
}

}  // namespace
}  // namespace qvl
