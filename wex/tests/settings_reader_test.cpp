#include "wex/settings_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using wex::SettingsFileLinks;
using wex::SettingsReader;

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A list of `count` origins "http://127.0.0.<i>".
std::string Origins(size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    list += (i ? ",\"" : "\"") + std::string("http://127.0.0.") + std::to_string(i + 1) + "\"";
  }
  return "[" + list + "]";
}

TEST(SettingsReaderTest, FilesItMustNotReadGiveTheDefaultsWithOneProblem) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& folder)> make;
    SettingsFileLinks links;
    bool read;
    size_t problems;
  };
  const std::string good = R"({"allowed_origins": ["http://127.0.0.2:1"]})";
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, SettingsFileLinks::kFollow, false, 0},
      {"ordinary", [&](const fs::path& file, const fs::path&) { Write(file, good); }, SettingsFileLinks::kRefuse, true,
       0},
      {"one byte over the bound",
       [](const fs::path& file, const fs::path&) {
         const std::string head = R"({"pad": ")";
         Write(file, head + std::string(wex::kMaxSettingsFileBytes - head.size() - 1, 'x') + "\"}");
       },
       SettingsFileLinks::kFollow, false, 1},
      {"a link, followed",
       [&](const fs::path& file, const fs::path& folder) {
         Write(folder / "elsewhere.json", good);
         fs::create_symlink(folder / "elsewhere.json", file);
       },
       SettingsFileLinks::kFollow, true, 0},
      {"a link, refused",
       [&](const fs::path& file, const fs::path& folder) {
         Write(folder / "elsewhere.json", good);
         fs::create_symlink(folder / "elsewhere.json", file);
       },
       SettingsFileLinks::kRefuse, false, 1},
      {"a link to /dev/zero", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); },
       SettingsFileLinks::kFollow, false, 1},
      {"a FIFO without a writer",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       SettingsFileLinks::kFollow, false, 1},
      {"bad JSON", [](const fs::path& file, const fs::path&) { Write(file, R"({"allowed_origins": [)"); },
       SettingsFileLinks::kFollow, false, 1},
      {"not an object", [](const fs::path& file, const fs::path&) { Write(file, "[1, 2]"); },
       SettingsFileLinks::kFollow, false, 1},
      {"empty", [](const fs::path& file, const fs::path&) { Write(file, ""); }, SettingsFileLinks::kFollow, false, 1},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("settingsreader");
    const fs::path file = dir.path() / "deployment.json";
    c.make(file, dir.path());
    std::vector<std::string> problems;
    const SettingsReader reader = SettingsReader::FromFile(file, &problems, c.links);
    EXPECT_EQ(reader.Read(), c.read) << c.name;
    EXPECT_EQ(reader.TextList("allowed_origins"),
              c.read ? std::vector<std::string>{"http://127.0.0.2:1"} : std::vector<std::string>{})
        << c.name;
    ASSERT_EQ(problems.size(), c.problems) << c.name;
    for (const std::string& line : problems) {
      EXPECT_EQ(line.rfind(file.string() + ": ", 0), 0u) << c.name << ": " << line;
    }
  }
}

TEST(SettingsReaderTest, MembersOfTheWrongFormKeepTheirDefaultsWithAProblemEach) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
    uint16_t port;
    bool on;
    std::optional<std::string> name;
    size_t problems;
  };
  const std::string long_entry(wex::kMaxSettingsEntryBytes + 1, 'a');
  const std::string long_text(wex::kMaxSettingsTextBytes + 1, 'a');
  std::vector<std::string> first_32;
  for (size_t i = 0; i < wex::kMaxSettingsListEntries; ++i) {
    first_32.push_back("http://127.0.0." + std::to_string(i + 1));
  }
  const Case cases[] = {
      {"{}", {}, 7, false, std::nullopt, 0},
      {R"({"list": ["a", "b"], "port": 9091, "on": true, "name": ""})", {"a", "b"}, 9091, true, "", 0},
      {R"({"list": "a", "port": 0, "on": 1, "name": 5})", {}, 7, false, std::nullopt, 4},
      {R"({"list": ["a", 7, "", ")" + long_entry + R"(", "b"], "port": 65536})", {"a", "b"}, 7, false, std::nullopt, 4},
      {R"({"port": -1, "name": ")" + long_text + R"("})", {}, 7, false, std::nullopt, 2},
      {R"({"port": 1.5, "on": "true"})", {}, 7, false, std::nullopt, 2},
      // A list past its bound keeps its first entries, with one problem.
      {R"({"list": )" + Origins(wex::kMaxSettingsListEntries) + "}", first_32, 7, false, std::nullopt, 0},
      {R"({"list": )" + Origins(wex::kMaxSettingsListEntries + 1) + "}", first_32, 7, false, std::nullopt, 1},
      {R"({"list": )" + Origins(1000) + "}", first_32, 7, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    const SettingsReader reader(c.text, &problems);
    ASSERT_TRUE(reader.Read()) << c.text.substr(0, 80);
    uint16_t port = 7;
    bool on = false;
    reader.Port("port", port);
    reader.Switch("on", on);
    EXPECT_EQ(reader.TextList("list"), c.list) << c.text.substr(0, 80);
    EXPECT_EQ(port, c.port) << c.text.substr(0, 80);
    EXPECT_EQ(on, c.on) << c.text.substr(0, 80);
    EXPECT_EQ(reader.Text("name"), c.name) << c.text.substr(0, 80);
    EXPECT_EQ(problems.size(), c.problems) << c.text.substr(0, 80);
  }
}

TEST(SettingsReaderTest, MemberObjectsNameTheirMembersAndNeverTheValues) {
  std::vector<std::string> problems;
  const SettingsReader reader(R"({"services": {"tracker": 5, "config": "https://h"}, "keys": ["s3cret"],
                                  "plain": {"key": {"deep": "s3cret", "bad": 1}}})",
                              &problems);
  EXPECT_TRUE(reader.Has("services"));
  EXPECT_FALSE(reader.Has("absent"));
  EXPECT_EQ(reader.Object("services").Text("config"), "https://h");
  EXPECT_EQ(reader.Object("services").Text("tracker"), std::nullopt);
  EXPECT_FALSE(reader.Object("keys").Read());
  EXPECT_FALSE(reader.Object("absent").Read());
  const SettingsReader deep = reader.Object("plain").Object("key");
  EXPECT_EQ(deep.Text("deep"), "s3cret");
  EXPECT_EQ(deep.Text("bad"), std::nullopt);
  deep.Refuse("deep", "not a key");
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].rfind("services.tracker: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("keys: ", 0), 0u) << problems[1];
  EXPECT_EQ(problems[2].rfind("plain.key.bad: ", 0), 0u) << problems[2];
  EXPECT_EQ(problems[3], "plain.key.deep: not a key");
  for (const std::string& line : problems) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(SettingsReaderTest, WithoutAProblemListNothingIsNoted) {
  const SettingsReader reader("not json", nullptr);
  EXPECT_FALSE(reader.Read());
  uint16_t port = 7;
  reader.Port("port", port);
  EXPECT_EQ(port, 7);
  reader.Refuse("port", "quietly");
  EXPECT_FALSE(SettingsReader::FromFile("/nonexistent/settings.json", nullptr).Read());
}

}  // namespace
