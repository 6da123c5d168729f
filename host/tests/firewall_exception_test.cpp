/*
 * Runs the firewall calls against a scratch environment and reads the result back from the
 * platform's record. Rules pile up, one per call, and go by name, while an authorised application
 * is kept once per exact path.
 */
#include "host/firewall_exception.h"

#include <gtest/gtest.h>

#include "host/host_utilities.h"
#include "host_test_env.h"
#include "platform/firewall_record.h"

namespace {

TEST(FirewallException, RulesAreRecordedPerCallAndDeletedByName) {
  hosttest::ScratchEnvironment scratch;
  AddFirewallRule(L"VESK Live Agent");
  AddFirewallRule(L"VESK Live Agent");
  AddFirewallRule(L"Orvel HLS Olvenar");
  auto rules = platform::ListFirewallRules();
  ASSERT_EQ(rules.size(), 3u);
  // Widened characters are cut back one by one, which holds for a path in plain ASCII.
  std::wstring wide_self = GetModulePath();
  std::string self(wide_self.begin(), wide_self.end());
  EXPECT_EQ(rules[0].kind, "rule");
  EXPECT_EQ(rules[0].name, "VESK Live Agent");
  EXPECT_EQ(rules[0].program, self);
  // The answer is the number deleted: both rules of that name, leaving the third.
  EXPECT_EQ(platform::DeleteFirewallRules("VESK Live Agent"), 2);
  rules = platform::ListFirewallRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Orvel HLS Olvenar");
}

TEST(FirewallException, AuthorisedApplicationIsEnabledAgainNotDuplicated) {
  hosttest::ScratchEnvironment scratch;
  AddFirewallException(L"/Apps/X.exe", L"Q");
  AddFirewallException(L"/Apps/X.exe", L"Q");
  AddFirewallException(L"/apps/x.exe", L"Q");  // the path is kept as it is, case included
  auto rules = platform::ListFirewallRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].program, "/Apps/X.exe");
  EXPECT_EQ(rules[1].program, "/apps/x.exe");
  EXPECT_TRUE(rules[0].enabled);
}

TEST(FirewallException, NamesThatWouldBreakTheRecordAreRefused) {
  hosttest::ScratchEnvironment scratch;
  AddFirewallRule(L"evil\nrule\tx");
  EXPECT_TRUE(platform::ListFirewallRules().empty());
}

TEST(FirewallException, ElevationPolicyIsModuleNotFound) {
  // The result is a signed, negative HRESULT, so it is compared unsigned; its low word 0x7E is
  // 126, Windows' "module not found".
  EXPECT_EQ(static_cast<uint32_t>(RefreshElevationPolicy()), 0x8007007Eu);
}

}  // namespace
