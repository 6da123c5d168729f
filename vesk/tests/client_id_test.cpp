/*
 * Checks how the client id is chosen and what the hardware texts behind it look like. A usable
 * user value in user.json in the working folder wins; in the other cases tried, the id is a
 * SHA-256 over the adapter, volume and processor texts, recomputed here with the openssl tool. The
 * fixture changes the working folder of the whole process and a later test changes APPDATA, so
 * both put back what they found.
 */
#include "util/client_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "openssl_cli.h"
#include "testing/process.h"

namespace {

using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::WriteFile;

// An empty string passes too, so callers that need a digest check its size separately.
bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test runs in a working folder of its own, as an engine process does.
class ClientId : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // TearDown runs before the members are destroyed, so the process has left the folder by the time
  // dir_ goes away.
  void TearDown() override { std::filesystem::current_path(previous_); }
  testsupport::TempDir dir_{"clientid"};
  std::filesystem::path previous_;
};

TEST_F(ClientId, ComesFromUserJsonWhenPresent) {
  WriteFile("user.json", R"({"user": "peer-A_01", "other": 3})");
  EXPECT_EQ(vesk::GetClientId(), "peer-A_01");
  WriteFile("user.json", R"({"user": "has spaces/and slashes"})");
  EXPECT_EQ(vesk::GetClientId(), "has spaces/and slashes") << "returned unchanged, not hashed";
}

TEST_F(ClientId, FallsBackToAStableHardwareDigest) {
  std::filesystem::remove("user.json");
  std::string fallback = vesk::GetClientId();
  // SHA-256 gives 32 bytes, written as two hex digits each.
  ASSERT_EQ(fallback.size(), 64u);
  EXPECT_TRUE(IsLowerHex(fallback)) << fallback;
  EXPECT_EQ(vesk::GetClientId(), fallback);

  // It is the SHA-256 of the three hardware texts, as the reference tool computes it.
  WriteFile("parts.txt", vesk::GetAdapterMacText() + vesk::GetVolumeSerialText() + vesk::GetCpuIdText());
  // With -r the tool prints the digest, a space and then the file name, so the text up to the
  // first space is the digest alone.
  ASSERT_TRUE(RunOpenssl(dir_.path(), {"dgst", "-sha256", "-r", "-out", "digest.txt", "parts.txt"}));
  std::string reference = ReadFile("digest.txt");
  EXPECT_EQ(fallback, reference.substr(0, reference.find(' ')));

  // Valid JSON without a non-empty string under user, JSON cut short, an empty file and bytes that
  // are not UTF-8 must all give the same id as no file at all.
  const char* unusable[] = {
      R"({"user": ""})", R"({"user": 42})", R"({"user": null})", R"({"name": "x"})", R"(["user"])",
      R"({"user": "x")", "", "\xff\xfe",
  };
  for (const char* text : unusable) {
    WriteFile("user.json", text);
    EXPECT_EQ(vesk::GetClientId(), fallback) << text;
  }
  // The file has to go first, because a folder cannot be created under a name that a regular file
  // holds.
  std::filesystem::remove("user.json");
  std::filesystem::create_directory("user.json");
  EXPECT_EQ(vesk::GetClientId(), fallback) << "a folder in place of the file";
}

TEST_F(ClientId, DeviceIdIgnoresUserJsonAndAdapters) {
  std::string device = vesk::GetDeviceId();
  ASSERT_EQ(device.size(), 32u);
  EXPECT_TRUE(IsLowerHex(device));
  WriteFile("user.json", R"({"user": "someone"})");
  EXPECT_EQ(vesk::GetDeviceId(), device);
}

TEST(HardwareTexts, HaveTheirFixedForms) {
  for (const std::string& text : {vesk::GetAdapterMacText(), vesk::GetVolumeSerialText(), vesk::GetCpuIdText()}) {
    EXPECT_TRUE(IsLowerHex(text)) << text;
  }
  std::string mac = vesk::GetAdapterMacText();
  EXPECT_TRUE(mac.empty() || mac.size() == 12) << mac;
  std::string serial = vesk::GetVolumeSerialText();
  EXPECT_TRUE(serial.empty() || serial.size() == 8) << serial;
  EXPECT_EQ(vesk::GetVolumeSerialText(), serial);
#if defined(__x86_64__)
  EXPECT_EQ(vesk::GetCpuIdText().size(), 8u);
#endif
}

TEST(HardwareTexts, VolumeSerialFollowsTheAppDataFolder) {
  testsupport::TempDir dir("appdata");
  const char* saved = std::getenv("APPDATA");
  // Copied at once, because setenv may invalidate the pointer that getenv returned; later saved is
  // only tested for null.
  std::string restore = saved ? saved : "";
  setenv("APPDATA", (dir.path() / "not" / "yet" / "made").c_str(), 1);
  std::string missing_folder = vesk::GetVolumeSerialText();
  setenv("APPDATA", dir.path().c_str(), 1);
  std::string existing_folder = vesk::GetVolumeSerialText();
  EXPECT_EQ(missing_folder, existing_folder) << "a folder not made yet lies on its parent's volume";
  setenv("APPDATA", "", 1);
  EXPECT_EQ(vesk::GetVolumeSerialText(), "");
  // An unset variable and an empty one are different states, so an unset one is removed again and
  // not set to an empty text.
  if (saved) {
    setenv("APPDATA", restore.c_str(), 1);
  } else {
    unsetenv("APPDATA");
  }
}

// Bit 0x02 of the first byte marks a locally administered address, so 02:42:... and fe:... drop
// out. The rest compare as numbers: 080000000000 beats 04ffffffffff although its later bytes are
// all zero. Two bytes a0 01 are padded on the left to 00000000a001.
TEST(AdapterMacTextOf, PicksTheLargestUniversallyAdministeredAddress) {
  using List = std::vector<std::vector<uint8_t>>;
  struct Case {
    const char* name;
    List addresses;
    const char* text;
  } cases[] = {
      {"none", {}, ""},
      {"one", {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, "001a2b3c4d5e"},
      {"largest wins", {{0x00, 0x01, 0, 0, 0, 1}, {0x08, 0, 0, 0, 0, 0}, {0x04, 0xff, 0xff, 0xff, 0xff, 0xff}},
       "080000000000"},
      {"locally administered only", {{0x02, 0x42, 0xac, 0x11, 0, 2}, {0xfe, 0, 0, 0, 0, 1}}, ""},
      {"locally administered skipped", {{0x02, 0x42, 0xac, 0x11, 0, 2}, {0x00, 0x50, 0x56, 0, 0, 1}}, "005056000001"},
      {"multicast bit does not matter", {{0x01, 0, 0, 0, 0, 1}}, "010000000001"},
      {"short address", {{0xa0, 0x01}}, "00000000a001"},
      {"eight bytes do not fit twelve digits", {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}, "000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk::AdapterMacTextOf(c.addresses), c.text) << c.name;
}

}  // namespace
