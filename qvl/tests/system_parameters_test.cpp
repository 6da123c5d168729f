// The system parameters: the parameter file's reading and the update against the HTTP
// imitation, read back through the export.
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/system_parameters.h"
#include "testing/qvl/qvl_http_imitation.h"

namespace qvl {
namespace {

// The parsed values and QVL_GetSysParam are indexed by plain int, so the enum values are converted
// once here.
constexpr int kMaxSubStream = static_cast<int>(SysParam::QVL_MAX_SUB_STREAM);
constexpr int kPeerListPeriod = static_cast<int>(SysParam::QVL_PERIOD_GET_PEER_LIST);

// Puts the children directly under the root, the only level at which keys are read.
std::string Document(const std::string& children) { return "<QVL_PARAM>" + children + "</QVL_PARAM>"; }

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A host asks for parameters by index, so a key's place in the table is part of the interface.
// Collecting the keys in a set makes a duplicate show up as a smaller count.
TEST(SystemParameters, SeventyTwoKeysInIndexOrderWithTheirDefaults) {
  std::set<std::string> keys;
  for (const SysParamInfo& info : kSysParams) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(std::string(info.key).rfind("QVL_", 0), 0u) << info.key;
    keys.insert(info.key);
  }
  EXPECT_EQ(keys.size(), 72u);
  // The first, one middle and the last entry are pinned; a key inserted before one of them would
  // shift it.
  EXPECT_STREQ(kSysParams[0].key, "QVL_INFO_PAYLOAD_LEN");
  EXPECT_STREQ(kSysParams[19].key, "QVL_MAX_SUB_STREAM");
  EXPECT_STREQ(kSysParams[71].key, "QVL_ADJUST_MAPPED_PORT_INFO");

  CQVLSettings settings;
  // Built on settings of its own, so the process's parameters stay out of this test.
  CQVLSysParam params(settings);
  const std::pair<SysParam, int32_t> kDefaults[] = {
      {SysParam::QVL_INFO_PAYLOAD_LEN, 65536},       {SysParam::QVL_PERIOD_GET_PEER_LIST, 60},
      {SysParam::QVL_MEMBER_INFO_DEFAULT_TTL, 12},   {SysParam::QVL_SELF_NOTIFY_PERIOD_MIN, 5000},
      {SysParam::QVL_MAX_SUB_STREAM, 16},            {SysParam::QVL_MAX_BR_QUALITY, 4000},
      {SysParam::QVL_MIGRATE_ENABLE, 0},             {SysParam::QVL_PERIOD_INFORM_PEER_INFO, 53},
      {SysParam::QVL_GAP_VALID_DATA_GEN, 45},        {SysParam::QVL_ECONOMIC_AUDIO_ONLY_MODE, 1},
      {SysParam::QVL_ADJUST_MAPPED_PORT_INFO, 0},
  };
  for (const auto& [param, value] : kDefaults) EXPECT_EQ(params.Get(param), value) << static_cast<int>(param);
  // The valid indexes are 0 to 71. One step outside at either end gives 0 instead of reading past
  // the table.
  EXPECT_EQ(params.Get(-1), 0);
  EXPECT_EQ(params.Get(72), 0);
}

// Every file here is accepted as a whole. A value is read as leading blanks, a sign and digits, up
// to the first other character: "8abc" is 8 and "abc8" is 0. A number beyond 32 bits is dropped
// and its key is noted as refused, without rejecting the file.
TEST(SystemParameters, ParameterFileCases) {
  struct Case {
    const char* name;
    std::string text;
    // No value and 0 are different results: an element without a number gives 0, while an absent
    // or refused key gives nothing.
    std::optional<int32_t> max_sub_stream;  // nullopt: the file gives no value
    const char* refused = "";
  };
  // Of a key given twice the first wins, here 4. Only direct children of the root count, so the
  // key nested inside X is not seen.
  const Case kCases[] = {
      {"a number", Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>"), 8},
      {"blanks and a sign", Document("<QVL_MAX_SUB_STREAM>\n -3 </QVL_MAX_SUB_STREAM>"), -3},
      {"digits then letters", Document("<QVL_MAX_SUB_STREAM>8abc</QVL_MAX_SUB_STREAM>"), 8},
      {"letters then digits", Document("<QVL_MAX_SUB_STREAM>abc8</QVL_MAX_SUB_STREAM>"), 0},
      {"empty element", Document("<QVL_MAX_SUB_STREAM/>"), 0},
      {"comment before the text", Document("<QVL_MAX_SUB_STREAM><!-- x -->8</QVL_MAX_SUB_STREAM>"), 0},
      {"attributes and other elements ignored",
       Document("<OTHER>1</OTHER><QVL_MAX_SUB_STREAM unit=\"n\">9</QVL_MAX_SUB_STREAM>"), 9},
      {"the first of two",
       Document("<QVL_MAX_SUB_STREAM>4</QVL_MAX_SUB_STREAM><QVL_MAX_SUB_STREAM>5</QVL_MAX_SUB_STREAM>"), 4},
      {"largest 32-bit value", Document("<QVL_MAX_SUB_STREAM>2147483647</QVL_MAX_SUB_STREAM>"), INT32_MAX},
      {"smallest 32-bit value", Document("<QVL_MAX_SUB_STREAM>-2147483648</QVL_MAX_SUB_STREAM>"), INT32_MIN},
      {"beyond 32 bits", Document("<QVL_MAX_SUB_STREAM>2147483648</QVL_MAX_SUB_STREAM>"), std::nullopt,
       "QVL_MAX_SUB_STREAM"},
      {"far beyond 32 bits", Document("<QVL_MAX_SUB_STREAM>99999999999999999999999</QVL_MAX_SUB_STREAM>"),
       std::nullopt, "QVL_MAX_SUB_STREAM"},
      {"key absent", Document("<QVL_PERIOD_GET_PEER_LIST>5</QVL_PERIOD_GET_PEER_LIST>"), std::nullopt},
      {"key nested deeper", Document("<X><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM></X>"), std::nullopt},
  };
  for (const Case& c : kCases) {
    ParamFile file = ParseParamFile(c.text);
    ASSERT_TRUE(file.ok) << c.name << ": " << file.error;
    EXPECT_EQ(file.values[kMaxSubStream], c.max_sub_stream) << c.name;
    EXPECT_EQ(file.refused_keys, c.refused) << c.name;
  }
}

// A refused file gives no values at all, not even from elements that were complete before the
// fault, as in the truncated case.
TEST(SystemParameters, ARefusedFileSaysWhy) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // In the oversized case the blanks alone reach the limit and the root's tags take it over.
  // Blanks are valid there, so only the size can be the reason.
  const Case kCases[] = {
      {"another root", "<PARAM><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM></PARAM>", "error:no param"},
      {"a root of another case", "<qvl_param></qvl_param>", "error:no param"},
      {"empty", "", "error:no param"},
      {"text only", "8", "error:parsing("},
      {"truncated", "<QVL_PARAM><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STR", "error:parsing(XMLDocument error id="},
      {"unclosed root", "<QVL_PARAM><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>", "error:parsing("},
      {"oversized", Document(std::string(kMaxParamFileBytes, ' ')), "error:parameter file too large("},
      {"too deep", Repeat("<a>", 1000), "error:parsing("},
  };
  for (const Case& c : kCases) {
    ParamFile file = ParseParamFile(c.text);
    EXPECT_FALSE(file.ok) << c.name;
    // Only the start of the message is compared, as the rest carries details of the single
    // failure.
    EXPECT_EQ(file.error.rfind(c.error, 0), 0u) << c.name << ": " << file.error;
    for (const auto& value : file.values) EXPECT_FALSE(value) << c.name;
  }
}

// Mode 0 has a file of its own, and modes 1 and 2 share the other. Mode -1 means disconnected: no
// path is given and the log says so.
TEST(SystemParameters, ThePathFollowsTheNetworkMode) {
  CQVLSettings settings;
  CQVLSysParam params(settings);
  EXPECT_EQ(params.getParamURL(0), "/vantor/param/qvl.param");
  EXPECT_EQ(params.getParamURL(1), "/vantor/param/qvl_m.param");
  EXPECT_EQ(params.getParamURL(2), "/vantor/param/qvl_m.param");
  wextest::LogCapture log;
  EXPECT_EQ(params.getParamURL(-1), "");
  EXPECT_TRUE(log.Contains("error:disconnected"));
}

// The process's parameters, updated from the imitation as the parameter task does.
class SystemParameterUpdate : public ::testing::Test {
 protected:
  // Points the parameter host of every environment at the imitation, so it does not matter which
  // one is in use. The other hosts stay as they were.
  void SetUp() override {
    ASSERT_TRUE(http_.Start());
    // Saved before the change, as both the deployment and the parameters belong to the process and
    // TearDown has to put them back.
    saved_ = CQVLSettings::GetInstance().Deployment();
    DeploymentSettings deployment = saved_;
    for (EnvironmentHosts& hosts : deployment.environments) hosts.parameter_host = http_.host();
    CQVLSettings::GetInstance().SetDeployment(deployment);
  }
  void TearDown() override {
    CQVLSettings::GetInstance().SetDeployment(saved_);
    CQVLSysParam::GetInstance().SetDefault();
  }
  void Serve(const std::string& body, int status = 200) {
    http_.SetReply(testsupport::qvl::kParamPath, {status, body, "application/xml"});
  }
  // The new values are in place when this returns, so the tests read them at once without waiting.
  static void Update(int network_mode = 0) { CQVLSysParam::GetInstance().Update(network_mode); }
  // After a refused file: every value is its default.
  static void ExpectDefaults(const std::string& why) {
    for (int i = 0; i < kSysParamCount; ++i) {
      // Reads through the export, as a host does. The ASSERT leaves this helper at the first wrong
      // key, so one fault does not print a failure for each parameter.
      ASSERT_EQ(QVL_GetSysParam(i), kSysParams[i].default_value) << kSysParams[i].key << " after " << why;
    }
  }

  testsupport::qvl::QvlHttpImitation http_;
  DeploymentSettings saved_;
};

TEST_F(SystemParameterUpdate, AFileIsAppliedAndAKeyItDropsReturnsToItsDefault) {
  Serve(Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM><QVL_PERIOD_GET_PEER_LIST>5</QVL_PERIOD_GET_PEER_LIST>"));
  Update();
  EXPECT_EQ(QVL_GetSysParam(kMaxSubStream), 8);
  EXPECT_EQ(QVL_GetSysParam(kPeerListPeriod), 5);
  auto requests = http_.Requests("get");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/vantor/param/qvl.param");

  // The second file does not mention the substream limit, and it goes from 8 back to its default
  // of 16. Each update starts from the defaults and does not add to the file before.
  Serve(Document("<QVL_PERIOD_GET_PEER_LIST>7</QVL_PERIOD_GET_PEER_LIST>"));
  Update();
  EXPECT_EQ(QVL_GetSysParam(kMaxSubStream), 16);
  EXPECT_EQ(QVL_GetSysParam(kPeerListPeriod), 7);
}

// Covers failures of the file and failures of the request. The log shows the HTTP status in hex,
// so 500 appears as 0x000001F4; an empty body that came with 200 shows a code of 0.
TEST_F(SystemParameterUpdate, ARefusedFileKeepsTheDefaultsAndTheLogSaysWhy) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* line;
  };
  // All bodies but the empty one carry a limit of 8, so a value taken from a refused file would
  // show up as a difference from the default 16.
  const Case kCases[] = {
      {"another root", "<PARAM><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM></PARAM>", 200, "error:no param"},
      {"truncated", "<QVL_PARAM><QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM><QVL_PERIOD_GET_PE", 200,
       "error:parsing(XMLDocument error id="},
      {"oversized", Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>" + std::string(kMaxParamFileBytes, ' ')), 200,
       "error:parameter file too large("},
      {"a server error", Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>"), 500,
       "error[0x000001F4]:get system parameter"},
      {"an empty body", "", 200, "error[0x00000000]:get system parameter"},
  };
  for (const Case& c : kCases) {
    // A value from an earlier file, so that keeping the defaults is seen.
    Serve(Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>"));
    Update();
    // Makes sure the earlier value really was in place; otherwise finding the defaults later would
    // prove nothing.
    ASSERT_EQ(QVL_GetSysParam(kMaxSubStream), 8);
    Serve(c.body, c.status);
    wextest::LogCapture log;
    Update();
    ExpectDefaults(c.name);
    EXPECT_TRUE(log.Contains(c.line)) << c.name << ":\n" << log.Text();
  }
}

// The file behind the dropped connection is valid and would set 8, so finding the defaults shows
// that nothing of it was used. The log is searched without an error code.
TEST_F(SystemParameterUpdate, ABrokenConnectionKeepsTheDefaults) {
  Serve(Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>"));
  testsupport::imitation::Fault drop;
  drop.drop = true;
  http_.SetFault("get", drop);
  wextest::LogCapture log;
  Update();
  ExpectDefaults("a dropped connection");
  EXPECT_TRUE(log.Contains(":get system parameter")) << log.Text();
}

// Mode 2 fetches the mobile file and sets 4. Mode -1 then makes no request, yet the value still
// returns to 16, so the reset does not depend on a download.
TEST_F(SystemParameterUpdate, TheNetworkModeChoosesTheFileAndDisconnectedAsksNothing) {
  http_.SetReply(testsupport::qvl::kMobileParamPath,
                 {200, Document("<QVL_MAX_SUB_STREAM>4</QVL_MAX_SUB_STREAM>"), "application/xml"});
  Update(2);
  EXPECT_EQ(QVL_GetSysParam(kMaxSubStream), 4);
  auto requests = http_.Requests("get");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, testsupport::qvl::kMobileParamPath);

  Update(-1);
  EXPECT_EQ(QVL_GetSysParam(kMaxSubStream), 16);
  // Still the one request from the first update.
  EXPECT_EQ(http_.RequestCount("get"), 1u);
}

// Putting the saved deployment back takes the imitation's host away again. The file is served all
// the same and would set 8, so the default of 16 and the count of 0 show that it was not fetched.
TEST_F(SystemParameterUpdate, WithoutAParameterHostNothingIsAsked) {
  CQVLSettings::GetInstance().SetDeployment(saved_);
  Serve(Document("<QVL_MAX_SUB_STREAM>8</QVL_MAX_SUB_STREAM>"));
  Update();
  EXPECT_EQ(QVL_GetSysParam(kMaxSubStream), 16);
  EXPECT_EQ(http_.RequestCount(), 0u);
}

}  // namespace
}  // namespace qvl
