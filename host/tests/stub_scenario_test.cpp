// The stub manager drives the stub host through real processes, sockets and locks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host_test_env.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StubScenario : public ::testing::Test {
 protected:
  // Returns the manager's exit status, or -1 when it does not start or is still running after 120
  // seconds. The mode is its last argument and also names the output file.
  int RunManager(const std::string& mode) {
    auto dir = testsupport::ExecutableDir();
    auto output = scratch_.path() / ("manager-" + mode + ".out");
    auto manager = testsupport::ChildProcess::Start(
        {(dir / "stub_manager").string(), (dir / "stub_host").string(),
         "loglevel=3&s_port=7488&r_port=9183&auth_player=0&check_lib=0&qt=0", mode},
        {}, output);
    EXPECT_TRUE(manager);
    if (!manager) return -1;
    auto status = manager->Wait(120s);
    // Read after the wait so that the output is complete, and before the status is looked at, so
    // that a timeout still shows what was printed.
    output_ = ReadAll(output);
    return status ? *status : -1;
  }

  // Joins the log files in whatever order the folder lists them, so tests can look for single
  // lines but not for their order across files. No log folder gives an empty text.
  std::string HostLogs() const {
    std::string all;
    auto dir = scratch_.path() / "state" / "orvelvantor" / "log";
    if (!std::filesystem::exists(dir)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) all += ReadAll(entry.path());
    return all;
  }

  hosttest::ScratchEnvironment scratch_;
  std::string output_;
};

TEST_F(StubScenario, LaunchKeepAliveCopyDataAndClose) {
  EXPECT_EQ(RunManager("run"), 0) << output_;
  std::string logs = HostLogs();
  // Each search runs from the ")" before the message to the line end, so the whole message has to
  // match.
  EXPECT_NE(logs.find(") start loglevel=3 s_port=7488 r_port=9183 check_lib=0\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(") keep-alive\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(") copydata(uniqid=abc&profile=2)\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(") close(-1)\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(") end[0]\r\n"), std::string::npos) << logs;
}

TEST_F(StubScenario, KilledHostFreesItsLockAndItsStaleHandleFailsAtOnce) {
  // The manager itself judges this scenario; only its exit status is checked here.
  EXPECT_EQ(RunManager("crash"), 0) << output_;
}

}  // namespace
