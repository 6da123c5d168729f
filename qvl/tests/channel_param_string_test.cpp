// The channel parameter string: the record's layout, the parser's tables and round trips
// through the writer.
#include "channel/channel_param_string.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"

namespace {

using qvl::CQVLCmd;

// These checks fix the record's binary layout at compile time, because callers fill it by offset.
// The gaps also give the room for texts: svrIP runs from 2176 to 2192, so it holds 15 characters
// and the terminator.
static_assert(offsetof(QVL_CHANNEL_PARAM, cmdMode) == 0);
static_assert(offsetof(QVL_CHANNEL_PARAM, authData) == 128);
static_assert(offsetof(QVL_CHANNEL_PARAM, svrIP) == 2176);
static_assert(offsetof(QVL_CHANNEL_PARAM, svrPort) == 2192);
static_assert(offsetof(QVL_CHANNEL_PARAM, chID) == 2200);
static_assert(offsetof(QVL_CHANNEL_PARAM, rchID) == 2216);
static_assert(offsetof(QVL_CHANNEL_PARAM, lock) == 2224);
static_assert(offsetof(QVL_CHANNEL_PARAM, cat) == 2284);
// From here to entryPwd at 2480 are 192 bytes, which is why the table below cuts a long title to
// 191.
static_assert(offsetof(QVL_CHANNEL_PARAM, title) == 2288);
// The 12 bytes up to desc leave room for 11 characters and the terminator.
static_assert(offsetof(QVL_CHANNEL_PARAM, entryPwd) == 2480);
static_assert(offsetof(QVL_CHANNEL_PARAM, desc) == 2492);
static_assert(offsetof(QVL_CHANNEL_PARAM, managed) == 3500);
static_assert(offsetof(QVL_CHANNEL_PARAM, chatDomain) == 3504);
static_assert(offsetof(QVL_CHANNEL_PARAM, isHome) == 3760);
static_assert(offsetof(QVL_CHANNEL_PARAM, qualityA) == 3796);
static_assert(offsetof(QVL_CHANNEL_PARAM, id) == 3800);
static_assert(offsetof(QVL_CHANNEL_PARAM, redirServerPort) == 5848);
static_assert(offsetof(QVL_CHANNEL_PARAM, cmdName) == 5868);
static_assert(offsetof(QVL_CHANNEL_PARAM, protocolVer) == 5996);
static_assert(offsetof(QVL_CHANNEL_PARAM, pdRecent) == 6128);
static_assert(offsetof(QVL_CHANNEL_PARAM, homeUrl) == 7284);
static_assert(sizeof(QVL_CHANNEL_PARAM) == 8312);

// The result is checked here for each text the tests use, so even malformed input has to parse
// with 0.
QVL_CHANNEL_PARAM Parsed(const std::string& text) {
  QVL_CHANNEL_PARAM param;
  std::memset(&param, 0x5A, sizeof(param));  // what a reset leaves alone shows
  EXPECT_EQ(CQVLCmd::ParseParam(text, param), 0u);
  return param;
}

TEST(ChannelParamStringTest, AnEmptyTextGivesTheDefaults) {
  // The last text has a key in the wrong case, a piece without '=' and a piece with an empty key;
  // none of them may set a field or make the parser fail.
  for (const char* text : {"", "&", "&&&", "FPS=30&nokey&=3"}) {
    const QVL_CHANNEL_PARAM p = Parsed(text);
    EXPECT_EQ(p.svrPort, 3300) << text;
    EXPECT_EQ(p.chID, 0) << text;
    EXPECT_EQ(p.limits, 1000) << text;
    EXPECT_EQ(p.permitRelay, 1) << text;
    EXPECT_EQ(p.maxWarning, 5) << text;
    EXPECT_EQ(p.pdRecent, 1) << text;
    EXPECT_EQ(p.fps, 0) << text;
    EXPECT_EQ(p.lock, 0) << text;
    EXPECT_EQ(p.mediaServerPort, 0) << text;
    EXPECT_STREQ(p.title, "") << text;
    EXPECT_STREQ(p.authData, "") << text;
    EXPECT_STREQ(p.homeUrl, "") << text;
    // The two ids no key sets keep what they held.
    EXPECT_EQ(p.pchID, 0x5A5A5A5A5A5A5A5A) << text;
    EXPECT_EQ(p.rchID, 0x5A5A5A5A5A5A5A5A) << text;
  }
}

// The check is a std::function because one row captures long_title, which a plain function pointer
// could not do.
struct Case {
  const char* name;
  std::string text;
  std::function<void(const QVL_CHANNEL_PARAM&)> check;
};

TEST(ChannelParamStringTest, ParseTable) {
  const std::string long_title(300, 't');
  // Worked values: port 70000 - 65536 = 4464; 20 blanks leave 3 of the 23 characters read, so
  // 123456 becomes 123; and 99999999999 is held at INT32_MAX instead of wrapping. In the entrypwd
  // row twelve escapes decode to A to L, and the L no longer fits.
  const Case cases[] = {
      {"decoded title and a number", "title=My%20Show&fps=30",
       [](const auto& p) {
         EXPECT_STREQ(p.title, "My Show");
         EXPECT_EQ(p.fps, 30);
       }},
      {"plus is a space", "title=a+b", [](const auto& p) { EXPECT_STREQ(p.title, "a b"); }},
      {"the IPv4 text is not decoded", "ip=%31%32%37.0.0.1",
       [](const auto& p) { EXPECT_STREQ(p.svrIP, "%31%32%37.0.0.1"); }},
      {"the IPv4 text is cut at 15", "ip=127.000.000.0012",
       [](const auto& p) { EXPECT_STREQ(p.svrIP, "127.000.000.001"); }},
      {"the port keeps its low 16 bits", "port=70000", [](const auto& p) { EXPECT_EQ(p.svrPort, 4464); }},
      {"a long title is cut to 191 bytes", "title=" + long_title,
       [&](const auto& p) { EXPECT_EQ(std::string(p.title), long_title.substr(0, 191)); }},
      {"a repeated key takes its last value", "fps=30&fps=25", [](const auto& p) { EXPECT_EQ(p.fps, 25); }},
      {"keys are case-sensitive", "FPS=30&Title=x", [](const auto& p) {
         EXPECT_EQ(p.fps, 0);
         EXPECT_STREQ(p.title, "");
       }},
      {"pieces of the key chain each apply", "exemode=cast&auth=a%3Db",
       [](const auto& p) {
         EXPECT_STREQ(p.cmdMode, "cast");
         EXPECT_STREQ(p.authData, "a=b");
       }},
      {"empty pieces and unknown keys are skipped", "&&prgmid=77&&unknown=1&limits=5&",
       [](const auto& p) {
         EXPECT_EQ(p.chID, 77);
         EXPECT_EQ(p.limits, 5);
       }},
      {"a value may hold '='", "desc=a=b", [](const auto& p) { EXPECT_STREQ(p.desc, "a=b"); }},
      {"an empty value empties a text and zeroes a number", "title=&limits=&pd_recent=",
       [](const auto& p) {
         EXPECT_STREQ(p.title, "");
         EXPECT_EQ(p.limits, 0);
         // Differs from a missing key: pd_recent= gives 0, while leaving the key out keeps the
         // default of 1.
         EXPECT_EQ(p.pdRecent, 0);
       }},
      {"numbers: blanks, signs, trailing bytes", "lock=%20-12&adult=+7&special=12abc&cat=abc&resH=%2012",
       [](const auto& p) {
         EXPECT_EQ(p.lock, 0);  // numbers are not decoded: "%20-12" has no digits first
         EXPECT_EQ(p.adult, 7);
         // Reading stops at the first character that is no digit, so 12abc gives 12, and abc,
         // which has no digits in front, gives 0.
         EXPECT_EQ(p.special, 12);
         EXPECT_EQ(p.cat, 0);
         EXPECT_EQ(p.resH, 0);
       }},
      {"a number reads at most 23 characters", "prgmid=" + std::string(20, ' ') + "123456",
       [](const auto& p) { EXPECT_EQ(p.chID, 123); }},
      {"64-bit ids and saturated 32-bit numbers", "prgmid=-9223372036854775808&fps=99999999999",
       [](const auto& p) {
         EXPECT_EQ(p.chID, INT64_MIN);
         EXPECT_EQ(p.fps, INT32_MAX);
       }},
      {"lookalike keys set nothing", "xtitle=a&titles=b&title =c&lumbra_portx=1",
       [](const auto& p) {
         EXPECT_STREQ(p.title, "");
         EXPECT_EQ(p.redirServerPort, 0);
       }},
      {"servers and ports", "lumbra=r.example&lumbra_port=3301&lumbra_relay_port=3302&logserver=l",
       [](const auto& p) {
         EXPECT_STREQ(p.redirServer, "r.example");
         EXPECT_EQ(p.redirServerPort, 3301);
         EXPECT_EQ(p.mediaServerPort, 3302);
         EXPECT_STREQ(p.logServer, "l");
       }},
      // The value is decoded whole and then cut, so an encoded text keeps as much as fits.
      {"a decoded value is cut after decoding", "entrypwd=%41%42%43%44%45%46%47%48%49%4A%4B%4C",
       [](const auto& p) { EXPECT_STREQ(p.entryPwd, "ABCDEFGHIJK"); }},
      {"a stray percent stays", "title=100%&desc=%zz", [](const auto& p) {
         EXPECT_STREQ(p.title, "100%");
         EXPECT_STREQ(p.desc, "%zz");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Parsed(c.text));
  }
}

// A record with every kind of awkward text in its fields.
QVL_CHANNEL_PARAM Awkward() {
  // Starting from the defaults gives every field a settled value, so a test changes only what it
  // is about.
  QVL_CHANNEL_PARAM p = Parsed("");
  // The text looks like a second key; if the writer did not escape it, the parser would read an ip
  // that overrides the real one.
  std::strcpy(p.cmdMode, "cast&ip=1.2.3.4");
  std::strcpy(p.authData, "RZ_CU=a;TS=1&x=%41+b");
  std::strcpy(p.svrIP, "127.0.0.2");
  p.svrPort = 65535;
  p.chID = -1;
  p.limits = -5;
  p.fps = 30;
  std::strcpy(p.title, "My Show & more = 100% \xea\xb9\x80");
  std::strcpy(p.entryPwd, "p&w=d");
  std::strcpy(p.homeUrl, "http://127.0.0.1/a?b=c&d=e|f");
  // Set to 0 because the default is 1: a key lost on the way would come back as 1 and be noticed.
  p.pdRecent = 0;
  return p;
}

TEST(ChannelParamStringTest, TheWrittenTextReadsBackTheSameRecord) {
  const QVL_CHANNEL_PARAM p = Awkward();
  const std::string text = CQVLCmd::MakeParam(p);
  const QVL_CHANNEL_PARAM back = Parsed(text);
  // Writing the reread record again compares every key the writer puts out, including those with
  // no check of their own below.
  EXPECT_EQ(CQVLCmd::MakeParam(back), text);
  EXPECT_STREQ(back.cmdMode, p.cmdMode);
  EXPECT_STREQ(back.authData, p.authData);
  EXPECT_STREQ(back.svrIP, "127.0.0.2");
  EXPECT_STREQ(back.title, p.title);
  EXPECT_STREQ(back.entryPwd, p.entryPwd);
  EXPECT_STREQ(back.homeUrl, p.homeUrl);
  EXPECT_EQ(back.svrPort, 65535);
  EXPECT_EQ(back.chID, -1);
  EXPECT_EQ(back.limits, -5);
  EXPECT_EQ(back.pdRecent, 0);
  // No written value brings a key of its own.
  EXPECT_EQ(text.find("&ip=1.2.3.4"), std::string::npos);
}

TEST(ChannelParamStringTest, TheWriterNamesEveryKeyInOrder) {
  const std::string text = CQVLCmd::MakeParam(Parsed(""));
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // text and with it the order of the first keys.
  EXPECT_EQ(text.rfind("exemode=&auth=&prgmid=0&ip=&port=3300&lock=0&adult=0&special=0&limits=1000&login=0", 0), 0u)
      << text;
  EXPECT_NE(text.find("&permitrelay=1&"), std::string::npos);
  EXPECT_NE(text.find("&pd_recent=1&referer=&src_url=&home_url="), std::string::npos);
  size_t keys = 0;
  // Counting '=' counts keys only because no value of the default record contains one. A key added
  // to the writer changes the 57 below.
  for (char c : text) keys += c == '=';
  EXPECT_EQ(keys, 57u);
}

TEST(ChannelParamStringTest, AnIpv4TextWithAnAmpersandIsNotWritten) {
  QVL_CHANNEL_PARAM p = Parsed("");
  // The parser takes the ip value undecoded, so the writer cannot escape an ampersand in it.
  // Written as it stands, the text would set port to 1; instead the value is left out and the port
  // stays 3300.
  std::strcpy(p.svrIP, "1.2.3.4&port=1");
  const QVL_CHANNEL_PARAM back = Parsed(CQVLCmd::MakeParam(p));
  EXPECT_STREQ(back.svrIP, "");
  EXPECT_EQ(back.svrPort, 3300);
}

TEST(ChannelParamStringTest, SecretsAreLoggedByNameOnly) {
  // The capture has to exist before the parse, which is what writes the log lines.
  wextest::LogCapture log;
  Parsed("auth=SECRETAUTH&entrypwd=SECRETPW&pwd=SECRETPWD&title=Visible&fps=30");
  const std::string text = log.Text();
  EXPECT_NE(text.find("channel_param: title=Visible"), std::string::npos) << text;
  EXPECT_NE(text.find("channel_param: fps=30"), std::string::npos) << text;
  EXPECT_NE(text.find("channel_param: authData"), std::string::npos) << text;
  EXPECT_NE(text.find("channel_param: entrypwd"), std::string::npos) << text;
  // The three secret values share this word, so one search covers them all, including pwd, which
  // has no check of its own above.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
