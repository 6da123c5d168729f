/*
 * Checks the building blocks of the configuration exchange with the server: making a client
 * secret, wrapping it with the server's RSA key for a query, opening values the server encrypted,
 * reading answer members and following the server's clock. The opposite side is played by the
 * imitation helpers, which decrypt what the client wraps and encrypt what the client must open.
 * The remaining tests cover ids placed in URLs, service names and the short body text for
 * messages.
 */
#include "server/config_exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/operator/config_crypto.h"

namespace vesk {
namespace {

namespace imitation = testsupport::imitation;

// Plays the server's side: the hex MD5 of the key source is the AES key, and the encrypted result
// is sent as base64. A failed encryption gives an empty string, so the test asserts that its
// sample is not empty before relying on it.
std::string Seal(const std::string& key_source, const std::string& text) {
  auto sealed = imitation::AesCbcEncrypt(imitation::Md5Hex(key_source), text);
  return sealed ? imitation::Base64Encode(*sealed) : std::string();
}

// A % with fewer than two characters after it is copied as it stands. Two characters that do not
// start with a hex number make std::stoi throw, which fails the test.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(ConfigExchangeTest, SecretTimestampIsUtcPlusNineHours) {
  struct Case {
    int64_t now;
    const char* expected;
  } const cases[] = {
      {1700000000, "20231115071320"},  // 22:13:20 UTC on 14 November 2023
      {0, "19700101090000"},
      {1704034800 - 1, "20231231235959"},  // one second before midnight at UTC+9
      {1704034800, "20240101000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientSecretTimestamp(c.now), c.expected) << c.now;
}

// Both secrets use the same second, so their 14-digit timestamps agree and just the first ten
// bytes can tell them apart.
TEST(ConfigExchangeTest, ClientSecretIsTenRandomBytesThenTimestamp) {
  auto a = MakeClientSecret(1700000000);
  auto b = MakeClientSecret(1700000000);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 24u);
  EXPECT_EQ(a->substr(10), "20231115071320");
  EXPECT_NE(a->substr(0, 10), b->substr(0, 10));
}

TEST(ConfigExchangeTest, ServerKeyQueryUnwrapsWithThePrivateKey) {
  auto pair = imitation::RsaKeyPair::Generate(2048);
  ASSERT_TRUE(pair);
  // The length is given because the first byte is zero, where a plain C string would end. The
  // other bytes include the characters with a meaning in URLs and base64, to show that the secret
  // passes through unchanged.
  const std::string secret = std::string("\x00\x01\xff\x7f%+/=ab", 10) + "20231115071320";
  const std::string query = ServerKeyQuery(secret, pair->PublicKeyPem());
  ASSERT_FALSE(query.empty());
  // In a query an unescaped + may be read as a space, which would spoil the base64 text.
  EXPECT_EQ(query.find_first_of("+/="), std::string::npos) << "base64 must be escaped";
  // Undone in reverse order: percent escapes, then base64, then RSA with the private key.
  auto cipher = imitation::Base64Decode(PercentDecode(query));
  ASSERT_TRUE(cipher);
  EXPECT_EQ(pair->Decrypt(*cipher), secret);

  EXPECT_EQ(ServerKeyQuery(secret, "not a key"), "");
  EXPECT_EQ(ServerKeyQuery("", pair->PublicKeyPem()), "");
}

// Failure is an empty optional, and a value that decrypts to nothing is refused too, although it
// was sealed under the right key. The cut to 32 bytes leaves whole 16-byte AES blocks, so the
// length alone does not show that data is missing.
TEST(ConfigExchangeTest, ProtectedValuesOpenOnlyWholeAndUnderTheirKey) {
  const std::string sealed = Seal("server-key", R"({"version":3})");
  const std::string long_sealed = Seal("server-key", std::string(40, 'x'));
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(OpenProtectedValue(sealed, "server-key"), R"({"version":3})");
  struct Case {
    const char* name;
    std::string value;
    std::string key_source;
  } const cases[] = {
      {"wrong key", sealed, "other-key"},
      {"empty key source", sealed, ""},
      {"truncated base64", sealed.substr(0, sealed.size() - 7), "server-key"},
      {"one block cut off", imitation::Base64Encode(imitation::Base64Decode(long_sealed)->substr(0, 32)), "server-key"},
      {"only an IV", imitation::Base64Encode(std::string(16, 'i')), "server-key"},
      {"not base64", "!!!not base64!!!", "server-key"},
      {"empty", "", "server-key"},
      {"empty plain text", Seal("server-key", ""), "server-key"},
  };
  for (const Case& c : cases) EXPECT_FALSE(OpenProtectedValue(c.value, c.key_source)) << c.name;
  EXPECT_EQ(KeyOf(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Types are not converted: "1700" and true are no times, and null is a wrong type, not an absent
// member. A fraction is cut, 12.9 to 12. Numbers beyond int64_t are refused, and so is its largest
// value, 9223372036854775807.
TEST(ConfigExchangeTest, AnswerMembersAreTypeChecked) {
  struct Case {
    const char* body;
    MemberState text_state;
    MemberState time_state;
    int64_t time;
  } const cases[] = {
      {R"({"k":"v","t":1700000000000000})", MemberState::kPresent, MemberState::kPresent, 1700000000000000},
      {R"({"k":"","t":12.9})", MemberState::kPresent, MemberState::kPresent, 12},
      {R"({"k":5,"t":"1700"})", MemberState::kWrongType, MemberState::kWrongType, 0},
      {R"({"k":null,"t":null})", MemberState::kWrongType, MemberState::kWrongType, 0},
      {R"({"k":["v"],"t":true})", MemberState::kWrongType, MemberState::kWrongType, 0},
      {R"({"t":18446744073709551615})", MemberState::kAbsent, MemberState::kWrongType, 0},
      {R"({"t":1e300})", MemberState::kAbsent, MemberState::kWrongType, 0},
      {R"({"t":9223372036854775807})", MemberState::kAbsent, MemberState::kWrongType, 0},
      {R"({})", MemberState::kAbsent, MemberState::kAbsent, 0},
  };
  for (const Case& c : cases) {
    auto answer = ParseAnswer(c.body);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(ReadTextMember(*answer, "k").state, c.text_state) << c.body;
    const TimeMember time = ReadTimeMember(*answer, "t");
    EXPECT_EQ(time.state, c.time_state) << c.body;
    // The zero in the other rows is a filler, so the value is compared only when a time was read.
    if (time.state == MemberState::kPresent) {
      EXPECT_EQ(time.value, c.time) << c.body;
    }
  }
  // Valid JSON is not enough: the top level must be an object with nothing after it.
  for (const char* bad : {"", "{", "[1,2]", "\"text\"", "{\"a\":1} trailing", "{\"a\":\xff}", "null"}) {
    EXPECT_FALSE(ParseAnswer(bad)) << bad;
  }
}

// The base is in microseconds and the other arguments are in nanoseconds. A base of zero means
// that no server time is known, so the system time comes back. A base with no synchronisation
// moment is used as it is, with no elapsed time added.
TEST(ConfigExchangeTest, ClockFollowsTheBaseOnceKnown) {
  constexpr int64_t kSystem = 1'700'000'000'000'000'000;
  EXPECT_EQ(ServerClockNs(0, 0, 5'000, kSystem), kSystem);
  EXPECT_EQ(ServerClockNs(0, 123, 5'000, kSystem), kSystem);
  EXPECT_EQ(ServerClockNs(1'000'000, 0, 5'000, kSystem), 1'000'000'000);
  // One hour behind, 2.5 s after synchronisation.
  const int64_t base = kSystem / 1000 - 3'600'000'000;
  // 12.5 s less 10 s gives the 2.5 s that are added to the base.
  EXPECT_EQ(ServerClockNs(base, 10'000'000'000, 12'500'000'000, kSystem), base * 1000 + 2'500'000'000);
  // A configuration answer 40 ms after its request: half the round trip is added.
  EXPECT_EQ(ConfigTimeBase(1'700'000'000'000'000, 40'000'000), 1'700'000'000'020'000);
  EXPECT_EQ(ConfigTimeBase(5, 0), 5);
}

// Letters, digits, _ and - are accepted. Refusing every dot keeps out "..", and refusing % keeps
// out a slash written as an escape.
TEST(ConfigExchangeTest, OnlyPlainIdsMayEnterAUrl) {
  for (const char* good : {"chan_1", "ABC-def", "0", "a_b-c_D9"}) EXPECT_TRUE(IsServiceUrlId(good)) << good;
  for (const char* bad : {"", "a/b", "..", ".", "a?b", "a#b", "a b", "a%2F", "caf\xc3\xa9", "a\nb", "a.b"}) {
    EXPECT_FALSE(IsServiceUrlId(bad)) << bad;
  }
  // The longest accepted id has 128 characters.
  EXPECT_TRUE(IsServiceUrlId(std::string(128, 'a')));
  EXPECT_FALSE(IsServiceUrlId(std::string(129, 'a')));
  EXPECT_EQ(ServiceText(0), "yarro");
  EXPECT_EQ(ServiceText(1), "fennlive");
  EXPECT_EQ(ServiceText(2), "fennvod");
  // Numbers without a service of their own share one text.
  EXPECT_EQ(ServiceText(3), "default");
  EXPECT_EQ(ServiceText(255), "default");
}

TEST(ConfigExchangeTest, BodyDescriptionIsShortAndPrintable) {
  EXPECT_EQ(DescribeBody("{oops"), "(5 bytes) {oops");
  // The length is passed so that the zero byte belongs to the text; it and the line break each
  // show as a dot, which keeps the description on one line.
  EXPECT_EQ(DescribeBody(std::string("a\nb\0c", 5)), "(5 bytes) a.b.c");
  // The number is the full size, while the text stops after 64 characters and is marked with dots.
  EXPECT_EQ(DescribeBody(std::string(100, 'x')), "(100 bytes) " + std::string(64, 'x') + "...");
}

}  // namespace
}  // namespace vesk
