/*
 * Follows a parameter file through its layers: scrambling, inflating with a size bound, parsing
 * the XML into the parameter record, choosing the host by deploy mode, and the download that joins
 * these steps. The early tests feed single static functions or a fresh record directly. The later
 * ones run Update against a local server whose reply they change between calls, so the record
 * carries state from one call to the next. A refused file must leave known values behind: Parse
 * alone keeps the record as it was, while Update leaves the defaults.
 */
#include "param/sys_param.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/agent_param.h"
#include "param_server.h"

namespace {

std::string Whole(const std::string& xml) { return MakeParamFile(xml); }

// Checks the names at both ends of the table and one past it, where a null ends the range, then
// the value at every index. The values are written out here so that a reordered or edited table
// fails.
TEST(SysParamTest, DefaultsInTableOrder) {
  AMSysParam params;
  EXPECT_STREQ(AMSysParam::GetKeyName(0), L"KRN_UPDATE_MODE");
  EXPECT_STREQ(AMSysParam::GetKeyName(19), L"KRN_QUEUE_TIMEGAP_ENABLE");
  EXPECT_EQ(AMSysParam::GetKeyName(20), nullptr);
  const int32_t defaults[kSysParamCount] = {1, 3600, 900, 86400, 3, 15, 900, 75, 0, 0,
                                            10, 0, 14400, 0, 60, 0, 0, 1, 1, 0};
  for (int32_t i = 0; i < kSysParamCount; ++i) EXPECT_EQ(params.Get(i), defaults[i]) << i;
}

// The buffer starts as zeros, so the result is the pattern itself. Whole 16-byte blocks take the
// table forwards, and the 3 bytes left over take it backwards from its end: byte 17 becomes 0x11,
// but byte 32 becomes 0x1F and byte 34 becomes 0x1D.
TEST(SysParamTest, ScramblePatternOfWholeAndPartialBlocks) {
  ScrambleTable table;
  for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(0x10 + i);
  uint8_t bytes[35] = {};
  AMSysParam::Scramble(bytes, sizeof bytes, table);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], table[i % 16]) << i;
  EXPECT_EQ(bytes[32], table[15]);
  EXPECT_EQ(bytes[33], table[14]);
  EXPECT_EQ(bytes[34], table[13]);
}

// On success Decode hands over an array that the caller frees with delete[]. On refusal it answers
// -1 and leaves the pointer null, so there is nothing to free.
TEST(SysParamTest, DecodeTakesOnlyWholeStreamsWithinTheBound) {
  const std::string xml = "<KRN_PARAM><KRN_UPDATE_PERIOD>7200</KRN_UPDATE_PERIOD></KRN_PARAM>";
  const std::string file = Whole(xml);
  uint8_t* out = nullptr;
  int32_t length = 0;
  ASSERT_EQ(AMSysParam::Decode(reinterpret_cast<const uint8_t*>(file.data()), static_cast<int32_t>(file.size()), &out,
                               &length),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), xml);
  delete[] out;

  struct Refused {
    const char* what;
    std::string bytes;
  };
  // One byte over the bound once inflated. Spaces compress well, so the refusal has to come from
  // the inflated size and not from the size of the input.
  std::string huge(kMaxDecodedParamBytes + 1, ' ');
  const Refused refused[] = {
      {"15 bytes", file.substr(0, 15)},
      {"cut before the stream end", Whole(xml + std::string(200, ' ')).substr(0, file.size() - 4)},
      {"not zlib", std::string(64, 'x')},
      {"inflates past the bound", Whole(huge)},
      {"another table", MakeParamFile(xml, ScrambleTable{})},
  };
  for (const Refused& r : refused) {
    // The pointer still holds the freed buffer from the good case, so it is cleared first;
    // otherwise the null check below would prove nothing.
    out = nullptr;
    EXPECT_EQ(AMSysParam::Decode(reinterpret_cast<const uint8_t*>(r.bytes.data()), static_cast<int32_t>(r.bytes.size()),
                                 &out, &length),
              -1)
        << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
  }
  EXPECT_EQ(AMSysParam::Decode(nullptr, 20, &out, &length), -1);
}

// Root and key names must match in case, and unknown keys are skipped. A document that fails
// anywhere changes nothing: the value 7 read before a missing closing tag is not stored, and the
// record keeps 5.
TEST(SysParamTest, ParseTable) {
  struct Case {
    const wchar_t* text;
    int32_t result;
    int32_t update_period;  // KRN_UPDATE_PERIOD after it (the record starts at 5)
  };
  // Numbers are read leniently: leading space is skipped and reading stops at the first non-digit,
  // so " 12ab" gives 12 and "abc" gives 0. A value below the 32-bit range is held at INT32_MIN
  // instead of wrapping.
  const Case cases[] = {
      {L"<?xml version=\"1.0\"?><!-- p --><KRN_PARAM><KRN_UPDATE_PERIOD>7200</KRN_UPDATE_PERIOD><OTHER>1</OTHER></KRN_PARAM>",
       0, 7200},
      {L"<KRN_PARAM><KRN_UPDATE_PERIOD> 12ab</KRN_UPDATE_PERIOD></KRN_PARAM>", 0, 12},
      {L"<KRN_PARAM><KRN_UPDATE_PERIOD>abc</KRN_UPDATE_PERIOD></KRN_PARAM>", 0, 0},
      {L"<KRN_PARAM><KRN_UPDATE_PERIOD>-99999999999</KRN_UPDATE_PERIOD></KRN_PARAM>", 0, INT32_MIN},
      {L"<KRN_PARAM></KRN_PARAM>", 0, 5},
      {L"<krn_param><KRN_UPDATE_PERIOD>7</KRN_UPDATE_PERIOD></krn_param>", -1, 5},
      {L"", -1, 5},
      {L"<KRN_PARAM><KRN_UPDATE_PERIOD>7</KRN_UPDATE_PERIOD>", -1, 5},  // ends before its closing tag
      {L"<KRN_PARAM><KRN_UPDATE_PERIOD>7</KRN_UPDATE_PERIO></KRN_PARAM>", -1, 5},
  };
  for (const Case& c : cases) {
    AMSysParam params;
    // Neither 5 nor 99 is a default of any key, so an untouched value can be told from one that
    // was reset.
    params.Set(KRN_UPDATE_PERIOD, 5);
    params.Set(KRN_LOG_LIMIT_DAY, 99);
    EXPECT_EQ(params.Parse(c.text), c.result);
    EXPECT_EQ(params.Get(KRN_UPDATE_PERIOD), c.update_period);
    // A file sets its keys only (the download resets the rest before it).
    EXPECT_EQ(params.Get(KRN_LOG_LIMIT_DAY), 99);
  }
}

// An unknown or empty mode falls back to the production host, but a known mode without a setting
// gives an empty host, so its agents are not sent to production by accident.
TEST(SysParamTest, HostByDeployModeAndTheSamePathForEvery) {
  DeploymentSettings settings;
  settings.param_servers = {{"production", "http://p"}, {"sandbox", "http://s"}, {"dev", "http://s"}};
  EXPECT_EQ(GetParamHost(settings, L"sandbox"), "http://s");
  EXPECT_EQ(GetParamHost(settings, L"dev"), "http://s");
  EXPECT_EQ(GetParamHost(settings, L"unknown"), "http://p");
  EXPECT_EQ(GetParamHost(settings, L""), "http://p");
  EXPECT_EQ(GetParamHost(settings, L"cbt"), "");  // named by no setting: nothing to reach
  EXPECT_EQ(GetParamFilePath(), "/vantor/param/krn.param.enc");
  EXPECT_EQ(GetParamHost(DeploymentSettings{}, L"production"), "");
}

// A bad entry is dropped and reported while its good neighbours stay. The accepted address is
// normalised: the scheme becomes lower case and the closing slash goes, since the request path
// brings its own.
TEST(SysParamTest, DeploymentSettingsFile) {
  std::vector<std::string> problems;
  DeploymentSettings settings = ParseDeploymentSettings(
      R"({"param_servers": {"production": "HTTP://127.0.0.1:8080/", "cbt": "ftp://x", "dev": "http://a/b"},
          "param_scramble_table": "000102030405060708090a0b0c0d0e0f",
          "allowed_origins": ["http://127.0.0.2:8123", 5],
          "stylesheet_server": "https://www.example.net"})",
      &problems);
  EXPECT_EQ(settings.param_servers, (std::map<std::string, std::string>{{"production", "http://127.0.0.1:8080"}}));
  EXPECT_EQ(settings.scramble_table[15], 0x0F);
  EXPECT_EQ(settings.allowed_origins, std::vector<std::string>{"http://127.0.0.2:8123"});
  EXPECT_EQ(settings.stylesheet_server, "https://www.example.net");
  EXPECT_EQ(problems.size(), 3u);  // cbt, dev, the origin 5

  const auto folder = std::filesystem::temp_directory_path() / ("kestrune_settings_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // A missing file gives empty settings, not an error.
  EXPECT_TRUE(LoadDeploymentSettings(folder / "deployment.json", &problems).param_servers.empty());
  std::ofstream(folder / "deployment.json") << R"({"param_servers": {"sandbox": "http://127.0.0.1:1"}})";
  // The list of problems is optional; null is accepted.
  EXPECT_EQ(LoadDeploymentSettings(folder / "deployment.json", nullptr).param_servers.at("sandbox"), "http://127.0.0.1:1");
  std::filesystem::remove_all(folder);
}

// The local server is the sole entry, under production, which is where an agent left at its
// initial state is expected to be sent.
class SysParamUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.StartPlain());
    settings_.param_servers["production"] = server_.base_url();
  }
  ParamServer server_;
  DeploymentSettings settings_;
  AgentParam agent_;
  AMSysParam params_;
};

TEST_F(SysParamUpdateTest, DownloadsAndAppliesThenFallsBackToTheDefaultsOnABadFile) {
  server_.SetFile(MakeParamFile(
      "<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>7</KRN_STM_KEEPALIVE_PERIOD><KRN_STM_CACHING>1</KRN_STM_CACHING></KRN_PARAM>"));
  ASSERT_EQ(params_.Update(settings_, agent_), 0);
  EXPECT_EQ(params_.Get(KRN_STM_KEEPALIVE_PERIOD), 7);
  EXPECT_EQ(params_.Get(KRN_STM_CACHING), 1);
  ASSERT_EQ(server_.RequestCount("param"), 1u);
  EXPECT_EQ(server_.Requests("param")[0].path, "/vantor/param/krn.param.enc");

  // Every download starts from the defaults: a cut file, a half document, an empty body,
  // an error status, an oversized file and a dead server each leave the defaults in
  // force, not what the last good file gave; a good file after them applies again.
  const std::string good = MakeParamFile("<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>7</KRN_STM_KEEPALIVE_PERIOD></KRN_PARAM>");
  // The bad files carry 9, which is neither a default nor the 7 of the good file, so a partly
  // applied file would show up.
  const std::string whole = MakeParamFile("<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>9</KRN_STM_KEEPALIVE_PERIOD></KRN_PARAM>");
  const std::string bad_files[] = {whole.substr(0, whole.size() - 3),
                                   MakeParamFile("<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>9</KRN_STM_KEEPALIVE_PERIOD>"),
                                   "", std::string(kMaxParamFileBytes + 1, 'x')};
  const auto expect_defaults = [&](const char* what) {
    for (int32_t i = 0; i < kSysParamCount; ++i) EXPECT_EQ(params_.Get(i), AMSysParam::DefaultValue(i)) << what << " " << i;
  };
  for (const std::string& bad : bad_files) {
    // The good file is applied again before each bad one. Without that, the defaults left by the
    // previous failure would hide an Update that no longer resets the record.
    server_.SetFile(good);
    ASSERT_EQ(params_.Update(settings_, agent_), 0);
    ASSERT_EQ(params_.Get(KRN_STM_KEEPALIVE_PERIOD), 7);
    server_.SetFile(bad);
    EXPECT_EQ(params_.Update(settings_, agent_), -1);
    expect_defaults("bad file");
  }
  server_.SetFile(good);
  ASSERT_EQ(params_.Update(settings_, agent_), 0);
  testsupport::imitation::Fault fault;
  fault.status = 404;
  server_.SetFault("param", fault);
  EXPECT_EQ(params_.Update(settings_, agent_), -1);
  expect_defaults("404");
  server_.ClearFaults();
  ASSERT_EQ(params_.Update(settings_, agent_), 0);
  server_.Stop();
  EXPECT_EQ(params_.Update(settings_, agent_), -1);
  expect_defaults("no server");
}

// The server is running and requests of every kind are counted, so zero means that nothing was
// sent.
TEST_F(SysParamUpdateTest, NoServerConfiguredSendsNothing) {
  EXPECT_EQ(params_.Update(DeploymentSettings{}, agent_), -1);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
