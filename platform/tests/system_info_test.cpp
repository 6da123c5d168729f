/*
 * Compares what the platform layer reports about the machine with a second source where there is
 * one: the stat tool for the volume serial, uname for the kernel release, and variables the test
 * sets itself for the data folder. Where there is none, for adapters, CPU and memory, it checks
 * only properties a valid answer must have.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/process.h"

namespace {

// The file-system id as the stat tool reports it (hex).
std::optional<uint64_t> FsidFromStatTool(const std::filesystem::path& path, const std::filesystem::path& out) {
  // The tool's output goes to a file, which is read back once the child has ended with status 0; a
  // failure on the way gives nullopt.
  auto child = testsupport::ChildProcess::Start({"stat", "-f", "-c", "%i", path.string()}, {}, out);
  if (!child) return std::nullopt;
  auto status = child->Wait(std::chrono::seconds(30));
  if (!status || *status != 0) return std::nullopt;
  std::FILE* file = std::fopen(out.c_str(), "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long value = 0;
  int got = std::fscanf(file, "%llx", &value);
  std::fclose(file);
  if (got != 1) return std::nullopt;
  return value;
}

TEST(VolumeSerial, FoldsTheFileSystemIdAndIsStable) {
  testsupport::TempDir scratch("fsid");
  auto dir = scratch.path();
  auto reference = FsidFromStatTool(dir, dir / "stat.txt");
  ASSERT_TRUE(reference);
  auto serial = platform::VolumeSerial(dir);
  // The serial is the low half of the id XORed with the high half: 0x0000000100000003 gives 3 ^ 1
  // = 2. Equal halves cancel to 0, which counts as no serial, just like an id of 0.
  uint32_t folded = static_cast<uint32_t>(*reference) ^ static_cast<uint32_t>(*reference >> 32);
  if (folded == 0) {
    EXPECT_FALSE(serial) << "a file system without an id gives no serial";
  } else {
    ASSERT_TRUE(serial);
    EXPECT_EQ(*serial, folded);
  }
  EXPECT_EQ(platform::VolumeSerial(dir), serial);
  EXPECT_FALSE(platform::VolumeSerial(dir / "no" / "such" / "folder"));
  EXPECT_FALSE(platform::VolumeSerial(""));
}

TEST(NetworkAdapterAddresses, LeavesOutLoopbackAndEmptyAddresses) {
  for (const auto& address : platform::NetworkAdapterAddresses()) {
    ASSERT_FALSE(address.empty());
    ASSERT_LE(address.size(), 8u);
    bool all_zero = true;
    for (uint8_t b : address) all_zero = all_zero && b == 0;
    EXPECT_FALSE(all_zero);
  }
}

TEST(Cpuid, LeafZeroNamesTheVendor) {
#if defined(__x86_64__)
  auto leaf0 = platform::Cpuid(0);
  ASSERT_TRUE(leaf0);
  // For leaf 0, EAX holds the highest basic leaf the processor supports.
  EXPECT_GT((*leaf0)[0], 0u);
  char vendor[13] = {};
  // The vendor text lies in EBX, EDX, ECX in that order, hence the indices 1, 3, 2. Twelve bytes
  // are filled and the thirteenth stays zero to end the string.
  std::memcpy(vendor, &(*leaf0)[1], 4);
  std::memcpy(vendor + 4, &(*leaf0)[3], 4);
  std::memcpy(vendor + 8, &(*leaf0)[2], 4);
  EXPECT_EQ(std::string(vendor).size(), 12u) << vendor;
  EXPECT_FALSE(platform::Cpuid(0x7fffffffu)) << "a leaf beyond the highest one";
#else
  GTEST_SKIP();
#endif
}

TEST(OsDescription, EndsWithTheKernelRelease) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  std::string text = platform::OsDescription();
  // The leading space makes sure the release stands as a word of its own at the end.
  std::string release = std::string(" ") + names.release;
  ASSERT_GE(text.size(), release.size());
  EXPECT_EQ(text.substr(text.size() - release.size()), release);
}

TEST(EnvironmentValue, AppDataFallsBackToTheUsersDataFolder) {
  const char* saved = std::getenv("APPDATA");
  // Copied because the setenv and unsetenv calls below may invalidate what getenv returned;
  // afterwards the pointers serve only to tell whether the variables were set.
  std::string restore = saved ? saved : "";
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  std::string restore_xdg = saved_xdg ? saved_xdg : "";

  setenv("APPDATA", "/set/by/test", 1);
  EXPECT_EQ(platform::EnvironmentValue("APPDATA"), "/set/by/test");
  unsetenv("APPDATA");
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(platform::EnvironmentValue("APPDATA"), "/xdg/data");
  unsetenv("XDG_DATA_HOME");
  // The home fallback is checked only when HOME is an absolute path.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    EXPECT_EQ(platform::EnvironmentValue("APPDATA"), std::string(home) + "/.local/share");
  }
  EXPECT_FALSE(platform::EnvironmentValue("PLATFORM_TEST_UNSET_VARIABLE"));

  // Both variables are unset by now, so one that was not set at the start needs no restoring.
  if (saved) setenv("APPDATA", restore.c_str(), 1);
  if (saved_xdg) setenv("XDG_DATA_HOME", restore_xdg.c_str(), 1);
}

TEST(TotalPhysicalMemory, IsPlausible) {
  uint64_t bytes = platform::TotalPhysicalMemory();
  EXPECT_GT(bytes, uint64_t{64} << 20);
}

}  // namespace
