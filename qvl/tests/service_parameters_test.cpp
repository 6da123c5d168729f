// The service parameters and sub-profiles of the web API: the reply scheme, what each
// key writes, and the downloads against the HTTP imitation.
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <tuple>

#include <gtest/gtest.h>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/service_parameters.h"
#include "testing/qvl/qvl_http_imitation.h"

namespace qvl {
namespace {

using Server = CQVLSettings::Server;

// Everything a service-parameter reply may write.
struct Snapshot {
  // Of() and FullReplySettings() fill this struct by position, so a field that is added or moved
  // here has to move in both. Swapping two neighbours of one type, such as the ports, would still
  // compile.
  int32_t max_relay;
  float bw_factor;
  uint32_t p2p_mode;
  int32_t send_log;
  int32_t send_status;
  int32_t up_payload_size;
  uint16_t redirect_port;
  uint16_t media_port;
  std::string redirect;
  std::string log;
  std::string snapshot;

  // Reads the settings through their getters into values of its own, so a snapshot taken before a
  // call still shows the old state afterwards.
  static Snapshot Of(CQVLSettings& s) {
    return {s.GetMaxRelay(),      s.GetBwFactor(),           s.GetP2PMode(),
            s.GetSendLog(),       s.GetSendStatus(),         s.GetUpPayloadSize(),
            s.GetRedirServerDefaultPort(), s.GetMediaServerDefaultPort(), s.GetNameUtf8(Server::kRedirect),
            s.GetNameUtf8(Server::kLog),   s.GetNameUtf8(Server::kSnapshot)};
  }
  // The tuple holds references to the members and must not outlive the snapshot. A field left out
  // here would drop out of every comparison unnoticed.
  auto Tie() const {
    return std::tie(max_relay, bw_factor, p2p_mode, send_log, send_status, up_payload_size, redirect_port, media_port,
                    redirect, log, snapshot);
  }
  // bw_factor is compared exactly, without a tolerance. That works because the expected factors
  // are whole numbers such as 2.0f, or the untouched default.
  bool operator==(const Snapshot& other) const { return Tie() == other.Tie(); }
};

// gtest finds this operator by argument lookup and prints the fields when a comparison fails.
// std::dec follows the P2P mode so that the later numbers are not printed in hex.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "{relay " << s.max_relay << ", bw " << s.bw_factor << ", p2p 0x" << std::hex << s.p2p_mode << std::dec
             << ", send_log " << s.send_log << ", send_status " << s.send_status << ", up " << s.up_payload_size
             << ", ports " << s.redirect_port << "/" << s.media_port << ", redirect '" << s.redirect << "', log '"
             << s.log << "', snapshot '" << s.snapshot << "'}";
}

// One reply and what it should do. A row without a result expects 0, which is also the answer when
// single values were refused but the reply as a whole was accepted.
struct ApplyCase {
  const char* reply;
  // A null function expects no setting to change.
  std::function<void(Snapshot&)> change;  // from the defaults
  int result = 0;
  const char* log_line = "";
};

// Gives each case settings of its own, so no case sees what an earlier one wrote. Comparing the
// whole snapshot also catches a key that writes a second setting besides its own.
void RunApplyCases(const std::vector<ApplyCase>& cases) {
  for (const ApplyCase& c : cases) {
    CQVLSettings settings;
    // Taken before the parse, so it holds the defaults; the case then edits only the fields its
    // reply should alter.
    Snapshot expected = Snapshot::Of(settings);
    if (c.change) c.change(expected);
    // Has to exist before the parse, or the lines logged there would be missed.
    wextest::LogCapture log;
    EXPECT_EQ(parseSystemParams(c.reply, settings), c.result) << c.reply;
    EXPECT_EQ(Snapshot::Of(settings), expected) << c.reply;
    EXPECT_TRUE(log.Contains(c.log_line)) << c.reply << "\nwanted: " << c.log_line << "\n" << log.Text();
  }
}

// Numbers are taken as JSON numbers or as strings: 3 and "7" both set the relay count. The
// bandwidth factor keeps only its whole part, so 2.7 is stored as 2.0. 8388608 is the largest
// upload payload accepted; 8388609 is refused in a later test.
TEST(ServiceParameters, EachKeyWritesItsSetting) {
  RunApplyCases({
      {R"({"data":{"max_peer_nserving":3}})", [](Snapshot& s) { s.max_relay = 3; }},
      {R"({"data":{"max_peer_nserving":"7"}})", [](Snapshot& s) { s.max_relay = 7; }},
      {R"({"data":{"peer_bandwidth_factor":2.7}})", [](Snapshot& s) { s.bw_factor = 2.0f; }},
      {R"({"data":{"peer_bandwidth_factor":"3"}})", [](Snapshot& s) { s.bw_factor = 3.0f; }},
      {R"({"data":{"p2p_mode":64}})", [](Snapshot& s) { s.p2p_mode = 64; }},
      {R"({"data":{"send_log":1,"send_status":1}})", [](Snapshot& s) { s.send_log = s.send_status = 1; }},
      {R"({"data":{"up_payload_size":65536}})", [](Snapshot& s) { s.up_payload_size = 65536; }},
      {R"({"data":{"up_payload_size":8388608}})", [](Snapshot& s) { s.up_payload_size = 8388608; }},
      {R"({"data":{"lumbra":"127.0.0.1","lumbra_port":4300,"lumbra_relay_port":"4301"}})",
       [](Snapshot& s) {
         // The two port keys go to different settings: lumbra_port to the redirect port,
         // lumbra_relay_port, given here as a string, to the media port.
         s.redirect = "127.0.0.1";
         s.redirect_port = 4300;
         s.media_port = 4301;
       }},
      {R"({"data":{"logserver":"127.0.0.2:8080","snapshotserver":"::1"}})",
       [](Snapshot& s) {
         // The address is stored as it was sent, with its port still in the text. An IPv6 literal
         // needs no brackets when it has no port.
         s.log = "127.0.0.2:8080";
         s.snapshot = "::1";
       }},
      // Members of other keys, and keys of other cases, are ignored.
      {R"({"other":1,"data":{"Lumbra":"127.0.0.1","extra":{"max_peer_nserving":9}}})", nullptr},
      // Elements in order; of a key given twice the later wins.
      {R"({"data":[{"max_peer_nserving":3,"max_peer_nserving":4},{"send_log":2},{"max_peer_nserving":6}]})",
       [](Snapshot& s) {
         // The relay count goes 3, 4 and then 6 as the elements are applied in turn. The middle
         // element sets only send_log and leaves the count alone.
         s.max_relay = 6;
         s.send_log = 2;
       }},
      // Leading control bytes and blanks are skipped.
      {"\x01\r\n\t {\"data\":{\"send_status\":1}}", [](Snapshot& s) { s.send_status = 1; }},
      {R"({"status":200,"data":{"send_status":1}})", [](Snapshot& s) { s.send_status = 1; }, 0, "status=200"},
      {R"({"status":"204","data":{"send_status":1}})", [](Snapshot& s) { s.send_status = 1; }},
  });
}

// A bad value costs only its own key: the reply still returns 0. The number in "invalid type" is
// the JSON type met: 1 false, 2 true, 4 null, 8 number, 16 string, 32 array. p2p_mode differs from
// the other keys, as a boolean is logged and then still written as 0.
TEST(ServiceParameters, AbnormalValuesAsTheScheme) {
  RunApplyCases({
      {R"({"data":{"max_peer_nserving":0}})", nullptr, 0, "abnormal max # of relay=0"},
      {R"({"data":{"max_peer_nserving":true}})", nullptr, 0, "invalid type(max_peer_nserving,2)"},
      {R"({"data":{"max_peer_nserving":-4}})", nullptr, 0, "abnormal max # of relay=-4"},
      // The whole part only: 1.9 is 1, not above 1.0.
      {R"({"data":{"peer_bandwidth_factor":1.9}})", nullptr, 0, "abnormal weighting factor=1.000000"},
      {R"({"data":{"peer_bandwidth_factor":null}})", nullptr, 0, "invalid type(peer_bandwidth_factor,4)"},
      {R"({"data":{"p2p_mode":true}})", [](Snapshot& s) { s.p2p_mode = 0; }, 0, "invalid type(p2p_mode,2)"},
      {R"({"data":{"send_status":[1]}})", nullptr, 0, "invalid type(send_status,32)"},
      {R"({"data":{"lumbra_port":0,"lumbra_relay_port":-1}})", nullptr},
      {R"({"data":{"lumbra":""}})", nullptr},
      {R"({"data":{"lumbra":3}})", nullptr, 0, "invalid type(lumbra,8)"},
  });
  // Two log lines for a boolean relay count.
  CQVLSettings settings;
  // Checked outside the table because a row can look for one log line only. The value false is
  // first reported as a wrong type, then goes on as 0 and is reported again as an abnormal count.
  wextest::LogCapture log;
  parseSystemParams(R"({"data":{"max_peer_nserving":false}})", settings);
  EXPECT_TRUE(log.Contains("invalid type(max_peer_nserving,1)"));
  EXPECT_TRUE(log.Contains("abnormal max # of relay=0"));
  // 5 is the count that new settings start with, so the refused value left it alone.
  EXPECT_EQ(settings.GetMaxRelay(), 5);
}

// The range depends on the setting a key writes. p2p_mode takes 32 bits, so 4294967295 fits, "-1"
// wraps to the same bits and 4294967296 is refused. The relay count is signed and ends at
// 2147483647, and a port ends at 65535. Addresses must be IP literals with an optional nonzero
// port; a host name, a path or a line break is refused. The log shows CR and LF as question marks,
// which keeps a refused value on one line.
TEST(ServiceParameters, NumbersBeyondTheirSettingAndAddressesThatAreNoLiteralsChangeNothing) {
  RunApplyCases({
      // All 32 bits of the P2P mode; a saturating reading would give 0x7FFFFFFF.
      {R"({"data":{"p2p_mode":4294967295}})", [](Snapshot& s) { s.p2p_mode = 0xFFFFFFFF; }},
      {R"({"data":{"p2p_mode":"-1"}})", [](Snapshot& s) { s.p2p_mode = 0xFFFFFFFF; }},
      {R"({"data":{"p2p_mode":4294967296}})", nullptr, 0, "error:number out of range(p2p_mode)"},
      {R"({"data":{"p2p_mode":9007199254740993}})", nullptr, 0, "error:number out of range(p2p_mode)"},
      {R"({"data":{"p2p_mode":1e300}})", nullptr, 0, "error:number out of range(p2p_mode)"},
      {R"({"data":{"p2p_mode":"99999999999999999999"}})", nullptr, 0, "error:number out of range(p2p_mode)"},
      {R"({"data":{"max_peer_nserving":2147483648}})", nullptr, 0, "error:number out of range(max_peer_nserving)"},
      {R"({"data":{"peer_bandwidth_factor":1e12}})", nullptr, 0, "error:number out of range(peer_bandwidth_factor)"},
      {R"({"data":{"lumbra_port":70000}})", nullptr, 0, "error:number out of range(lumbra_port)"},
      {R"({"data":{"up_payload_size":-1}})", nullptr, 0, "abnormal up_payload_size=-1"},
      {R"({"data":{"up_payload_size":1073741824}})", nullptr, 0, "abnormal up_payload_size=1073741824"},
      // Past what the measurement moves: refused here, not at each measurement.
      {R"({"data":{"up_payload_size":8388609}})", nullptr, 0, "abnormal up_payload_size=8388609"},
      {R"({"data":{"lumbra":"redir.example.net"}})", nullptr, 0, "error:refused address(lumbra=redir.example.net)"},
      {R"({"data":{"logserver":"127.0.0.1:0"}})", nullptr, 0, "error:refused address(logserver=127.0.0.1:0)"},
      {R"({"data":{"logserver":"127.0.0.1/x"}})", nullptr, 0, "error:refused address"},
      {R"({"data":{"snapshotserver":"127.0.0.1\r\nHost: x"}})", nullptr, 0,
       "error:refused address(snapshotserver=127.0.0.1??Host: x)"},
  });
}

// Each of these replies returns -1 with all settings kept. The status decides before any data is
// applied, even where it comes after the data, as in the 404 case. A status that is no number,
// such as "fail", reads as 0 and is refused, while a reply without a status is accepted.
TEST(ServiceParameters, ARefusedReplyChangesNothing) {
  // Valid members that would change three settings if they were applied, so an unchanged snapshot
  // shows that the status stopped them. The outer braces are left off so that a case can put the
  // status before or after.
  const char* kApplied = R"("data":{"max_peer_nserving":3,"lumbra":"127.0.0.1","lumbra_port":4300})";
  // The c_str() pointers below point into temporaries that live until this whole call ends. Moving
  // the rows into a named array first would leave them dangling.
  RunApplyCases({
      {"not json", nullptr, -1, "invalid json"},
      {R"({"data":{"max_peer_nserving":3})", nullptr, -1, "invalid json"},
      {"", nullptr, -1, "invalid json"},
      {"{}", nullptr, -1, "no child"},
      {"7", nullptr, -1, "no child"},
      {(std::string("{\"status\":500,") + kApplied + "}").c_str(), nullptr, -1, "error:status(500)"},
      {(std::string("{") + kApplied + ",\"status\":404}").c_str(), nullptr, -1, "error:status(404)"},
      {(std::string("{\"status\":\"fail\",") + kApplied + "}").c_str(), nullptr, -1, "error:status(0)"},
      {R"({"data":"nothing here"})", nullptr, -1, "unknown type(data,16,nothing here)"},
      {R"({"data":17})", nullptr, -1, "unknown type(data,8,)"},
  });
  // The padding alone has kMaxServiceReplyBytes characters, so the complete reply is over the
  // limit. It is well-formed JSON with valid members, which leaves its size as the reason for the
  // refusal.
  CQVLSettings settings;
  Snapshot before = Snapshot::Of(settings);
  std::string large = std::string("{") + kApplied + ",\"pad\":\"" + std::string(kMaxServiceReplyBytes, 'x') + "\"}";
  EXPECT_EQ(parseSystemParams(large, settings), -1);
  EXPECT_EQ(Snapshot::Of(settings), before);
}

// Top-level members are applied in the order they are met. The first "data" sets the relay count
// to 3, the second is a string and ends the parse with -1, and the third is never reached, so
// send_log keeps its default. A result of -1 therefore does not prove that nothing was written.
TEST(ServiceParameters, MembersBeforeAMalformedDataStayApplied) {
  RunApplyCases({
      {R"({"data":{"max_peer_nserving":3},"data":"x","data":{"send_log":1}})", [](Snapshot& s) { s.max_relay = 3; },
       -1, "unknown type(data,16,x)"},
  });
}

// Each element of the array becomes one record, and a member that is missing or unusable leaves 0
// in its field. In the second element "2" is read as 2, 640.9 is cut to 640, the boolean gives 0
// and the unknown key is skipped.
TEST(ServiceParameters, ProfileRecordsPerElement) {
  std::vector<QVL_PROFILE_INFO> list;
  EXPECT_EQ(parseProfileInfo(R"({"status":200,"data":[
      {"id":1,"width":1280,"height":720,"videokbps":2000,"fps":30,"smode":2,"freq":48000,"audiokbps":128},
      {"id":"2","width":640.9,"other":5,"audiokbps":true},
      {}]})",
                             list),
            0);
  // An ASSERT, because the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  // The second value is the reserved word, which the parser leaves at 0. Comparing bytes works
  // because the record is nine 4-byte fields without padding, so no undefined bytes take part.
  const QVL_PROFILE_INFO first{1, 0, 1280, 720, 2000, 30, 2, 48000, 128};
  EXPECT_EQ(std::memcmp(&list[0], &first, sizeof first), 0);
  const QVL_PROFILE_INFO second{2, 0, 640, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&list[1], &second, sizeof second), 0);
  const QVL_PROFILE_INFO zeros{};
  EXPECT_EQ(std::memcmp(&list[2], &zeros, sizeof zeros), 0) << "an element without known members is a record of zeros";

  // The list is cleared so that its size counts this reply's records alone. A single object in
  // place of an array gives one record.
  list.clear();
  EXPECT_EQ(parseProfileInfo(R"({"data":{"id":5}})", list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 5);
  list.clear();
  // The status is checked here as well: 500 returns -1 and adds no record, though the data is
  // valid.
  EXPECT_EQ(parseProfileInfo(R"({"status":500,"data":{"id":5}})", list), -1);
  EXPECT_TRUE(list.empty());
}

// All checks run at compile time, so a moved field breaks the build instead of a host that reads
// the array by offset. Nine fields of 4 bytes make 36, which leaves no room for padding.
TEST(ServiceParameters, ProfileRecordIsNineWordsInOrder) {
  static_assert(sizeof(QVL_PROFILE_INFO) == 36);
  static_assert(offsetof(QVL_PROFILE_INFO, id) == 0);
  static_assert(offsetof(QVL_PROFILE_INFO, reserved) == 4);
  static_assert(offsetof(QVL_PROFILE_INFO, width) == 8);
  static_assert(offsetof(QVL_PROFILE_INFO, height) == 12);
  static_assert(offsetof(QVL_PROFILE_INFO, videokbps) == 16);
  static_assert(offsetof(QVL_PROFILE_INFO, fps) == 20);
  static_assert(offsetof(QVL_PROFILE_INFO, smode) == 24);
  static_assert(offsetof(QVL_PROFILE_INFO, freq) == 28);
  static_assert(offsetof(QVL_PROFILE_INFO, audiokbps) == 32);
}

// Downloads into settings owned by the fixture. The process-wide settings are not touched, so
// nothing has to be restored afterwards.
class ServiceDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a server that is not
    // there.
    ASSERT_TRUE(http_.Start());
    DeploymentSettings deployment;
    // Only the first environment is pointed at the imitation, so the tests depend on new settings
    // using that entry.
    deployment.environments[0].api_server = http_.host();
    deployment.environments[0].lumbra_server = http_.host();
    settings_.SetDeployment(deployment);
  }
  void Serve(const char* path, int status, const std::string& body) {
    http_.SetReply(path, {status, body, "application/json"});
  }

  testsupport::qvl::QvlHttpImitation http_;
  CQVLSettings settings_;
};

// The failure cases cut this text at 120 characters and overwrite the three characters at index
// 10, so the status has to stay at the very start.
constexpr char kFullReply[] = R"({"status":200,"data":[{
  "max_peer_nserving":3, "peer_bandwidth_factor":2.7, "p2p_mode":"4294967295", "send_log":1, "send_status":1,
  "up_payload_size":65536, "snapshotserver":"127.0.0.3:81", "logserver":"127.0.0.2:8080",
  "lumbra":"127.0.0.1", "lumbra_port":4300, "lumbra_relay_port":4301}]})";

// The values follow Snapshot's field order, not the reply's: redirect, log, then snapshot server.
// The factor 2.7 is expected as 2.0, and the string "4294967295" as all 32 bits set.
Snapshot FullReplySettings() {
  return {3, 2.0f, 0xFFFFFFFF, 1, 1, 65536, 4300, 4301, "127.0.0.1", "127.0.0.2:8080", "127.0.0.3:81"};
}

TEST_F(ServiceDownload, TheReplySetsTheSettingsItNames) {
  Serve(testsupport::qvl::kSystemAllPath, 200, kFullReply);
  GetServiceParam(settings_);
  EXPECT_EQ(Snapshot::Of(settings_), FullReplySettings());
  // One download makes exactly one request; a retry or a second path would show here.
  auto requests = http_.Requests("get");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, testsupport::qvl::kSystemAllPath);

  // A later reply without "lumbra" keeps the redirect server.
  Serve(testsupport::qvl::kSystemAllPath, 200, R"({"data":{"max_peer_nserving":4}})");
  // A download writes over the current settings without resetting them first: the relay count goes
  // from 3 to 4 and the rest stays.
  GetServiceParam(settings_);
  EXPECT_EQ(settings_.GetMaxRelay(), 4);
  EXPECT_EQ(settings_.GetNameUtf8(Server::kRedirect), "127.0.0.1");
}

// The mode bit changes only the path asked; the reply goes through the same parse and gives the
// same settings. It has to be set before the download, which picks the path.
TEST_F(ServiceDownload, TheStoreApiServesThemUnderOpModeBit2) {
  Serve(testsupport::qvl::kStoreSystemAllPath, 200, kFullReply);
  settings_.SetOpMode(kOpModeStoreApi);
  GetServiceParam(settings_);
  EXPECT_EQ(Snapshot::Of(settings_), FullReplySettings());
  auto requests = http_.Requests("get");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, testsupport::qvl::kStoreSystemAllPath);
}

// The first three cases fail on the HTTP status, though their body is valid; the last two arrive
// with 200 and are refused by the parser. The cases share one settings object, which works because
// none of them may change it.
TEST_F(ServiceDownload, AFailedStatusOrMalformedJsonChangesNothing) {
  const Snapshot defaults = Snapshot::Of(settings_);
  struct Case {
    int status;
    std::string body;
    const char* line;
  };
  // The text begins with {"status":200, so index 10 is the first digit of the status and the
  // replacement turns 200 into 503.
  const Case kCases[] = {
      {500, kFullReply, "error[500]:get service parameter"},
      {404, kFullReply, "error[404]:get service parameter"},
      {302, kFullReply, "error[302]:get service parameter"},
      {200, std::string(kFullReply).substr(0, 120), "invalid json"},
      {200, std::string(kFullReply).replace(10, 3, "503"), "error:status(503)"},
  };
  for (const Case& c : kCases) {
    Serve(testsupport::qvl::kSystemAllPath, c.status, c.body);
    wextest::LogCapture log;
    GetServiceParam(settings_);
    EXPECT_EQ(Snapshot::Of(settings_), defaults) << c.status << " " << c.body;
    EXPECT_TRUE(log.Contains(c.line)) << c.line << "\n" << log.Text();
  }
}

// These settings lack the fixture's deployment. The call gives up before it sends a request, and
// the log gives the reason.
TEST_F(ServiceDownload, WithoutAServiceHostNothingIsAsked) {
  CQVLSettings bare;
  wextest::LogCapture log;
  GetServiceParam(bare);
  EXPECT_EQ(http_.RequestCount(), 0u);
  EXPECT_TRUE(log.Contains("error:no service host"));
}

// The profile exports work on the process's settings.
class ProfileExports : public ::testing::Test {
 protected:
  // The exports take no settings object, so the host is set through an export as well. Its
  // characters are widened one by one, which is right for plain ASCII text.
  void SetUp() override {
    ASSERT_TRUE(http_.Start());
    std::string host = http_.host();
    QVL_SetAPIServerName(std::u16string(host.begin(), host.end()).c_str());
    std::string data;
    // Builds five records, {"id":1} to {"id":5}, with a comma before each but the first.
    for (int i = 1; i <= 5; ++i) data += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + "}";
    std::string reply = "{\"status\":200,\"data\":[" + data + "]}";
    http_.SetReply(testsupport::qvl::kProfilePath, {200, reply, "application/json"});
  }
  // The server name is process-wide. Left in place, it would send later tests to a server that has
  // stopped.
  void TearDown() override { QVL_SetAPIServerName(u""); }
  // Gives the path with its query. If no request came, the text is empty and the comparison fails,
  // where back() on an empty vector would be undefined.
  std::string LastTarget() const {
    auto requests = http_.Requests("get");
    return requests.empty() ? "" : requests.back().target;
  }

  testsupport::qvl::QvlHttpImitation http_;
};

// The result is the number of records written, not the number the server has: of five, a capacity
// of 2 gives 2 and a capacity of 8 gives 5.
TEST_F(ProfileExports, TheFirstRecordsThatFitAreWritten) {
  QVL_PROFILE_INFO out[3] = {};
  // A marker just past the capacity that is passed, to catch a write beyond it.
  out[2].id = 99;
  EXPECT_EQ(QVL_GetSubProfiles(out, 2), 2);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[1].id, 2);
  EXPECT_EQ(out[2].id, 99) << "nothing past the capacity";
  EXPECT_EQ(LastTarget(), "/svc/wexplayer/api/lumbra/profile/info?svctype=personal&attrs=sub");

  QVL_PROFILE_INFO many[8] = {};
  EXPECT_EQ(QVL_GetSubProfiles(many, 8), 5);
  EXPECT_EQ(many[4].id, 5);
}

// A null array, a capacity of 0, a failed HTTP status and an empty body each give -1. A body that
// arrives but does not parse gives 0 instead, so a host can tell a failed request from an answer
// without records.
TEST_F(ProfileExports, RefusedArgumentsAndFailedRequestsAnswerMinusOneAndLeaveTheArray) {
  QVL_PROFILE_INFO out[2] = {};
  out[0].id = 99;
  EXPECT_EQ(QVL_GetSubProfiles(nullptr, 2), -1);
  EXPECT_EQ(QVL_GetSubProfiles(out, 0), -1);
  http_.SetReply(testsupport::qvl::kProfilePath, {500, "{}", "application/json"});
  EXPECT_EQ(QVL_GetSubProfiles(out, 2), -1);
  http_.SetReply(testsupport::qvl::kProfilePath, {200, "", "application/json"});
  EXPECT_EQ(QVL_GetSubProfiles(out, 2), -1);
  // Checked after all four failures, so none of them wrote to the array.
  EXPECT_EQ(out[0].id, 99);
  http_.SetReply(testsupport::qvl::kProfilePath, {200, "not json", "application/json"});
  EXPECT_EQ(QVL_GetSubProfiles(out, 2), 0) << "a reply that does not parse gives no records";
}

// A null service type asks for the personal profiles and ignores the attributes, and personal_pro
// has a fixed query of its own. Any other type is passed on with the host's attributes, or with
// "sub" if they are null. A comma from the host is escaped as %2c, while the one in the built-in
// "sub,pro" stays as it is.
TEST_F(ProfileExports, TheQueryOfTheExFormAndItsEscapedArguments) {
  struct Case {
    const char16_t* service_type;
    const char16_t* attributes;
    const char* query;
  };
  const Case kCases[] = {
      {nullptr, u"pro", "svctype=personal&attrs=sub"},
      {u"", nullptr, "svctype=personal&attrs=sub"},
      {u"personal_pro", u"x", "svctype=personal&attrs=sub,pro"},
      {u"group", u"sub,live", "svctype=group&attrs=sub%2clive"},
      {u"group", nullptr, "svctype=group&attrs=sub"},
      {u"group", u"", "svctype=group&attrs=sub"},
      // Host texts cannot add parameters or break the request line.
      {u"a&attrs=x", u"b c\r\nX: y", "svctype=a%26attrs%3dx&attrs=b%20c%0d%0aX%3a%20y"},
  };
  for (const Case& c : kCases) {
    // Room for one record of the five served, so each successful call returns 1.
    QVL_PROFILE_INFO out[1];
    EXPECT_EQ(QVL_GetSubProfilesEx(c.service_type, c.attributes, out, 1), 1) << c.query;
    EXPECT_EQ(LastTarget(), std::string("/svc/wexplayer/api/lumbra/profile/info?") + c.query);
  }
}

}  // namespace
}  // namespace qvl
