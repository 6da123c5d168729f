/*
 * Checks logging at three levels: formatting functions called with fixed inputs, a live logger
 * inside the test process, and a helper process whose files are read once it has ended. A
 * statement can take two paths and the tests read both: the dated log file, read back after
 * Logger::Release, and MessagePack reports that the router carries to a handler registered as "Log
 * Server". Time zone, working folder, logger and router belong to the whole process, so the
 * fixture sets or releases them around each of its tests. Expected line counts rest on four lines
 * written by Initialize and one by Release.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/message_handler.h"
#include "core/message_router.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, not an error, so callers check the line count
// before they index. The newline that ends the last line does not add an empty entry.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The temporary stream is closed at the end of the statement, so the file is on disk when the call
// returns. Parent folders are not created and a failed open goes unnoticed; the folder must exist
// first.
void WriteFile(const std::filesystem::path& path) { std::ofstream(path) << "x\n"; }

// Local dates and times below are UTC.
class UtcZone {
 public:
  // tzset makes the C library take up the changed TZ. There is no destructor to undo this: the
  // process stays on UTC after the object is gone.
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// timegm reads the fields as UTC whatever TZ says, so the result does not depend on UtcZone. tm
// counts years from 1900 and months from 0: 2020-10-27 is stored as 120, 9, 27.
std::time_t UtcTime(int year, int month, int day, int hour = 0) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  return timegm(&parts);
}

// Runs each case through both formatters, Line and LineInto, against one expected text, so the two
// forms cannot drift apart. The tag, the column widths and the option bits are all part of that
// text.
TEST(LogFormatTest, LinesFollowTheColumnLayout) {
  struct Case {
    const char* name;
    LogRecord record;
    // Bits that switch columns, as the cases show: 0x80 the file name, 0x40 the line number, 0x20
    // the function. 0xDF therefore prints file and line without the function, and 0xFF adds it.
    // The thread id is printed even with 0, and a DEBUG record is still formatted then: the
    // formatter does not filter by level.
    uint8_t options;
    long tid;
    std::string expected;
  };
  const std::string file40(40, 'f');
  // The file name is right-aligned to 30 characters: message_router.cpp has 18, so 12 spaces
  // precede it. The line number with its brackets is padded to 6 and the thread id to 8, as in
  // "(10)  " and "(1234)  ". Longer values are printed whole and push the rest to the right; a
  // long thread id still keeps one space after it, while a long line number gets none. A level of
  // 3 matches no single level and gets no tag.
  const Case cases[] = {
      {"the documented INFO line",
       {"message_router.cpp", 10, "void f()", kLogInfo, {}, {}, "hello"}, 0xDF, 1234,
       "12:34:56.000007 [INFO]  " + std::string(12, ' ') + "message_router.cpp(10)  (1234)  hello\n"},
      {"a long name overflows its column",
       {file40, 7, "", kLogError, {}, {}, "m"}, 0xDF, 5,
       "12:34:56.000007 [ERROR] " + file40 + "(7)   (5)     m\n"},
      {"function column, long line number and thread id",
       {"a.cpp", 123456, "int g(int)", kLogWarn, {}, {}, "w"}, 0xFF, 12345678,
       "12:34:56.000007 [WARN]  " + std::string(25, ' ') + "a.cpp(123456):int g(int) (12345678) w\n"},
      {"no columns; not a level bit",
       {"a.cpp", 1, "", 3, {}, {}, "x"}, 0x1F, 42, "12:34:56.000007 (42)    x\n"},
      {"FATAL and DEBUG tags", {"a.cpp", 1, "", kLogFatal, {}, {}, ""}, 0x40, 1,
       "12:34:56.000007 [FATAL] (1)   (1)     \n"},
      {"DEBUG tag", {"a.cpp", 1, "", kLogDebug, {}, {}, "d"}, 0, 1, "12:34:56.000007 [DEBUG] (1)     d\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_format::Line("12:34:56.000007", c.record, c.options, c.tid), c.expected) << c.name;
    char buffer[512];
    // This form takes seconds since midnight and microseconds apart: 45296 and 7 give
    // 12:34:56.000007. The string is built from the returned length, so no terminating zero is
    // relied on.
    std::size_t n = log_format::LineInto(buffer, sizeof buffer, 12 * 3600 + 34 * 60 + 56, 7, c.record, c.options, c.tid);
    EXPECT_EQ(std::string(buffer, n), c.expected) << c.name << " (signal-safe form)";
  }
}

// The flag of TimeOfDay chooses UTC when true and local time when false. Under UTC both agree, so
// the zone is changed halfway to tell them apart.
TEST(LogFormatTest, TimeOfDayAndFileName) {
  UtcZone utc;
  const int64_t at = static_cast<int64_t>(UtcTime(2020, 10, 27, 13)) * 1000000 + 42;
  EXPECT_EQ(log_format::TimeOfDay(at, false), "13:00:00.000042");
  EXPECT_EQ(log_format::TimeOfDay(at, true), "13:00:00.000042");
  EXPECT_EQ(log_format::FileName("library", UtcTime(2020, 10, 27, 13)), "library_20201027.log");
  // In POSIX notation the sign is reversed: JST-9 lies nine hours ahead of UTC, which turns 13:00
  // into 22:00.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(log_format::TimeOfDay(at, false), "22:00:00.000042");
  EXPECT_EQ(log_format::TimeOfDay(at, true), "13:00:00.000042");
  // The zone is put back by hand because UtcZone restores nothing, and later tests in this process
  // would otherwise run nine hours ahead.
  setenv("TZ", "UTC", 1);
  tzset();
}

// A name expires when it has exactly one underscore, ends in .log, carries a plausible date and is
// more than 720 hours old. The part before the underscore is free, so logs of other names go too.
// Month 13, day 0, day 32, the year 1989 and a number too large to hold are refused, and such
// files stay. Digits followed by a letter still count as a date.
TEST(LogFormatTest, PurgeTakesOnlyOldThreePieceLogNames) {
  UtcZone utc;
  const std::time_t now = UtcTime(2020, 10, 27);
  struct Case { const char* name; bool expired; };
  const Case cases[] = {
      {"library_20200101.log", true},
      {"other_20200101.log", true},
      {"library_20200101.txt", false},
      {"my_log_20200101.log", false},
      {"library_19891231.log", false},
      {"library_20201301.log", false},
      {"library_20201200.log", false},
      {"library_20201232.log", false},
      {"library_.log", false},
      {"library_x.log", false},
      {"library_20200101x.log", true},
      {"library_99999999999999999999.log", false},
      {"library_20201027.log", false},
      {"library_20200926.log", true},   // 744 h before
      {"library_20200927.log", false},  // exactly 720 h before: not more
  };
  for (const Case& c : cases) EXPECT_EQ(log_format::IsExpiredLogFile(c.name, now), c.expired) << c.name;
}

// A refused name is replaced as a whole, not cleaned up: "../evil" gives "library", not "evil".
// Empty names, path separators and 65 characters are refused. BaseName cuts at both kinds of
// slash.
TEST(LogFormatTest, UnsafeNamesBecomeLibrary) {
  EXPECT_EQ(log_format::SafeLogName("t"), "t");
  EXPECT_EQ(log_format::SafeLogName("user-1_A"), "user-1_A");
  EXPECT_EQ(log_format::SafeLogName(""), "library");
  EXPECT_EQ(log_format::SafeLogName("../evil"), "library");
  EXPECT_EQ(log_format::SafeLogName("a/b"), "library");
  EXPECT_EQ(log_format::SafeLogName(std::string(65, 'a')), "library");
  EXPECT_EQ(log_format::BaseName("C:\\src\\vesk\\logger.cpp"), "logger.cpp");
  EXPECT_EQ(log_format::BaseName("/src/vesk/logger.cpp"), "logger.cpp");
}

// Stands in for the real log server by registering under its name, and keeps what arrives until
// the test asks for it. OnMessage and Documents share received_ under lock_.
class CollectingLogServer : public MessageHandler {
 public:
  CollectingLogServer() : MessageHandler(1) { MessageRouter::GetInstance()->Register(this, "Log Server"); }
  // The queue must stop while lock_ and received_ still exist: the base destructor runs only after
  // they are gone, and OnMessage uses both.
  ~CollectingLogServer() override { StopQueue(); }
  void OnMessage(Message message) override {
    std::lock_guard guard(lock_);
    received_.push_back(std::move(message));
  }
  // Everything posted so far: the router delivers its queue when released.
  std::vector<nlohmann::json> Documents() {
    // The order matters: releasing the router hands over the waiting messages, and stopping the
    // queue then ends delivery before the list is read. Call this after the last statement under
    // test, since later reports would no longer reach this handler.
    MessageRouter::Release();
    StopQueue();
    std::lock_guard guard(lock_);
    std::vector<nlohmann::json> documents;
    for (const Message& m : received_) {
      EXPECT_EQ(m.id, 1);
      EXPECT_EQ(m.to, "Log Server");
      EXPECT_TRUE(m.from.empty());
      EXPECT_EQ(m.args.size(), 1u);
      // The report is the first argument, a byte array holding one MessagePack document. The
      // expectations above only record a failure, so a missing or differently typed argument ends
      // here in an exception.
      documents.push_back(nlohmann::json::from_msgpack(std::get<Bytes>(m.args.at(0))));
    }
    return documents;
  }

 private:
  std::mutex lock_;
  std::vector<Message> received_;
};

// Each test gets a fresh logger and router and its own working folder.
class LoggerTest : public ::testing::Test {
 protected:
  // Initialize(0, ...) creates "log" relative to the working folder, so moving into the temporary
  // folder keeps test logs out of the real one.
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    // The logger goes first because it reports through the router. The old folder is restored
    // here, before dir_ is destroyed along with the fixture.
    Logger::Release();
    MessageRouter::Release();
    std::filesystem::current_path(old_dir_);
  }
  UtcZone utc_;
  testsupport::TempDir dir_{"logger"};
  std::filesystem::path old_dir_;
};

// Options start at 3, which lets through fatal and error only. For a level that is off the macro
// does not evaluate its operands, so the assignment inside the INFO statement must not happen. A
// fatal statement reports and then returns; it does not end the process.
TEST_F(LoggerTest, BeforeInitializeOnlyFatalAndErrorAreReported) {
  CollectingLogServer server;
  EXPECT_EQ(Logger::GetInstance().options(), 3);
  bool evaluated = false;
  VLOG_INFO << "quiet" << (evaluated = true);
  EXPECT_FALSE(evaluated);
  VLOG_ERROR << "loud " << 42;
  VLOG_FATAL_C("", "chan") << "fatal";
  EXPECT_TRUE(Logger::GetInstance().file_path().empty());
  auto documents = server.Documents();
  ASSERT_EQ(documents.size(), 2u);
  // The router keeps no order between the two reports.
  if (documents[0]["type"] == "fatal") std::swap(documents[0], documents[1]);
  EXPECT_EQ(documents[0]["message"], "loud 42");
  EXPECT_EQ(documents[0]["type"], "");
  EXPECT_EQ(documents[0]["file"], "logger_test.cpp");
  EXPECT_NE(documents[0]["function"].get<std::string>().find("BeforeInitialize"), std::string::npos);
  EXPECT_EQ(documents[1]["type"], "fatal");
  EXPECT_EQ(documents[1]["channel"], "chan");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A repeated message is reported five times in a row, and a different one starts the count again:
// six "same" give 5, "other" gives 1, two more "same" give 2, so "same" arrives 7 times. The types
// "curl" and "Log Server" are not reported at all, while "cache" is and keeps its type.
TEST_F(LoggerTest, RepeatsAreReportedFiveTimesAndExcludedTypesNever) {
  CollectingLogServer server;
  for (int i = 0; i < 6; ++i) VLOG_ERROR << "same";
  VLOG_ERROR << "other";
  for (int i = 0; i < 2; ++i) VLOG_ERROR << "same";
  VLOG_ERROR_T("curl") << "transfer failed";
  VLOG_ERROR_T("Log Server") << "post failed";
  VLOG_ERROR_T("cache") << "delete failed";
  auto documents = server.Documents();
  // The router keeps no order, so compare what arrived as a sorted list.
  std::vector<std::string> messages;
  for (auto& d : documents) {
    messages.push_back(d["message"]);
    EXPECT_EQ(d["type"], d["message"] == "delete failed" ? "cache" : "");
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"delete failed", "other", "same", "same", "same", "same", "same",
                                                "same", "same"}));
}

// Initialize(0, "t") purges expired names in "log" before the day's file is checked, raises the
// options to 0xDF and leaves subfolders alone. Files outside that folder are not touched, however
// old.
TEST_F(LoggerTest, InitializeOpensTheDatedFileAndPurgesOldLogs) {
  std::filesystem::create_directories("log/sub");
  for (const char* name : {"library_20200101.log", "library_20200101.txt", "my_log_20200101.log",
                           "library_19891231.log", "library_20201301.log"}) {
    WriteFile(std::filesystem::path("log") / name);
  }
  WriteFile("stale_20200101.log");  // outside the folder: untouched
  Logger::GetInstance().Initialize(0, "t");
  EXPECT_EQ(Logger::GetInstance().options(), 0xDF);
  EXPECT_FALSE(std::filesystem::exists("log/library_20200101.log"));
  for (const char* name : {"library_20200101.txt", "my_log_20200101.log", "library_19891231.log",
                           "library_20201301.log", "sub"}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path("log") / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists("stale_20200101.log"));

  const std::filesystem::path expected =
      dir_.path() / "log" / log_format::FileName("t", std::time(nullptr));
  EXPECT_EQ(Logger::GetInstance().file_path(), expected);
  VLOG_DEBUG << "debug now on";
  VLOG_ERROR_T("curl") << "written, not reported";
  // Release adds the closing line and must come before the file is read: 4 opening lines, 2
  // statements and 1 closing line make 7. The curl error is among them, because the excluded types
  // are kept from the server only.
  Logger::Release();
  auto lines = ReadLines(expected);
  ASSERT_EQ(lines.size(), 7u);
  // The 22 spaces are 2 that fill up the tag column and 20 that right-align the ten characters of
  // logger.cpp to 30.
  const std::regex layout(R"(\d\d:\d\d:\d\d\.\d{6} \[INFO\] {22}logger\.cpp\(\d+\) *\(\d+\) +(.*))");
  std::smatch m;
  const char* init[] = {"", "=================================================", "", "[Initialize] Logger"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, layout)) << lines[i];
    EXPECT_EQ(m[1], init[i]);
  }
  EXPECT_NE(lines[4].find("[DEBUG] "), std::string::npos);
  EXPECT_NE(lines[5].find("[ERROR] "), std::string::npos);
  EXPECT_TRUE(lines[6].ends_with("[Release] Logger"));
}

// The second Initialize appends instead of truncating. Each start and stop writes 4 + 1 lines, so
// two rounds leave 10.
TEST_F(LoggerTest, AnExistingFileOfTheDayIsContinued) {
  Logger::GetInstance().Initialize(0, "t");
  auto path = Logger::GetInstance().file_path();
  Logger::Release();
  Logger::GetInstance().Initialize(0, "t");
  Logger::Release();
  EXPECT_EQ(ReadLines(path).size(), 10u);
}

// Location 7 puts the file straight into the working folder, with no "log" folder. The old log
// there survives, although its name would expire in location 0. The unusable name falls back to
// "library", so nothing is written to the parent folder.
TEST_F(LoggerTest, OtherLocationsUseTheBareNameAndPurgeNothing) {
  WriteFile("x_20200101.log");
  Logger::GetInstance().Initialize(7, "../escape");
  EXPECT_TRUE(std::filesystem::exists("x_20200101.log"));
  EXPECT_EQ(Logger::GetInstance().file_path().filename(), log_format::FileName("library", std::time(nullptr)));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / log_format::FileName("library", std::time(nullptr))));
}

// Location 1 builds its path from APPDATA. The variable is removed right after Initialize so that
// it does not leak into later tests; the logger has kept the path by then.
TEST_F(LoggerTest, ApplicationDataLocation) {
  setenv("APPDATA", (dir_.path() / "appdata").c_str(), 1);
  Logger::GetInstance().Initialize(1, "t");
  unsetenv("APPDATA");
  EXPECT_EQ(Logger::GetInstance().file_path().parent_path(), dir_.path() / "appdata" / "vesk" / "log");
}

// With no file to write to, the options still rise and errors still reach the server. The count of
// 1 also shows that the failed start posts no report of its own.
TEST_F(LoggerTest, AFolderThatCannotBeMadeLeavesReportingOnly) {
  WriteFile("log");  // a file where the folder should be
  CollectingLogServer server;
  Logger::GetInstance().Initialize(0, "t");
  EXPECT_EQ(Logger::GetInstance().options(), 0xDF);
  EXPECT_TRUE(Logger::GetInstance().file_path().empty());
  VLOG_ERROR << "still reported";
  EXPECT_EQ(server.Documents().size(), 1u);
}

// A server time of 03:00 UTC must print as 12:00, nine hours later. The second call offers a time
// one hour ahead, which would print 13:0x; all three lines still begin with 12:0, so the first
// base stays in force. Both calls write their "Time Sync" line even so, which makes 4 + 2 + 1 + 1
// = 8 lines.
TEST_F(LoggerTest, SyncedClockShowsServerTimePlusNineHours) {
  Logger::GetInstance().Initialize(0, "t");
  const int64_t server_us = static_cast<int64_t>(UtcTime(2020, 1, 1, 3)) * 1000000;
  Logger::GetInstance().InitializeBase(server_us, std::chrono::steady_clock::now());
  Logger::GetInstance().InitializeBase(server_us + 3600LL * 1000000, std::chrono::steady_clock::now());
  VLOG_INFO << "after";
  auto path = Logger::GetInstance().file_path();
  Logger::Release();
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 8u);
  for (int i : {4, 5, 6}) EXPECT_TRUE(lines[i].starts_with("12:0")) << lines[i];
  EXPECT_TRUE(lines[4].ends_with("[Initialize] Time Sync"));
  EXPECT_TRUE(lines[5].ends_with("[Initialize] Time Sync"));
}

TEST_F(LoggerTest, ConcurrentStatementsNeverInterleave) {
  Logger::GetInstance().Initialize(0, "t");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) VLOG_INFO << "thread " << t << " line " << i << " " << std::string(100, 'a' + t);
    });
  }
  for (auto& t : threads) t.join();
  auto path = Logger::GetInstance().file_path();
  Logger::Release();
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 4u + 800u + 1u);
  // The back-reference demands one letter a to d exactly 100 times up to the end of the line, so
  // text from another thread mixed into a line fails the match.
  const std::regex layout(R"(.*thread (\d) line \d+ ([a-d])\2{99})");
  for (std::size_t i = 4; i < 804; ++i) EXPECT_TRUE(std::regex_match(lines[i], layout)) << lines[i];
}

TEST_F(LoggerTest, FileDeleteRemovesFoldersAndAnswersFalseForNothing) {
  std::filesystem::create_directories("tree/a/b");
  WriteFile("tree/a/b/c");
  EXPECT_TRUE(File::Delete("tree"));
  EXPECT_FALSE(std::filesystem::exists("tree"));
  EXPECT_FALSE(File::Delete("tree"));
}

// An engine process with the logger started and "Log Server" taken by a test handler.
TEST(LoggerProcessTest, ErrorBurstReachesTheFileAndTheLogServer) {
  testsupport::TempDir dir("logburst");
  // The helper's log folder and received.jsonl are looked up under dir, the last argument. It has
  // to exit with 0 before either is read.
  auto child = testsupport::ChildProcess::Start({(testsupport::ExecutableDir() / "vesk_log_helper").string(), "burst"},
                                                {"TZ=UTC"}, dir.path() / "helper.out", dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->Wait(60s), 0);

  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex(R"(t_\d{8}\.log)")));

  auto lines = ReadLines(logs[0]);
  // The 17 spaces are one after the tag and 16 that align log_helper.cpp to 30. Groups 1 and 2
  // take the line number and thread id with their padding, group 3 the message.
  const std::regex error_line(R"(\d\d:\d\d:\d\d\.\d{6} \[ERROR\] {17}log_helper\.cpp(\(\d+\) *)(\(\d+\) +)(.*))");
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    std::smatch m;
    if (line.find("[ERROR]") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, error_line)) << line;
    // The widths depend on the digits. "(42)" is padded to 6, while "(12345)" takes its own 7. The
    // thread column is at least 8 and keeps one space after the bracket: "(1234567)" takes 10.
    EXPECT_EQ(m[1].length(), std::max<long>(6, m[1].str().find(')') + 1)) << line;
    EXPECT_EQ(m[2].length(), std::max<long>(8, m[2].str().find(')') + 2)) << line;
    errors.push_back(m[3]);
  }
  // The limit on repeats does not apply to the file: all six equal errors are there, in order,
  // while the server below gets five of them plus the different one.
  EXPECT_EQ(errors, (std::vector<std::string>{"burst error", "burst error", "burst error", "burst error",
                                              "burst error", "burst error", "different error"}));

  auto received = ReadLines(dir.path() / "received.jsonl");
  ASSERT_EQ(received.size(), 6u);
  int burst = 0;
  for (const std::string& text : received) {
    auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line["id"], 1);
    EXPECT_EQ(line["from"], "");
    EXPECT_EQ(line["to"], "Log Server");
    EXPECT_EQ(line["kinds"], nlohmann::json::array({11}));
    EXPECT_EQ(line["first_key"], "channel");
    const auto& document = line["document"];
    ASSERT_TRUE(document.is_object());
    // nlohmann::json sorts object keys, so this proves which keys exist but not the order they
    // were sent in. That is why first_key is checked as a field of its own.
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"channel", "file", "function", "line", "message", "type"}));
    EXPECT_EQ(document["type"], "");
    EXPECT_EQ(document["channel"], "");
    EXPECT_EQ(document["file"], "log_helper.cpp");
    EXPECT_TRUE(document["line"].is_number_unsigned());
    if (document["message"] == "burst error") ++burst;
    else EXPECT_EQ(document["message"], "different error");
  }
  EXPECT_EQ(burst, 5);
}

}  // namespace
}  // namespace vesk
