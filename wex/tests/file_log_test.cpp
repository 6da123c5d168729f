/*
 * Tests the log writer through real files in temporary directories: the level filter, the exact
 * line layout, the cutting of long messages and writes from two threads. The tests set a level and
 * open a file, write, then read the whole file back while the log object is still alive, so lines
 * must reach the file without waiting for its destruction. The last test covers the helper that
 * shortens compiler signatures to function names.
 */
#include "wex/file_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/process.h"

// Outside the anonymous namespace so that its name reads as in the product's lines.
struct CWexSocketFake {
  static void AcceptEx(CWexLog& log) {
    std::string fn(wex::detail::FunctionName(__PRETTY_FUNCTION__));
    // The line number is a fixed 3724 rather than __LINE__, so the expected text survives edits to
    // this file.
    log.WriteA(kWexLogInfo, __FILE__, fn.c_str(), 3724, "now a connection is pending");
  }
};

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  // Binary mode keeps the "\r\n" endings visible. A file that can't be opened reads as "", so the
  // quiet test passes whether or not Open creates one.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileLog, WritesNothingUntilALevelIsSet) {
  testsupport::TempDir dir;
  auto file = dir.path() / "quiet.log";
  CWexLog log;
  log.Open(file.string());
  log.WriteA(kWexLogError, __FILE__, "f", 1, "dropped");
  EXPECT_EQ(ReadAll(file), "");
}

TEST(FileLog, LineLayoutAndLevelFilter) {
  testsupport::TempDir dir;
  auto file = dir.path() / "a.log";
  CWexLog log;
  log.SetMaxLevel(kWexLogInfo);
  log.Open(file.string());
  log.Open((dir.path() / "other.log").string());  // only the first open counts
  CWexSocketFake::AcceptEx(log);
  log.WriteA(kWexLogDebug, __FILE__, "f", 1, "too detailed");
  log.WriteA(kWexLogError, __FILE__, "g", 2, "error[%d]:%s", 7, "x");
  std::string text = ReadAll(file);
  std::regex line(
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \|INFO\| \(\d+\)\(CWexSocketFake::AcceptEx:3724\) now a connection is pending\r\n)"
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \|EOPR\| \(\d+\)\(g:2\) error\[7\]:x\r\n)");
  // regex_match must consume the whole text, so a debug line that slipped past the filter would
  // fail here too. Errors carry the tag EOPR.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));
}

TEST(FileLog, LongMessagesAreCut) {
  testsupport::TempDir dir;
  auto file = dir.path() / "cut.log";
  CWexLog log;
  log.SetMaxLevel(kWexLogDebug);
  log.Open(file.string());
  std::wstring wide(2000, L'w');
  log.WriteW(kWexLogInfo, __FILE__, "f", 1, L"%ls", wide.c_str());
  std::string narrow(9000, 'n');
  log.WriteA(kWexLogInfo, __FILE__, "f", 1, "%s", narrow.c_str());
  std::string text = ReadAll(file);
  // The space before and the line end after fix the length at exactly 1023, one below 1024; narrow
  // messages are held to 8191 in the same way. The second search rules out a longer run anywhere.
  EXPECT_NE(text.find(" " + std::string(1023, 'w') + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1024, 'w')), std::string::npos);
  EXPECT_NE(text.find(" " + std::string(8191, 'n') + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(8192, 'n')), std::string::npos);
}

TEST(FileLog, ConcurrentWritersProduceWholeLines) {
  testsupport::TempDir dir;
  auto file = dir.path() / "mt.log";
  CWexLog log;
  log.SetMaxLevel(kWexLogInfo);
  log.Open(file.string());
  auto writer = [&log](char c) {
    std::string body(500, c);
    for (int i = 0; i < 200; ++i) log.WriteA(kWexLogInfo, __FILE__, "w", i, "%s", body.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream lines(ReadAll(file));
  std::string l;
  int count = 0;
  // getline removes the '\n' but leaves the '\r', which the pattern therefore expects. The 19
  // characters are the date and time, and a body mixing 'a' and 'b' would not match.
  std::regex whole(R"(\[.{19}\] \|INFO\| \(\d+\)\(w:\d+\) (a{500}|b{500})\r)");
  while (std::getline(lines, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
  }
  // Two writers with 200 lines each; a lost line would show only here.
  EXPECT_EQ(count, 400);
}

TEST(FileLog, FunctionNamesFromPrettySignatures) {
  // The signatures hold traps for a simple cut at a space or parenthesis: a space inside the
  // template arguments of a parameter, a trailing "[with T = int]", and operator(), whose own
  // parentheses belong to the name.
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int CWexSocket::AcceptEx(int)", "CWexSocket::AcceptEx"},
      {"void foo()", "foo"},
      {"static CWexLog* CWexLog::Get()", "CWexLog::Get"},
      {"std::vector<int> ns::Make(std::map<int, int>)", "ns::Make"},
      {"void X<T>::Run(T) [with T = int]", "X<T>::Run"},
      {"bool Y::operator()(int) const", "Y::operator()"},
  };
  for (const Case& c : cases) EXPECT_EQ(wex::detail::FunctionName(c.pretty), c.name) << c.pretty;
}

}  // namespace
