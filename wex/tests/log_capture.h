// Reads what the process log wrote during a test. The process log opens one file per
// process, so every test of the executable shares it; a capture remembers where the
// file stood when it was made and answers only the lines written since.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "testing/process.h"
#include "wex/file_log.h"

namespace wextest {

class LogCapture {
 public:
  explicit LogCapture(int level = kWexLogDebug) {
    CWexLog::Get()->Open(File());
    CWexLog::Get()->SetMaxLevel(level);
    start_ = Read().size();
  }
  ~LogCapture() { CWexLog::Get()->SetMaxLevel(0); }
  std::string Text() const { return Read().substr(start_); }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  static std::string File() {
    static testsupport::TempDir dir("wexlog");
    return (dir.path() / "process.log").string();
  }
  static std::string Read() {
    // Open, called again, only takes the log's lock: the read then follows every line
    // written before it, also for the thread sanitizer, which sees no other order
    // between a finished worker's last line and the test.
    CWexLog::Get()->Open(File());
    std::ifstream in(File(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t start_ = 0;
};

}  // namespace wextest
