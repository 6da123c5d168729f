/*
 * Checks the packing of version numbers, the version found for the engine library, and what the
 * system queries say about this machine. Exact values are compared only where the test can work
 * them out itself, from the build file, a temporary folder or a variable it sets; the rest is held
 * to plausible ranges. Two tests change environment variables, which belong to the whole process,
 * and put them back or remove them at the end.
 */
#include "util/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "openssl_cli.h"
#include "testing/process.h"
#include "util/library_version.h"

namespace {

TEST(FileVersion, PacksFourHexDigits) {
  struct Case {
    unsigned major, minor, build, revision;
    uint16_t packed;
    const char* text;
  } cases[] = {
      {1, 2, 3, 4, 0x1234, "1.2.3.4"},
      {0, 0, 0, 0, 0, "0.0.0.0"},
      {1, 0, 0, 16, 0x1010, "1.0.0.16"},  // 16 spills into the build digit
      {0, 0, 17, 0, 0x0110, "0.0.17.0"},
      {15, 15, 15, 15, 0xffff, "15.15.15.15"},
      {16, 0, 0, 0, 0x0000, "16.0.0.0"},  // kept to 16 bits
  };
  for (const Case& c : cases) {
    vesk::FileVersion version = vesk::MakeFileVersion(c.major, c.minor, c.build, c.revision);
    EXPECT_EQ(version.packed, c.packed) << c.text;
    EXPECT_EQ(version.text, c.text);
  }
}

TEST(FileVersion, EngineLibraryHasTheProjectVersion) {
  // The version constants must follow project(... VERSION a.b.c.d) of the build.
  const std::filesystem::path root = VESK_TEST_SOURCE_ROOT;
  std::string cmake = vesk_test::ReadFile(root / "CMakeLists.txt");
  std::smatch match;
  // Fatal on a mismatch, because the four groups are converted to numbers next. A project version
  // with fewer than four parts does not match.
  ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(\s*\w+\s+VERSION\s+(\d+)\.(\d+)\.(\d+)\.(\d+))")))
      << root;
  vesk::FileVersion expected = vesk::MakeFileVersion(std::stoul(match[1]), std::stoul(match[2]),
                                                     std::stoul(match[3]), std::stoul(match[4]));
  vesk::FileVersion version = vesk::GetFileVersion(vesk::kEngineLibraryFileName);
  EXPECT_EQ(version.text, expected.text);
  EXPECT_EQ(version.packed, expected.packed);
  EXPECT_NE(version.packed, 0) << "0 reads as a failure to learn the library version";

  // A library other than the engine's gets the zero version, even a real one that is present.
  vesk::FileVersion other = vesk::GetFileVersion("libc.so.6");
  EXPECT_EQ(other.text, "0.0.0.0");
  EXPECT_EQ(other.packed, 0);
}

TEST(SystemInfo, DescribesThisMachine) {
  std::string os = vesk::GetOsVersion();
  EXPECT_FALSE(os.empty());
  EXPECT_EQ(os.back() != ' ', true) << os;
  std::string cpu = vesk::GetProcessorName();
  // The name may be unknown and empty; front() and back() must not be called then.
  if (!cpu.empty()) {
    EXPECT_NE(cpu.front(), ' ');
    EXPECT_NE(cpu.back(), ' ');
    EXPECT_LE(cpu.size(), 48u);
  }
  uint32_t memory = vesk::GetTotalMemoryMiB();
  EXPECT_GT(memory, 64u);
  // In MiB, so the accepted range runs from 64 MiB to 64 TiB.
  EXPECT_LT(memory, 64u * 1024 * 1024);
}

TEST(SystemInfo, AppDataFolderAndItsDiskSpace) {
  testsupport::TempDir dir("appdata");
  const char* saved = std::getenv("APPDATA");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `saved` only
  // tells whether the variable was set.
  std::string restore = saved ? saved : "";
  setenv("APPDATA", dir.path().c_str(), 1);
  EXPECT_EQ(vesk::GetAppDataPath(), dir.path());
  std::filesystem::space_info space = std::filesystem::space(dir.path());
  vesk::DiskSpace disk = vesk::GetAppDataDiskSpace();
  // Bytes to GiB, rounded down.
  EXPECT_EQ(disk.capacity_gib, static_cast<uint32_t>(space.capacity >> 30));
  // Free space can change between two queries, so it is only held against the capacity.
  EXPECT_LE(disk.available_gib, disk.capacity_gib);

  // A folder that does not exist must give zeros rather than an exception.
  setenv("APPDATA", (dir.path() / "missing").c_str(), 1);
  vesk::DiskSpace none = vesk::GetAppDataDiskSpace();
  EXPECT_EQ(none.capacity_gib, 0u);
  EXPECT_EQ(none.available_gib, 0u);
  if (saved) {
    setenv("APPDATA", restore.c_str(), 1);
  } else {
    unsetenv("APPDATA");
  }
}

TEST(SystemInfo, EnvironmentPathAndWidening) {
  setenv("VESK_TEST_PATH_VALUE", "/some/where", 1);
  EXPECT_EQ(vesk::GetEnvironmentPath("VESK_TEST_PATH_VALUE"), std::filesystem::path("/some/where"));
  // Set but empty and not set at all give the same empty path.
  setenv("VESK_TEST_PATH_VALUE", "", 1);
  EXPECT_TRUE(vesk::GetEnvironmentPath("VESK_TEST_PATH_VALUE").empty());
  unsetenv("VESK_TEST_PATH_VALUE");
  EXPECT_TRUE(vesk::GetEnvironmentPath("VESK_TEST_PATH_VALUE").empty());
  EXPECT_EQ(vesk::WidenAscii("vesk.dll"), u"vesk.dll");
}

}  // namespace
