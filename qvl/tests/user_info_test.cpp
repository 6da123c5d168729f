// The user data: the login cookie, the cookie of the start messages, the relay and
// authentication tokens, and the exports over them.
#include "settings/user_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"
#include "settings/text_codec.h"
#include "wex/md5.h"

namespace {

using qvl::CQVLUserInfo;

// The salt and the time are fixed so that the expected tokens can be written out as literals.
// Changing either one invalidates the digests below, because both go into the hashed text.
constexpr char kSalt[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr int64_t kNow = 1700000000;

// The cookie with every value empty; a case names only the values it sets.
std::u16string Cookie(std::u16string_view rz_cu = u"", std::u16string_view ts = u"", std::u16string_view hts = u"",
                      std::u16string_view hip = u"", std::u16string_view prof = u"", std::u16string_view id = u"",
                      std::u16string_view uid = u"", std::u16string_view nick = u"", std::u16string_view nsid = u"") {
  std::u16string c;
  // The order of the pieces here is the order MakeCookie must produce, since the tests compare
  // whole strings. CAST_TOKEN comes last with nothing after its '=', so a test can form the
  // broadcaster's cookie by appending the token to this text.
  c += u"RZ_CU=", c += rz_cu, c += u";TS=", c += ts, c += u";HTS=", c += hts, c += u";HIP=", c += hip;
  c += u";PROF=", c += prof, c += u";PL_ID=", c += id, c += u";PL_UID=", c += uid, c += u";PL_NICK=", c += nick;
  c += u";NSID=", c += nsid, c += u";QVL_RELAY=;XAUTH=;ZEPH_AUTH=;CAST_TOKEN=";
  return c;
}

// This uses EXPECT because the fatal ASSERT macros need a function returning void. After a failed
// MakeCookie the text is still returned, and the caller's comparison then reports it too.
std::u16string MadeCookie(const CQVLUserInfo& user, int mode = qvl::kCookieModeViewer) {
  std::u16string cookie;
  EXPECT_EQ(user.MakeCookie(&cookie, mode), 0u);
  return cookie;
}

// Result 0 needs non-empty RZ_CU, TS, HTS and PROF. An incomplete text is not rolled back: what
// was read before the parse ended stays stored, which is why each case gives a cookie even beside
// an error result.
TEST(UserInfoTest, ParseAuthTable) {
  const std::u16string emoji{char16_t{0xD83D}, char16_t{0xDE00}};  // one character, two units
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t result;
    std::u16string cookie;
  };
  // Pieces are read from left to right and an empty piece ends the reading. In
  // "PL_NICK=n;;RZ_CU=r;..." the nickname is stored, the empty piece between the separators stops
  // the parse, and the four login values after it are lost. A leading separator stops it before
  // anything is stored, while a trailing one does no harm because everything has been read by
  // then.
  const Case cases[] = {
      {"the four login values", u"RZ_CU=r1;TS=123;HTS=h1;PROF=p1", 0, Cookie(u"r1", u"123", u"h1", u"", u"p1")},
      {"missing HTS and PROF keeps what was read", u"RZ_CU=r1;TS=123", qvl::kResultLoginIncomplete,
       Cookie(u"r1", u"123")},
      {"every cookie key", u"RZ_CU=r;TS=t;HTS=h;HIP=10.0.0.1;PROF=p;PL_ID=id;PL_UID=42;PL_NICK=nick;NSID=ns", 0,
       Cookie(u"r", u"t", u"h", u"10.0.0.1", u"p", u"id", u"42", u"nick", u"ns")},
      {"a trailing separator", u"RZ_CU=r;TS=t;HTS=h;PROF=p;", 0, Cookie(u"r", u"t", u"h", u"", u"p")},
      {"two separators end the text", u"PL_NICK=n;;RZ_CU=r;TS=t;HTS=h;PROF=p", qvl::kResultLoginIncomplete,
       Cookie(u"", u"", u"", u"", u"", u"", u"", u"n")},
      {"a leading separator stores nothing", u";RZ_CU=r;TS=t;HTS=h;PROF=p", qvl::kResultLoginIncomplete,
       Cookie()},
      {"an empty value counts as missing", u"RZ_CU=;TS=t;HTS=h;PROF=p", qvl::kResultLoginIncomplete,
       Cookie(u"", u"t", u"h", u"", u"p")},
      {"a blank before the key is not the key", u"RZ_CU=r;TS=t;HTS=h; PROF=p", qvl::kResultLoginIncomplete,
       Cookie(u"r", u"t", u"h")},
      {"blanks around a value are dropped", u"RZ_CU=  r \t;TS=t;HTS=h;PROF=p ", 0, Cookie(u"r", u"t", u"h", u"", u"p")},
      {"keys are case-sensitive", u"rz_cu=r;TS=t;HTS=h;PROF=p", qvl::kResultLoginIncomplete,
       Cookie(u"", u"t", u"h", u"", u"p")},
      {"unknown pieces and pieces without '=' are ignored", u"X=1;RZ_CU=r;junk;TS=t;HTS=h;PROF=p", 0,
       Cookie(u"r", u"t", u"h", u"", u"p")},
      {"the later of two values", u"RZ_CU=a;RZ_CU=b;TS=t;HTS=h;PROF=p", 0, Cookie(u"b", u"t", u"h", u"", u"p")},
      {"a value holding '='", u"RZ_CU=a=b;TS=t;HTS=h;PROF=p", 0, Cookie(u"a=b", u"t", u"h", u"", u"p")},
      {"non-ASCII names are kept as given", u"RZ_CU=r;TS=t;HTS=h;PROF=p;PL_ID=\u91d1\u592a\u90ce;PL_NICK=" + emoji,
       0, Cookie(u"r", u"t", u"h", u"", u"p", u"\u91d1\u592a\u90ce", u"", emoji)},
      {"T_RZ_CU and NETWORK are read but not in the cookie", u"T_RZ_CU=x;NETWORK=wifi;RZ_CU=r;TS=t;HTS=h;PROF=p", 0,
       Cookie(u"r", u"t", u"h", u"", u"p")},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps values of an earlier row from completing a later,
    // incomplete one.
    CQVLUserInfo user;
    EXPECT_EQ(user.ParseAuth(c.text), c.result) << c.name;
    EXPECT_EQ(MadeCookie(user), c.cookie) << c.name;
  }
}

TEST(UserInfoTest, ParseAuthKeepsKeysItDoesNotNameAndReadsTheOtherFields) {
  CQVLUserInfo user;
  // XAUTH is set beforehand to show that parsing a text without this key does not clear it.
  user.SetValue(u"XAUTH", u"x1");
  EXPECT_EQ(user.ParseAuth(u"T_RZ_CU=second;NETWORK=wifi;RZ_CU=r"), qvl::kResultLoginIncomplete);
  EXPECT_EQ(user.Value(u"T_RZ_CU"), u"second");
  EXPECT_EQ(user.Value(u"NETWORK"), u"wifi");
  EXPECT_EQ(user.Value(u"XAUTH"), u"x1");
  EXPECT_EQ(user.ParseAuth(u"TS=t"), qvl::kResultLoginIncomplete);
  EXPECT_EQ(user.Value(u"RZ_CU"), u"r");  // a key the text does not name keeps its value
}

// SetValue matches keys without regard to case, while ParseAuth is case-sensitive. It accepts a
// limited set of keys: PL_ID and NETWORK are dropped silently here, although ParseAuth stores
// both, and an unknown key leaves no trace in the cookie.
TEST(UserInfoTest, SetValueTakesTheCookieKeysWithoutRegardToCase) {
  CQVLUserInfo user;
  user.SetValue(u"xauth", u"tok");
  user.SetValue(u"Zeph_Auth", u"z");
  user.SetValue(u"NSID", u"n");
  user.SetValue(u"PL_ID", u"not settable");
  user.SetValue(u"NETWORK", u"not settable");
  user.SetValue(u"UNKNOWN", u"v");
  EXPECT_EQ(user.Value(u"XAUTH"), u"tok");
  EXPECT_EQ(user.Value(u"PL_ID"), u"");
  EXPECT_EQ(user.Value(u"NETWORK"), u"");
  EXPECT_EQ(MadeCookie(user), u"RZ_CU=;TS=;HTS=;HIP=;PROF=;PL_ID=;PL_UID=;PL_NICK=;NSID=n;QVL_RELAY=;XAUTH=tok;"
                              u"ZEPH_AUTH=z;CAST_TOKEN=");
}

TEST(UserInfoTest, MakeCookieCarriesTheCastTokenOnlyForTheBroadcaster) {
  CQVLUserInfo user;
  user.SetValue(u"CAST_TOKEN", u"cast1");
  // The token is already stored at this point, yet the viewer's cookie must equal that of an empty
  // object. Mode 0 behaves like the viewer mode in this respect.
  const std::u16string plain = Cookie();
  EXPECT_EQ(MadeCookie(user, qvl::kCookieModeViewer), plain);
  EXPECT_EQ(MadeCookie(user, 0), plain);
  EXPECT_EQ(MadeCookie(user, qvl::kCookieModeBroadcaster), plain + u"cast1");
  EXPECT_EQ(user.MakeCookie(nullptr, 1), qvl::kResultInvalidArgument);
}

TEST(UserInfoTest, SetUserInfoStoresTheNicknameUrlEncoded) {
  CQVLUserInfo user;
  user.SetUserInfo(u"guest7", u"77", u"\uae40 a;b");
  // The nickname is encoded from its UTF-8 bytes: U+AE40 is EA B9 80 and becomes %ea%b9%80, the
  // blank becomes %20 and ';' becomes %3b. Left raw, the ';' would split the cookie, since that
  // character separates its pieces.
  EXPECT_EQ(MadeCookie(user), Cookie(u"", u"", u"", u"", u"", u"guest7", u"77", u"%ea%b9%80%20a%3bb"));
  // Decoding the stored value gives back the original nickname, so the encoding loses nothing.
  EXPECT_EQ(qvl::DecodeString(qvl::WideToUTF8(user.Value(u"PL_NICK"))), u"\uae40 a;b");
}

TEST(UserInfoTest, ResetEmptiesEveryValue) {
  CQVLUserInfo user;
  ASSERT_EQ(user.ParseAuth(u"RZ_CU=r;TS=t;HTS=h;PROF=p;T_RZ_CU=x;NETWORK=n"), 0u);
  user.SetValue(u"CAST_TOKEN", u"c");
  user.SetUserInfo(u"a", u"b", u"c");
  user.Reset();
  EXPECT_TRUE(user.IsEmpty());
  // The broadcaster mode is used because it is the one that would show a leftover CAST_TOKEN.
  // T_RZ_CU and NETWORK are not part of any cookie, so they are read back separately below.
  EXPECT_EQ(MadeCookie(user, qvl::kCookieModeBroadcaster), Cookie());
  EXPECT_EQ(user.Value(u"T_RZ_CU"), u"");
  EXPECT_EQ(user.Value(u"NETWORK"), u"");
}

TEST(UserInfoTest, RelayTokenIsTheFirstPartTheTimeAndTheSaltedDigest) {
  EXPECT_EQ(qvl::MakeRelayToken("user7", kNow, kSalt), "user7:1700000000:61ca183554c1b328d12906d8b8af0844");
  // One second more changes the whole digest and not just the middle part, which shows that the
  // time is hashed as well.
  EXPECT_EQ(qvl::MakeRelayToken("user7", kNow + 1, kSalt), "user7:1700000001:739ef1445c96ee2d4d579ddbcc734967");
}

// The update keeps the first of at least three non-empty leading parts and replaces the rest with
// the time and the digest: "user7:p2:p3" becomes "user7:1700000000:" plus 32 digits. Mode 0 reads
// QVL_RELAY, 1 reads QVL_RELAY_VW and 2 reads QVL_RELAY_BR. The new token goes to QVL_RELAY and
// also back to the value it was read from. On failure all three values stay as they were.
TEST(UserInfoTest, UpdateRelayTable) {
  const std::u16string token = u"user7:1700000000:61ca183554c1b328d12906d8b8af0844";
  struct Case {
    const char* name;
    int mode;
    std::u16string_view key;  // where the relay value is set
    std::u16string value;
    uint32_t result;
    std::u16string relay, viewer, broadcaster;  // afterwards
  };
  // One character over the limit, so this row tests the first length that must be refused.
  const std::u16string long_id(CQVLUserInfo::kMaxRelayIdLength + 1, u'a');
  const Case cases[] = {
      {"three parts", 0, u"QVL_RELAY", u"user7:p2:p3", 0, token, u"", u""},
      {"more than three parts", 0, u"QVL_RELAY", u"user7:p2:p3:p4", 0, token, u"", u""},
      {"viewer mode reads and writes its own value", 1, u"QVL_RELAY_VW", u"user7:x:y", 0, token, token, u""},
      {"broadcaster mode", 2, u"QVL_RELAY_BR", u"user7:x:y", 0, token, u"", token},
      {"two parts are left as they are", 0, u"QVL_RELAY", u"user7:p2", qvl::kResultFailed, u"user7:p2",
       u"", u""},
      {"an empty middle part", 0, u"QVL_RELAY", u"user7::p3", qvl::kResultFailed, u"user7::p3", u"", u""},
      {"an empty first part", 0, u"QVL_RELAY", u":p2:p3", qvl::kResultFailed, u":p2:p3", u"", u""},
      {"viewer mode without its value", 1, u"QVL_RELAY", u"user7:p2:p3", qvl::kResultFailed, u"user7:p2:p3",
       u"", u""},
      {"a first part too long for a token", 0, u"QVL_RELAY", long_id + u":b:c", qvl::kResultFailed,
       long_id + u":b:c", u"", u""},
  };
  for (const Case& c : cases) {
    CQVLUserInfo user;
    user.SetValue(c.key, c.value);
    EXPECT_EQ(user.UpdateQVL_RELAY(c.mode, kSalt, kNow), c.result) << c.name;
    EXPECT_EQ(user.Value(u"QVL_RELAY"), c.relay) << c.name;
    EXPECT_EQ(user.Value(u"QVL_RELAY_VW"), c.viewer) << c.name;
    EXPECT_EQ(user.Value(u"QVL_RELAY_BR"), c.broadcaster) << c.name;
  }
}

// Returns the output as text, or "<length>" when no buffer was handed out, so one comparison
// covers both outcomes. The status goes out through `result`.
std::string AuthDataText(CQVLUserInfo& user, int mode, uint32_t* result) {
  BIN out{7, nullptr};  // "untouched" shows as length 7
  *result = user.UpdateAuthData(mode, &out, kSalt, kNow);
  std::string text = out.data == nullptr ? "<" + std::to_string(out.length) + ">"
                                         : std::string(reinterpret_cast<const char*>(out.data), out.length);
  // The buffer belongs to the caller and is released with free. The text has been copied by then,
  // and free accepts the null pointer of the untouched case.
  std::free(out.data);
  return text;
}

TEST(UserInfoTest, UpdateAuthDataGivesTheUtf8CookieWithAFreshRelayToken) {
  CQVLUserInfo user;
  // Starting at 1 makes the later check for 0 prove that the call reported success.
  uint32_t result = 1;
  EXPECT_EQ(AuthDataText(user, 1, &result), "<7>") << "no login information leaves the output untouched";
  EXPECT_EQ(result, 0u);

  // A cast token alone is enough to count as login information: from here on a complete cookie
  // comes out, even with the other values empty. Mode 1 still leaves the token out.
  user.SetValue(u"CAST_TOKEN", u"c1");
  EXPECT_EQ(AuthDataText(user, 1, &result), "RZ_CU=;TS=;HTS=;HIP=;PROF=;PL_ID=;PL_UID=;PL_NICK=;NSID=;QVL_RELAY=;"
                                            "XAUTH=;ZEPH_AUTH=;CAST_TOKEN=");
  EXPECT_EQ(AuthDataText(user, 2, &result), "RZ_CU=;TS=;HTS=;HIP=;PROF=;PL_ID=;PL_UID=;PL_NICK=;NSID=;QVL_RELAY=;"
                                            "XAUTH=;ZEPH_AUTH=;CAST_TOKEN=c1");

  ASSERT_EQ(user.ParseAuth(u"RZ_CU=r;TS=t;HTS=h;PROF=p;PL_ID=\u00e9"), 0u);
  // The relay value is placed where mode 1 looks for it. The refreshed token then appears in the
  // cookie under QVL_RELAY, as the cookie has no QVL_RELAY_VW piece. PL_ID comes out as the raw
  // UTF-8 bytes C3 A9, not URL-encoded as SetUserInfo does with a nickname.
  user.SetValue(u"QVL_RELAY_VW", u"user7:a:b");
  EXPECT_EQ(AuthDataText(user, 1, &result),
            "RZ_CU=r;TS=t;HTS=h;HIP=;PROF=p;PL_ID=\xc3\xa9;PL_UID=;PL_NICK=;NSID=;"
            "QVL_RELAY=user7:1700000000:61ca183554c1b328d12906d8b8af0844;XAUTH=;ZEPH_AUTH=;CAST_TOKEN=");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(user.UpdateAuthData(1, nullptr, kSalt, kNow), qvl::kResultInvalidArgument);
}

TEST(UserInfoTest, TimedAuthTokenIsTheTextsTheTimeAndTheKeyedDigest) {
  // The second text appears twice, once on each side of '|'.
  EXPECT_EQ(qvl::MakeTimedAuthToken("a", "b", kNow, kSalt), "a:b|b:1700000000:e917c2bfd33b1438fe7a90d1d52313a8");
}

// The exports work on the process's user data.
class UserExportsTest : public ::testing::Test {
 protected:
  // The user data is one instance for the whole process, so it is emptied before and after each
  // test to keep values from leaking in either direction.
  void SetUp() override { QVL_ResetAuth(); }
  void TearDown() override { QVL_ResetAuth(); }
  static CQVLUserInfo& User() { return CQVLUserInfo::Instance(); }
};

TEST_F(UserExportsTest, SetCookieRefusesNullAndEmptyAndReportsIncompleteCookies) {
  ASSERT_EQ(QVL_SetCookie(u"RZ_CU=r;TS=t;HTS=h;PROF=p"), 0u);
  EXPECT_EQ(QVL_SetCookie(nullptr), 0xE0000001u);
  EXPECT_EQ(QVL_SetCookie(u""), 0xE0000001u);
  // The refused calls leave the earlier cookie in place.
  EXPECT_EQ(User().Value(u"RZ_CU"), u"r");
  // A text with HIP alone succeeds because completeness is judged on the stored values, and the
  // four login values are still held from the first call. After the clearing below, RZ_CU alone is
  // reported as incomplete, though it is stored.
  EXPECT_EQ(QVL_SetCookie(u"HIP=1.2.3.4"), 0u);
  QVL_ClearCookie();
  EXPECT_EQ(QVL_SetCookie(u"RZ_CU=r"), 0xE0000003u);
  EXPECT_EQ(User().Value(u"RZ_CU"), u"r");
}

TEST_F(UserExportsTest, AuthTextsNarrowAndWide) {
  QVL_SetAuthA("RZ_CU=r;TS=t;HTS=h;PROF=p;PL_NICK=\xea\xb9\x80");
  EXPECT_FALSE(User().IsEmpty());
  EXPECT_EQ(User().Value(u"PL_NICK"), u"\uae40");
  // Null texts are ignored. The PROF text that follows shows that the setters still work
  // afterwards.
  QVL_SetAuthA(nullptr);
  QVL_SetAuthW(nullptr);
  QVL_SetAuthW(u"PROF=q");
  EXPECT_EQ(User().Value(u"PROF"), u"q");
}

TEST_F(UserExportsTest, SetUserInfoAndTheTimedTokens) {
  EXPECT_EQ(QVL_SetUserInfo(u"id", nullptr, u"a b"), 0);
  EXPECT_EQ(User().Value(u"PL_ID"), u"id");
  // A null argument is stored as an empty value and does not fail the call.
  EXPECT_EQ(User().Value(u"PL_UID"), u"");
  EXPECT_EQ(User().Value(u"PL_NICK"), u"a%20b");

  QVL_SetXAuth("a", nullptr);
  // With one of the two texts null no token is made.
  EXPECT_EQ(User().Value(u"XAUTH"), u"");
  QVL_SetXAuth("a", "b");
  QVL_SetZephAuth("c", "d");
  // a:b|b:T:digest, with a 32-digit lower-case digest.
  const std::string xauth = qvl::WideToUTF8(User().Value(u"XAUTH"));
  // The exports take neither a time nor a salt, so the digest cannot be predicted here and the
  // test checks the token's shape. Calling rfind with position 0 is a prefix test.
  ASSERT_EQ(xauth.rfind("a:b|b:", 0), 0u) << xauth;
  const size_t last = xauth.rfind(':');
  EXPECT_EQ(xauth.size() - last - 1, 32u);
  EXPECT_EQ(xauth.find_first_not_of("0123456789abcdef", last + 1), std::string::npos);
  EXPECT_EQ(qvl::WideToUTF8(User().Value(u"ZEPH_AUTH")).rfind("c:d|d:", 0), 0u);
}

TEST_F(UserExportsTest, NoCookieValueOrTokenReachesTheLog) {
  // The capture has to exist before the first export runs, or the lines of that call would be
  // missed.
  wextest::LogCapture log;
  const char* secrets[] = {"secretRZ", "secretHTS", "relayid", "relaypart2", "relaypart3", "xauthA", "xauthB", "castTok"};
  QVL_SetCookie(u"RZ_CU=secretRZ;TS=1;HTS=secretHTS;PROF=p");
  QVL_SetCookie(u"RZ_CU=secretRZ");  // the error line names no value either
  User().SetValue(u"QVL_RELAY", u"relayid:relaypart2:relaypart3");
  User().SetValue(u"CAST_TOKEN", u"castTok");
  QVL_SetXAuth("xauthA", "xauthB");
  BIN out{0, nullptr};
  ASSERT_EQ(User().UpdateAuthData(2, &out, kSalt, kNow), 0u);
  std::free(out.data);
  const std::string text = log.Text();
  // This check keeps the test honest: with an empty capture, all the searches for absent secrets
  // below would pass without proving anything.
  EXPECT_NE(text.find("parse auth data"), std::string::npos) << "the capture sees the engine's lines";
  for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_EQ(text.find(kSalt), std::string::npos);
}

}  // namespace
