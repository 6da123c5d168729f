/*
 * Checks the log class by writing lines to a file in a temporary folder and reading the file back.
 * Each test sets a level, opens the file and writes through Write for wide text or WriteA for
 * narrow text; the helpers then split the file into lines and strip the prefix. The cases cover
 * the line format, the level filter, cutting and narrowing of messages, the rules for opening and
 * closing, and writes from several threads.
 */
#include "host/kr_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "testing/process.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at CR LF only, so a lone line feed stays inside its line. A last piece without an ending
// counts as a line, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The text after "[time](tid)(function:line) ".
std::string MessageOf(const std::string& line) {
  // The first ")(" lies between thread id and function, so the search for the end of the prefix
  // starts inside the function part. A later ") " in the message does no harm.
  size_t at = line.find(") ", line.find(")(") + 2);
  return at == std::string::npos ? std::string() : line.substr(at + 2);
}

class KRLogTest : public ::testing::Test {
 protected:
  // The order matters: file_ is built from dir_, and log_ is destroyed first, before the folder
  // goes. Each test has its own logger instead of the shared instance, so level and open state do
  // not carry over.
  testsupport::TempDir dir_{"krlog"};
  std::filesystem::path file_ = dir_.path() / "host.log";
  CKRLog log_;

  void OpenFile() { log_.Open(std::wstring(file_.wstring()).c_str()); }
};

TEST_F(KRLogTest, LineFormatIsTimeThreadFunctionLineMessageAndCrLf) {
  log_.SetLevel(3);
  OpenFile();
  EXPECT_EQ(log_.Write(3, "x.cpp", "Start", 42, L"value %d of %ls", 7, L"eight"), 0);
  // The file is read while the log is still open, so a line must have reached it by the time Write
  // returns.
  std::string text = ReadAll(file_);
  std::regex shape(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\]\(\d+\)\(Start:42\) value 7 of eight\r\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(KRLogTest, LevelDecidesWhatIsWritten) {
  struct Case {
    int32_t logger_level;
    int32_t message_level;
    int result;
    bool written;
  };
  // A message is written when its level does not exceed the logger's, and level 0 silences these
  // messages. Three rows pass, each with a wide and a narrow line, which makes six lines.
  const Case cases[] = {{0, 1, -1, false}, {0, 3, -1, false}, {1, 1, 0, true},
                        {1, 3, -1, false}, {3, 3, 0, true},   {4, 1, 0, true}};
  OpenFile();
  int expected_lines = 0;
  for (const Case& c : cases) {
    log_.SetLevel(c.logger_level);
    EXPECT_EQ(log_.Write(c.message_level, "f", "F", 1, L"w"), c.result);
    EXPECT_EQ(log_.WriteA(c.message_level, "f", "F", 1, "a"), c.result);
    if (c.written) expected_lines += 2;
  }
  EXPECT_EQ(static_cast<int>(Lines(ReadAll(file_)).size()), expected_lines);
}

TEST_F(KRLogTest, MessagesAreCutAndNarrowedByTheClassicRule) {
  log_.SetLevel(3);
  OpenFile();
  log_.Write(3, "f", "F", 1, L"%ls", std::wstring(2000, L'w').c_str());
  log_.WriteA(3, "f", "F", 1, "%s", std::string(2000, 'a').c_str());
  log_.Write(3, "f", "F", 1, L"caf\u00e9!");
  log_.Write(3, "f", "F", 1, L"before\uD55Cafter");
  auto lines = Lines(ReadAll(file_));
  ASSERT_EQ(lines.size(), 4u);
  // The two forms cut at different lengths: 1023 characters for wide text and 1022 for narrow.
  EXPECT_EQ(MessageOf(lines[0]), std::string(1023, 'w'));
  EXPECT_EQ(MessageOf(lines[1]), std::string(1022, 'a'));
  // The accented letter becomes a single byte, not UTF-8. The Hangul syllable has no such byte and
  // ends the message there, though the line still gets its ending.
  EXPECT_EQ(MessageOf(lines[2]), "caf\xe9!");
  EXPECT_EQ(MessageOf(lines[3]), "before");
}

TEST_F(KRLogTest, OpenIsStickyUntilCloseAndFileIsPrivate) {
  log_.SetLevel(3);
  EXPECT_EQ(log_.Write(3, "f", "F", 1, L"before open"), 0);  // no file: nothing written
  OpenFile();
  auto second = dir_.path() / "second.log";
  log_.Open(second.wstring().c_str());
  log_.Write(3, "f", "F", 1, L"one");
  // The second Open was ignored because a file was already open; after Close the same call takes
  // effect.
  EXPECT_FALSE(std::filesystem::exists(second));
  log_.Close();
  log_.Open(second.wstring().c_str());
  log_.Write(3, "f", "F", 1, L"two");
  EXPECT_EQ(Lines(ReadAll(file_)).size(), 1u);
  EXPECT_EQ(MessageOf(Lines(ReadAll(second))[0]), "two");
  struct stat info{};
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KRLogTest, FailedOpenStillCountsAsOpened) {
  log_.SetLevel(3);
  // The parent folder does not exist, so no file can be created, yet the log now counts as open
  // and Write still returns 0.
  log_.Open((dir_.path() / "missing" / "x.log").wstring().c_str());
  EXPECT_EQ(log_.Write(3, "f", "F", 1, L"lost"), 0);
  OpenFile();  // ignored until Close
  log_.Write(3, "f", "F", 1, L"lost too");
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(KRLogTest, LinesFromManyThreadsNeverMix) {
  log_.SetLevel(3);
  OpenFile();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) log_.WriteA(3, "f", "F", 1, "t%d-%s", t, std::string(300, char('a' + t)).c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(ReadAll(file_));
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    std::string message = MessageOf(line);
    // The prefix "t0-" and 300 letters make 303 characters, which holds as long as the thread
    // number has one digit. A line mixed from two threads would show in its length or in a foreign
    // letter.
    ASSERT_EQ(message.size(), 303u) << line;
    char letter = message[3];
    EXPECT_EQ(message.substr(3), std::string(300, letter));
  }
}

}  // namespace
