// Runs wex_test_helper as another process of the test's session and reads what it
// prints. The helper keeps its objects open until told to go on (or until killed).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace wextest {

class HelperProcess {
 public:
  // `args` are the helper's command and arguments; the go-file comes last.
  explicit HelperProcess(std::vector<std::string> args) : dir_("wexhelper") {
    std::vector<std::string> argv{(testsupport::ExecutableDir() / "wex_test_helper").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_.path() / "go").string());
    child_ = testsupport::ChildProcess::Start(argv, {}, dir_.path() / "out.txt");
  }

  bool started() const { return child_.has_value(); }
  testsupport::ChildProcess& process() { return *child_; }

  std::string Output() const {
    std::ifstream in(dir_.path() / "out.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits for "key=value" in the output and answers the value.
  std::optional<std::string> WaitValue(const std::string& key,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::regex pattern("(^|\\s)" + key + "=(\\S+)");
    std::optional<std::string> value;
    testsupport::WaitUntil(
        [&] {
          std::smatch m;
          std::string text = Output();
          if (std::regex_search(text, m, pattern)) value = m[2].str();
          return value.has_value() || (child_ && !child_->running());
        },
        timeout);
    return value;
  }

  // Lets the helper close its objects and end; answers its exit status.
  std::optional<int> Finish() {
    std::ofstream(dir_.path() / "go").put('1');
    return child_->Wait(std::chrono::seconds(30));
  }

 private:
  testsupport::TempDir dir_;
  std::optional<testsupport::ChildProcess> child_;
};

}  // namespace wextest
