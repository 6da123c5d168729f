// The viewer start a real channel sends to the QVL server imitation: its header carries
// the start-attempt counter from 0, which counts the starts of one redirection chain and
// begins again with the next start-up; its cookie is the viewer's authentication data
// with the relay token made afresh, and empty without login data.
#include <gtest/gtest.h>

#include <regex>

#include "../../wex/tests/log_capture.h"
#include "channel_test_env.h"
#include "settings/user_info.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_channel::ChannelEnv;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

constexpr uint64_t kChannel = 0x0000000200000077ull;
constexpr uint32_t kRefused = 0xE0000404;

ViewerStartAnswer Refusal() {
  ViewerStartAnswer answer;
  answer.kind = ViewerStartAnswer::Kind::kAlert;
  answer.alert_code = kRefused;
  return answer;
}

struct Refusing : QvlServerImitation {
  Refusing() {
    EXPECT_TRUE(Start("127.0.0.1"));
    SetViewerStartAnswer(Refusal());
  }
};

// The user data is the process's: each test leaves it empty.
struct UserData : ::testing::Test {
  void TearDown() override { CQVLUserInfo::Instance().Reset(); }

  uint32_t Open(CQVLChannel& channel, const QvlServerImitation& server) {
    return channel.Open(u"127.0.0.1", u"", server.port(), kChannel, 0, nullptr, nullptr, nullptr);
  }
  std::vector<QvlServerImitation::Received> Starts(const QvlServerImitation& server) {
    return server.Messages(QvlMsg::QVL_VIEWER_START_EX);
  }

  ChannelEnv env;
};

TEST_F(UserData, WithoutLoginDataTheFirstStartCarriesAttemptZeroAndNoCookie) {
  Refusing server;
  auto channel = env.Make();
  ASSERT_EQ(Open(*channel, server), kRefused);
  ASSERT_EQ(Starts(server).size(), 1u);
  EXPECT_EQ(Starts(server)[0].header.param, 0);
  EXPECT_EQ(std::get<ViewerStartExBody>(Starts(server)[0].message).cookie, "");
}

TEST_F(UserData, TheCookieCarriesTheViewersRelayTokenMadeAfresh) {
  CQVLUserInfo& user = CQVLUserInfo::Instance();
  ASSERT_EQ(user.ParseAuth(u"RZ_CU=c1;TS=t1;HTS=h1;PROF=p1"), 0u);
  user.SetValue(u"QVL_RELAY_VW", u"viewer7:part2:part3");
  user.SetValue(u"CAST_TOKEN", u"cast");
  Refusing server;
  auto channel = env.Make();
  ASSERT_EQ(Open(*channel, server), kRefused);
  ASSERT_EQ(Starts(server).size(), 1u);
  const std::string cookie = std::get<ViewerStartExBody>(Starts(server)[0].message).cookie;
  const std::regex expected(
      "RZ_CU=c1;TS=t1;HTS=h1;HIP=;PROF=p1;PL_ID=;PL_UID=;PL_NICK=;NSID=;QVL_RELAY=viewer7:[0-9]+:[0-9A-Fa-f]{32};"
      "XAUTH=;ZEPH_AUTH=;CAST_TOKEN=");
  EXPECT_TRUE(std::regex_match(cookie, expected)) << cookie;
  // The token is kept as the viewer's relay value too.
  EXPECT_EQ(user.Value(u"QVL_RELAY_VW"), user.Value(u"QVL_RELAY"));
}

// The counter counts the starts of one chain: a nested start-up that ends sets it back,
// so the next listed server is asked as the first was.
TEST_F(UserData, ARedirectionChainCountsItsStartsAndTheNextStartUpBeginsAtZero) {
  Refusing second;
  Refusing third;
  QvlServerImitation first;
  ASSERT_TRUE(first.Start("127.0.0.1"));
  ViewerStartAnswer redirect;
  redirect.kind = ViewerStartAnswer::Kind::kRedirect;
  redirect.redirect.entries = {{"127.0.0.1", "", second.port(), 0, 0, kKeepChannelId},
                               {"127.0.0.1", "", third.port(), 0, 0, kKeepChannelId}};
  first.SetViewerStartAnswer(redirect);

  auto channel = env.Make();
  {
    wextest::LogCapture log(kWexLogInfo);
    EXPECT_EQ(Open(*channel, first), kRefused);
    const std::string text = log.Text();
    const size_t one = text.find("# of redirect=1");
    ASSERT_NE(one, std::string::npos) << text;
    EXPECT_NE(text.find("# of redirect=0", one), std::string::npos) << text;
  }
  ASSERT_EQ(Starts(first).size(), 1u);
  ASSERT_EQ(Starts(second).size(), 1u);
  ASSERT_EQ(Starts(third).size(), 1u);
  EXPECT_EQ(Starts(first)[0].header.param, 0);
  EXPECT_EQ(Starts(second)[0].header.param, 1);
  EXPECT_EQ(Starts(third)[0].header.param, 0);

  EXPECT_EQ(Open(*channel, second), kRefused);
  ASSERT_EQ(Starts(second).size(), 2u);
  EXPECT_EQ(Starts(second)[1].header.param, 0);
}

}  // namespace
}  // namespace qvl
