// The manager's view of the agent: a fake manager program launches vesklive with the
// parameter string, finds its handle in the handle block, keeps it alive and closes it.
#include <gtest/gtest.h>

#include "agent_process.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentFolder;
using vesklive_test::InOrder;
using vesklive_test::ReadText;

// Runs one scenario of the fake manager; answers its output (the agent's too).
std::string RunManager(AgentFolder& folder, const std::string& scenario, std::chrono::seconds bound) {
  auto manager = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "fake_manager").string(), vesklive_test::AgentProgram().string(),
       vesklive_test::kParameters, scenario},
      folder.Environment(), folder.output(), folder.dir.path());
  EXPECT_TRUE(manager);
  if (!manager) return {};
  auto status = manager->Wait(bound);
  std::string output = ReadText(folder.output());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
  return output;
}

TEST(FakeManager, SecondInstanceKeepAliveMinimiseAndWarnedClose) {
  AgentFolder folder("fm-close");
  std::string output = RunManager(folder, "close", 180s);
  EXPECT_NE(output.find("error existing Mutex"), std::string::npos) << output;
  EXPECT_NE(output.find("minimised"), std::string::npos) << output;
  EXPECT_TRUE(InOrder(output, {"[message box][warning] Vesk Live: 현재 시청 중인 모든 방송이 종료됩니다.", "close(-2)"}))
      << output;
}

TEST(FakeManager, KeepAlivesHoldAnIdleAgent) {
  AgentFolder folder("fm-keep");
  std::string output = RunManager(folder, "keepalive", 240s);
  EXPECT_EQ(output.find("idle: no stream"), std::string::npos) << output;
  EXPECT_NE(output.find("close(-1)"), std::string::npos) << output;
}

TEST(FakeManager, IdleAgentClosesItself) {
  AgentFolder folder("fm-idle");
  std::string output = RunManager(folder, "idle", 240s);
  EXPECT_TRUE(InOrder(output, {"idle: no stream and no keep-alive", "close(-1)"})) << output;
}

TEST(FakeManager, SigtermShutsDownInOrder) {
  AgentFolder folder("fm-term");
  std::string output = RunManager(folder, "sigterm", 180s);
  // The window goes first, then the server, the bridge (the engine last), then the
  // shared objects.
  EXPECT_TRUE(InOrder(output, {"termination signal", "close(-1)", "tray icon removed", "server stopped",
                               "bridge released", "handle block closed", "client table closed",
                               "agents' mutex closed"}))
      << output;
  EXPECT_TRUE(InOrder(folder.AgentLog(), {"[Release] VeskMain", "[Release] FennLive Server", "[Release] Log Server",
                                          "[Release] Config Server", "[Release] Message Router", "[Release] Logger"}))
      << folder.AgentLog();
}

}  // namespace
