/*
 * Checks the launch event both as the JSON text WembaEvent produces and as a local collector
 * receives it. The fixture sets up a scratch installation, the registry value that points to it
 * and a machine id file, from which the event's version, install date and user ids are filled.
 * SendAndReceive sends one event, waits for it, keeps the raw body for exact text checks and
 * returns it parsed for checks of single members.
 */
#include "host/wemba_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "host/host_utilities.h"
#include "host/web_log.h"
#include "host_test_env.h"
#include "platform/registry.h"

namespace {

using namespace std::chrono_literals;

TEST(WembaEventJson, KeyOrderNullsAndUtf8AreExact) {
  WembaEvent e;
  e.access_time = "2026-03-05 07:08:09";
  // The access time above, read as UTC, in milliseconds since 1970, with 12 ms added.
  e.access_timestamp = "1772694489012";
  e.svcdomain = "svc";
  e.action_type = "App";
  e.action_name = "\xec\x95\xb1\xec\x8b\xa4\xed\x96\x89";
  e.action_kind = "AppLaunch";
  e.uuid = "u";
  e.tuid = "t";
  e.suid = "s";
  e.tsid = "i";
  e.app_install_date = "";
  e.app_version = "1.0.0.0";
  e.os = "windows";
  e.os_version = "6.1";
  e.user_agent = "VantorHls";
  // The keys are sorted at every level. The deployment, section and sdk values come from the
  // event's defaults, and language and screen are written as null rather than left out.
  EXPECT_EQ(e.ToJson(),
            "{\"action\":{\"kind\":\"AppLaunch\",\"name\":\"\xec\x95\xb1\xec\x8b\xa4\xed\x96\x89\",\"type\":\"App\"},"
            "\"common\":{\"access_time\":\"2026-03-05 07:08:09\",\"access_timestamp\":\"1772694489012\","
            "\"deployment\":\"production\",\"section\":\"-\",\"svcdomain\":\"svc\"},"
            "\"custom_props\":{\"user_agent\":\"VantorHls\"},"
            "\"env\":{\"app_version\":\"1.0.0.0\",\"language\":null,\"os\":\"windows\",\"os_version\":\"6.1\","
            "\"screen\":null},"
            "\"sdk\":{\"type\":\"PC\",\"version\":\"1.0.0\"},"
            "\"user\":{\"app_install_date\":\"\",\"suid\":\"s\",\"tsid\":\"i\",\"tuid\":\"t\",\"uuid\":\"u\"}}");
}

TEST(WembaEventJson, InvalidUtf8NeverThrows) {
  WembaEvent e;
  e.user_agent = "\xff\xfe";
  // Neither byte can occur in UTF-8, so each one is replaced by U+FFFD, the bytes EF BF BD, and
  // two bad bytes give two replacements.
  EXPECT_NE(e.ToJson().find("\"user_agent\":\"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
}

class WembaLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(collectors_.ok());
    CWebLog::SetCollectorAddress(collectors_.collector().Address());
    // An installed manager and streamer host, built with this library's version marker.
    program_dir_ = scratch_.path() / "install";
    std::filesystem::create_directories(program_dir_);
    std::filesystem::copy_file(testsupport::ExecutableDir() / "host_tests", program_dir_ / "VeskLive.exe");
    // The event finds the installed programs through this value, so it has to be written before
    // anything is sent.
    ASSERT_TRUE(platform::WriteRegistryText(platform::RegistryHive::kCurrentUser, "Software\\OrvelVantor",
                                            "ProgramFolder", program_dir_.string()));
    scratch_.WriteFile(scratch_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  }

  // The count is the total the collector should have by then, not the number sent by this call: 1
  // for a test's first event, 2 for its second. If too few arrive the result is a null value,
  // which callers must check before they read members.
  nlohmann::json SendAndReceive(int32_t kind, size_t count) {
    CWembaLog::SendAppLaunchFor(kind);
    EXPECT_TRUE(collectors_.collector().WaitForCount(count, 20s));
    auto got = collectors_.collector().Received();
    EXPECT_EQ(got.size(), count);
    if (got.size() < count) return {};
    last_body_ = got[count - 1].body;
    return nlohmann::json::parse(last_body_);
  }

  hosttest::ScratchEnvironment scratch_;
  hosttest::CollectorEnvironment collectors_;
  std::filesystem::path program_dir_;
  std::string last_body_;
};

TEST_F(WembaLogTest, EventReachesTheCollectorByteExact) {
  nlohmann::json first = SendAndReceive(5, 1);
  ASSERT_FALSE(first.is_null());
  // What arrived is exactly what the event dumps: re-dumping the parse gives it back.
  EXPECT_EQ(first.dump(), last_body_);
  // rfind with position 0 matches only at the start, so this tests how the body begins.
  EXPECT_EQ(last_body_.rfind("{\"action\":{\"kind\":\"AppLaunch\",\"name\":\"\xec\x95\xb1\xec\x8b\xa4\xed\x96\x89\","
                             "\"type\":\"App\"},\"common\":{",
                             0),
            0u);
  EXPECT_NE(last_body_.find("\"language\":null"), std::string::npos);
  EXPECT_NE(last_body_.find("\"screen\":null"), std::string::npos);
  EXPECT_EQ(first["custom_props"]["user_agent"], "LiveVesk");
  // VeskLive.exe is a copy of this test program, so its version is the one this program reports
  // for itself.
  EXPECT_EQ(first["env"]["app_version"], ThisProgramVersion());
  EXPECT_EQ(first["env"]["os"], "windows");
  EXPECT_TRUE(std::regex_match(first["user"]["app_install_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(first["common"]["access_timestamp"].get<std::string>(), std::regex(R"(\d{13})")));
  // Ten hex digits, an underscore and a stamp of 15 digits.
  std::regex id(R"([0-9A-Fa-f]{10}_\d{15})");
  for (const char* key : {"uuid", "tuid", "suid", "tsid"}) {
    EXPECT_TRUE(std::regex_match(first["user"][key].get<std::string>(), id)) << key;
  }

  // A second event for another kind: new random ids, the same machine heads.
  nlohmann::json second = SendAndReceive(3, 2);
  ASSERT_FALSE(second.is_null());
  // The kind selects the program that is reported: 5 gives LiveVesk, 3 gives VantorHls and 0 gives
  // VantorManager.
  EXPECT_EQ(second["custom_props"]["user_agent"], "VantorHls");
  EXPECT_EQ(second["env"]["app_version"], "");  // no Halvane.exe installed
  EXPECT_EQ(second["user"]["app_install_date"], "");
  EXPECT_NE(second["user"]["suid"], first["user"]["suid"]);
  EXPECT_NE(second["user"]["tsid"], first["user"]["tsid"]);
  for (const char* key : {"uuid", "tuid"}) {
    // Only the ten characters before the underscore are compared, because the stamp after it may
    // differ between the two events.
    EXPECT_EQ(second["user"][key].get<std::string>().substr(0, 10), first["user"][key].get<std::string>().substr(0, 10));
  }
  // The head and the tail of the machine id, as the collector expects them.
  EXPECT_EQ(first["user"]["uuid"].get<std::string>().substr(0, 11), "0123456789_");
  // The last ten of the 32 digits are 6789abcdef. The line end in the file must not count, or the
  // tail would be shifted by one.
  EXPECT_EQ(first["user"]["tuid"].get<std::string>().substr(0, 11), "6789abcdef_");
}

TEST_F(WembaLogTest, WithoutAMachineIdTheMachineIdsAreOnlyTheStamp) {
  // SetUp wrote this file, so it is removed before sending. The event must still go out, with
  // nothing in front of the underscore in uuid and tuid.
  std::filesystem::remove(scratch_.path() / "machine-id");
  nlohmann::json event = SendAndReceive(0, 1);
  ASSERT_FALSE(event.is_null());
  std::regex stamp_only(R"(_\d{15})");
  EXPECT_TRUE(std::regex_match(event["user"]["uuid"].get<std::string>(), stamp_only));
  EXPECT_TRUE(std::regex_match(event["user"]["tuid"].get<std::string>(), stamp_only));
  EXPECT_EQ(event["custom_props"]["user_agent"], "VantorManager");
}

}  // namespace
