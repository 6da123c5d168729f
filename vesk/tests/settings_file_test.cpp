// The user settings file is anyone's to replace: each of its readers takes its default,
// at once, from a FIFO without a writer, a device, a folder or an oversized file.
#include "util/settings_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "interface/log_name.h"
#include "monitor/monitor_server.h"
#include "openssl_cli.h"
#include "testing/process.h"
#include "util/client_id.h"

namespace vesk {
namespace {

using vesk_test::WriteFile;

const char* const kUserJson = R"({"user": "t", "monitoring_port": 19192})";

struct FileCase {
  const char* name;
  // Gets a path at which nothing exists yet, since each case has a fresh folder; leaving it
  // untouched is the "missing" case.
  std::function<void(const std::filesystem::path&)> make;
  // What ReadSettingsFile must answer. Only kRead lets the readers below take the file's values.
  SettingsFileStatus status;
};

// Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so a reader
// that simply opens and reads would hang here instead of failing.
const FileCase kFileCases[] = {
    {"ordinary", [](const auto& path) { WriteFile(path, kUserJson); }, SettingsFileStatus::kRead},
    {"missing", [](const auto&) {}, SettingsFileStatus::kMissing},
    {"FIFO without a writer", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     SettingsFileStatus::kNotRegular},
    {"link to /dev/zero", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
     SettingsFileStatus::kNotRegular},
    {"folder", [](const auto& path) { std::filesystem::create_directory(path); }, SettingsFileStatus::kNotRegular},
    {"one byte over the bound",
     [](const auto& path) {
       const std::string head = R"({"user": "t", "monitoring_port": 19192, "pad": ")";
       // The closing quote and brace add 2 to a text of bound - 1 bytes, which makes bound + 1.
       // The JSON is valid, so size alone must refuse it.
       WriteFile(path, head + std::string(kMaxSettingsFileBytes - head.size() - 1, 'x') + "\"}");
     },
     SettingsFileStatus::kTooLarge},
};

TEST(UserSettingsFileTest, EveryReaderTakesItsDefaultFromAFileItMustNotRead) {
  for (const FileCase& c : kFileCases) {
    testsupport::TempDir dir("usersettings");
    const std::filesystem::path path = dir.path() / "user.json";
    c.make(path);
    EXPECT_EQ(ReadSettingsFile(path).status, c.status) << c.name;
    const bool read = c.status == SettingsFileStatus::kRead;
    EXPECT_EQ(ReadSettingsObject(path).empty(), !read) << c.name;
    EXPECT_EQ(ReadMonitoringPort(path), read ? 19192 : kDefaultMonitoringPort) << c.name;
    EXPECT_EQ(ReadLogName(path), read ? "t" : kDefaultLogName) << c.name;
    // The default here is an empty name, while ReadLogName falls back to kDefaultLogName for the
    // same file.
    EXPECT_EQ(UserNameOf(path), read ? "t" : "") << c.name;
  }
}

TEST(UserSettingsFileTest, AFileAtTheBoundIsRead) {
  testsupport::TempDir dir("usersettings");
  const std::filesystem::path path = dir.path() / "user.json";
  const std::string head = R"({"user": "t", "pad": ")";
  // With 2 taken off for the closing quote and brace, the file is exactly the bound long.
  WriteFile(path, head + std::string(kMaxSettingsFileBytes - head.size() - 2, 'x') + "\"}");
  // Guards the sum above: a shorter file would be read too and prove nothing about the bound.
  ASSERT_EQ(std::filesystem::file_size(path), kMaxSettingsFileBytes);
  EXPECT_EQ(ReadLogName(path), "t");
}

TEST(UserSettingsFileTest, AnythingButAnObjectIsAnEmptyObject) {
  testsupport::TempDir dir("usersettings");
  const std::filesystem::path path = dir.path() / "user.json";
  // An empty file, no JSON, two valid values of another type, and an object cut off in the middle.
  for (const char* text : {"", "not json", "[1, 2]", "\"user\"", "{\"user\": "}) {
    WriteFile(path, text);
    // Stricter than empty(), which is true for a JSON null as well: the result must have the
    // object type.
    EXPECT_EQ(ReadSettingsObject(path), nlohmann::json::object()) << text;
  }
}

}  // namespace
}  // namespace vesk
