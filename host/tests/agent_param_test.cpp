/*
 * Checks how AgentParam::Parse turns key=value text joined by & into fields. A table drives the
 * main test, which parses each text with reset on and compares all fields with the defaults plus
 * the case's own changes. Separate tests cover null text, parsing without reset and the shared
 * instance.
 */
#include "host/agent_param.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fields a case expects; everything else must hold its default.
struct Expect {
  int32_t loglevel = 0;
  uint16_t a_port = 7283, s_port = 7488, r_port = 9182, v_port = 7490;
  std::wstring deploy;
  bool auth_player = false, check_lib = false, qt = false;
};

struct Case {
  const char* name;
  std::wstring text;
  Expect expect;
};

// Starts from the defaults, so a case states only what differs. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything.
Expect With(void (*edit)(Expect&)) {
  Expect e;
  edit(e);
  return e;
}

// An empty item ends parsing: "&loglevel=3" sets nothing, and "loglevel=3&&qt=1" never reaches qt.
// Numbers saturate to 32 bits first, then ports keep the low 16: 70000 - 65536 = 4464, while -1
// and INT32_MAX both give 0xFFFF. The lowest int is written as -2147483647 - 1 because 2147483648
// does not fit an int.
const Case kCases[] = {
    {"empty text", L"", Expect{}},
    {"two keys", L"loglevel=3&s_port=8000", With([](Expect& e) { e.loglevel = 3, e.s_port = 8000; })},
    {"leading & sets nothing", L"&loglevel=3", Expect{}},
    {"doubled & stops parsing", L"loglevel=3&&qt=1", With([](Expect& e) { e.loglevel = 3; })},
    {"trailing &", L"loglevel=3&", With([](Expect& e) { e.loglevel = 3; })},
    {"keys are case-sensitive", L"LOGLEVEL=3", Expect{}},
    {"leading blank before the key", L" loglevel=3", Expect{}},
    {"key without =", L"loglevel3", Expect{}},
    {"digits then junk", L"loglevel=5x", With([](Expect& e) { e.loglevel = 5; })},
    {"no digits", L"loglevel=abc", Expect{}},
    {"negative", L"loglevel=-2", With([](Expect& e) { e.loglevel = -2; })},
    {"blank before the number", L"loglevel= 4", With([](Expect& e) { e.loglevel = 4; })},
    {"saturates high", L"loglevel=99999999999", With([](Expect& e) { e.loglevel = 2147483647; })},
    {"saturates low", L"loglevel=-99999999999", With([](Expect& e) { e.loglevel = -2147483647 - 1; })},
    {"port takes low 16 bits", L"s_port=70000", With([](Expect& e) { e.s_port = 4464; })},
    {"saturated port takes low 16 bits of INT32_MAX", L"r_port=99999999999", With([](Expect& e) { e.r_port = 0xFFFF; })},
    {"negative port", L"a_port=-1", With([](Expect& e) { e.a_port = 0xFFFF; })},
    {"v_port", L"v_port=1234", With([](Expect& e) { e.v_port = 1234; })},
    {"flag 2 is true", L"qt=2", With([](Expect& e) { e.qt = true; })},
    {"flag -1 is true", L"qt=-1", With([](Expect& e) { e.qt = true; })},
    {"flag 0 is false", L"qt=0", Expect{}},
    {"flag x is false", L"qt=x", Expect{}},
    {"flags", L"auth_player=1&check_lib=1", With([](Expect& e) { e.auth_player = true, e.check_lib = true; })},
    {"deploy cleared by an empty value", L"deploy=beta&deploy=", Expect{}},
    {"last deploy wins", L"deploy=sandbox&deploy=dev", With([](Expect& e) { e.deploy = L"dev"; })},
    {"deploy cut to 127", L"deploy=" + std::wstring(200, L'd'), With([](Expect& e) { e.deploy = std::wstring(127, L'd'); })},
    {"unknown key ignored", L"colour=red&loglevel=1", With([](Expect& e) { e.loglevel = 1; })},
    {"the launch string", L"loglevel=0&s_port=7488&r_port=9183&auth_player=0&check_lib=1&qt=0",
     With([](Expect& e) { e.r_port = 9183, e.check_lib = true; })},
};

TEST(AgentParamParse, FollowsTheTableWithReset) {
  for (const Case& c : kCases) {
    AgentParam p;
    p.loglevel = 42;  // must be reset
    p.qt = true;
    // A failed ASSERT ends the whole test, leaving later cases unrun; the EXPECT checks below
    // carry on, and the case name tells which row failed.
    ASSERT_EQ(p.Parse(c.text.c_str(), true), 0) << c.name;
    EXPECT_EQ(p.loglevel, c.expect.loglevel) << c.name;
    EXPECT_EQ(p.a_port, c.expect.a_port) << c.name;
    EXPECT_EQ(p.s_port, c.expect.s_port) << c.name;
    EXPECT_EQ(p.r_port, c.expect.r_port) << c.name;
    EXPECT_EQ(p.v_port, c.expect.v_port) << c.name;
    EXPECT_EQ(std::wstring(p.deploy), c.expect.deploy) << c.name;
    // The last element must stay the terminator, which is why the 200-character deploy is expected
    // to keep 127.
    EXPECT_EQ(p.deploy[127], L'\0') << c.name;
    EXPECT_EQ(p.auth_player, c.expect.auth_player) << c.name;
    EXPECT_EQ(p.check_lib, c.expect.check_lib) << c.name;
    EXPECT_EQ(p.qt, c.expect.qt) << c.name;
  }
}

TEST(AgentParamParse, NullTextChangesNothingEvenWithReset) {
  AgentParam p;
  // The value 9 differs from the default 0, so a reset done before the null check would show up
  // here.
  p.loglevel = 9;
  EXPECT_EQ(p.Parse(nullptr, true), -1);
  EXPECT_EQ(p.loglevel, 9);
}

TEST(AgentParamParse, WithoutResetKeepsWhatTheTextDoesNotName) {
  AgentParam p;
  ASSERT_EQ(p.Parse(L"loglevel=2&deploy=dev", true), 0);
  // Only s_port is named here, so loglevel and deploy must survive from the first call.
  ASSERT_EQ(p.Parse(L"s_port=1", false), 0);
  EXPECT_EQ(p.loglevel, 2);
  EXPECT_EQ(p.s_port, 1);
  EXPECT_EQ(std::wstring(p.deploy), L"dev");
}

TEST(AgentParamParse, ProcessRecordIsOneAndStartsWithDefaults) {
  AgentParam& a = AgentParam::GetInstance();
  // Comparing addresses proves that both calls return the same object, not equal copies.
  EXPECT_EQ(&a, &AgentParam::GetInstance());
  // This holds only while no earlier test in the process changes the shared record; the tests
  // above parse into local objects.
  EXPECT_EQ(a.a_port, 7283);
}

}  // namespace
