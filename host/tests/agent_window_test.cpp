// The agents' window shell over a fake program: the message and system-command switch,
// the keep-alive watchdog under the agents' mutex, the handle block, the termination
// signal and the order of the teardown hooks. The window runs DoModal on a thread of its
// own; the test talks to it by window messages, as the manager does.
#include "host/agent_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "host/shell_commands.h"
#include "host_test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr char kFakeHandleBlock[] = "__FAKE_AGENT__SHMEM__HWND__";
constexpr uint32_t kSlowWatchdogMs = 600000;  // never fires within a test
constexpr uint32_t kTwoClosesMessage = 0x8123;  // the fake posts two closes at once
constexpr uint32_t kProgramTimer = 4096;

AgentWindowNames FakeNames(uint32_t watchdog_ms, const char* exit_question) {
  return {.debug_tag = "[Fake] ",
          .handle_block_name = kFakeHandleBlock,
          .watchdog_period_ms = watchdog_ms,
          .watchdog_close = "watchdog: nothing served",
          .tray_tip = "Fake Tray",
          .prompt_title = "Fake Prompt",
          .about_title = "Fake About",
          .about_text = "Fake, version 1",
          .exit_question = exit_question};
}

// A program that only says which hook ran; its served count is the test's to set.
class FakeProgram : public AgentWindow {
 public:
  FakeProgram(const AgentWindowNames& names, size_t served_at_start) : AgentWindow(names), served(served_at_start) {}

  std::future<platform::WindowHandle> started() { return started_.get_future(); }
  std::atomic<size_t> served{0};
  // The watchdog's counts, and how many found the agents' mutex held by the window.
  mutable std::atomic<int> counts{0};
  mutable std::atomic<int> counts_under_mutex{0};
  std::atomic<int> program_ticks{0};

 private:
  void Start() override {
    Trace("hook: start");
    AddTrayIcon();
    loop().SetTimer(kProgramTimer, 1);
    started_.set_value(window_handle());
  }
  std::string Description() const override { return " of the fake"; }
  size_t ServedCount() const override {
    // Another thread of this process tries the agents' mutex without waiting.
    auto tried = std::async(std::launch::async, [] { return CWexNamedMutexW(kAgentsMutexName, false).Lock(0); });
    if (tried.get() == 1) ++counts_under_mutex;
    ++counts;
    return served;
  }
  int64_t OnProgramMessage(const platform::WindowMessage& message) override {
    if (message.message == kTwoClosesMessage) {
      PostSysCommand(kScClose, kCloseQuietly);
      PostSysCommand(kScClose, kCloseWithWarning);
      return 0;
    }
    Trace("hook: message " + std::to_string(message.message) + " " + message.data);
    return 7;
  }
  void OnProgramTimer(uint32_t id) override {
    if (id == kProgramTimer) ++program_ticks;
  }
  void OnKeepAlive() override { Trace("hook: keep-alive"); }
  void OnClose() override { Trace("hook: close"); }
  void OnDestroy() override { Trace("hook: destroy"); }
  void OnDestroyed() override { Trace("hook: destroyed"); }

  std::promise<platform::WindowHandle> started_;
};

// The fake's window running on a thread of its own; the destructor closes it when it
// still runs.
class RunningWindow {
 public:
  explicit RunningWindow(const AgentWindowNames& names, size_t served = 0) : program_(names, served) {
    std::future<platform::WindowHandle> started = program_.started();
    exit_code_ = std::async(std::launch::async, [this] { return program_.DoModal(); });
    if (started.wait_for(30s) == std::future_status::ready) handle_ = started.get();
  }
  ~RunningWindow() {
    if (handle_ != 0 && !Ended(0s)) Send({platform::WM_SYSCOMMAND, kScClose, kCloseQuietly, ""});
    if (!code_) exit_code_.wait();
  }

  FakeProgram& program() { return program_; }
  platform::WindowHandle handle() const { return handle_; }
  std::optional<int64_t> Send(const platform::WindowMessage& message) {
    return platform::SendWindowMessage(handle_, message, 30s);
  }
  bool Ended(std::chrono::seconds within) {
    return code_ || exit_code_.wait_for(within) == std::future_status::ready;
  }
  int ExitCode() {
    if (!code_) code_ = exit_code_.get();
    return *code_;
  }

 private:
  FakeProgram program_;
  std::future<int> exit_code_;
  std::optional<int> code_;
  platform::WindowHandle handle_ = 0;
};

// Where each of `lines` stands in `output`, one after the other; empty when all do.
std::string MissingInOrder(const std::string& output, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = output.find(line, at);
    if (at == std::string::npos) return line;
    at += line.size();
  }
  return "";
}

platform::WindowMessage SysCommand(uint64_t command, int64_t lparam) {
  return {platform::WM_SYSCOMMAND, command, lparam, ""};
}
platform::WindowMessage Command(uint64_t id) { return {kWmCommand, id, 0, ""}; }

TEST(AgentWindow, MessagesAndSystemCommands) {
  hosttest::ScratchEnvironment environment;
  const std::string kWarning = std::string("[message box][warning] Fake Prompt: ") + kCloseWarning + " -> OK";
  const std::string kAbout = "[message box][info] Fake About: Fake, version 1 -> OK";
  struct Case {
    const char* name;
    std::vector<platform::WindowMessage> messages;
    std::vector<int64_t> answers;
    size_t served = 0;
    const char* exit_question = nullptr;
    const char* answer = "yes";  // the Yes/No box's
    bool ends = false;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent = {};
  } cases[] = {
      {"the manager's quiet close", {SysCommand(kScClose, kCloseQuietly)}, {0}, 0, nullptr, "yes", true,
       {"[Fake] close(-1)", "[Fake] hook: close", "[Fake] tray icon removed", "[Fake] hook: destroy",
        "[Fake] hook: destroyed"},
       {"message box"}},
      {"the manager's close warns first", {SysCommand(kScClose, kCloseWithWarning)}, {0}, 0, nullptr, "yes", true,
       {kWarning, "[Fake] close(-2)", "[Fake] tray icon removed"}},
      {"the low four bits are the system's", {SysCommand(kScClose + 3, kCloseQuietly)}, {0}, 0, nullptr, "yes", true,
       {"[Fake] close(-1)"}},
      {"the close button minimises", {SysCommand(kScClose, 0)}, {0}, 0, nullptr, "yes", false,
       {"[Fake] minimised", "[Fake] hook: keep-alive", "[Fake] close(-1)"}},
      {"screen saver and monitor power-off are swallowed", {SysCommand(kScScreenSave, 0), SysCommand(kScMonitorPower, 2)},
       {0, 0}, 0, nullptr, "yes", false, {"[Fake] hook: keep-alive", "[Fake] close(-1)"}, {"message box", "minimised"}},
      {"the system menu's about", {SysCommand(kSysMenuAbout, 0)}, {0}, 0, nullptr, "yes", false,
       {kAbout, "[Fake] hook: keep-alive"}},
      {"the tray menu's about", {Command(kAboutCommand)}, {0}, 0, nullptr, "yes", false, {kAbout}},
      {"the tray menu opens on a right-button release", {{kTrayNotifyMessage, 0, 0x0205, ""}, {kTrayNotifyMessage, 0, 0x0202, ""}},
       {0, 0}, 0, nullptr, "yes", false, {"[Fake] tray menu", "[Fake] hook: keep-alive"}},
      {"the tray menu's exit with nothing served asks nothing", {Command(kExitCommand)}, {0}, 0, "Fake question?",
       "no", true, {"[Fake] close(-1)"}, {"Fake question?"}},
      {"the tray menu's exit asks while something is served: no", {Command(kExitCommand)}, {0}, 2, "Fake question?",
       "no", false, {"[message box][warning] Fake Prompt: Fake question? -> No", "[Fake] hook: keep-alive"}},
      {"the tray menu's exit asks while something is served: yes", {Command(kExitCommand)}, {0}, 2, "Fake question?",
       "yes", true, {"[message box][warning] Fake Prompt: Fake question? -> Yes", "[Fake] close(-1)"}},
      {"a program without the question exits at once", {Command(kExitCommand)}, {0}, 2, nullptr, "no", true,
       {"[Fake] close(-1)"}, {"message box"}},
      {"other messages go to the program", {{platform::WM_COPYDATA, 0, 0, "text"}, {0x0400, 1, 2, ""}}, {7, 7}, 0,
       nullptr, "yes", false, {"[Fake] hook: message 74 text", "[Fake] hook: message 1024 "}},
      {"closes queued behind the first find the loop ending", {{kTwoClosesMessage, 0, 0, ""}}, {0}, 0, nullptr, "yes",
       true, {"[Fake] close(-1)", "[Fake] hook: close"}, {"close(-2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("WEX_MESSAGEBOX_ANSWER", c.answer, 1);
    testing::internal::CaptureStderr();
    {
      RunningWindow window(FakeNames(kSlowWatchdogMs, c.exit_question), c.served);
      ASSERT_NE(window.handle(), 0u);
      std::vector<int64_t> answers;
      for (const platform::WindowMessage& message : c.messages) answers.push_back(window.Send(message).value_or(-99));
      EXPECT_EQ(answers, c.answers);
      if (c.ends) {
        EXPECT_TRUE(window.Ended(30s));
      } else {
        // Still serving: a keep-alive is answered, and a quiet close ends the window.
        EXPECT_EQ(window.Send({kKeepAliveMessage, 0, 0, ""}), 1);
        EXPECT_FALSE(window.Ended(0s));
        window.Send(SysCommand(kScClose, kCloseQuietly));
        EXPECT_TRUE(window.Ended(30s));
      }
      EXPECT_EQ(window.ExitCode(), 0);
    }
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(MissingInOrder(output, c.lines), "") << output;
    for (const std::string& line : c.absent) EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
    // One close, however many asked for it.
    EXPECT_EQ(output.find("close("), output.rfind("close(")) << output;
  }
  unsetenv("WEX_MESSAGEBOX_ANSWER");
}

// The watchdog counts under the agents' mutex, keeps a program that serves something and
// closes one that serves nothing; the program's own timers reach the program.
TEST(AgentWindow, WatchdogClosesOnlyWhatServesNothing) {
  hosttest::ScratchEnvironment environment;
  testing::internal::CaptureStderr();
  {
    RunningWindow window(FakeNames(20, nullptr), 1);
    ASSERT_NE(window.handle(), 0u);
    FakeProgram& program = window.program();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return program.counts >= 3 && program.program_ticks >= 2; }, 30s));
    EXPECT_FALSE(window.Ended(0s));
    EXPECT_EQ(window.Send({kKeepAliveMessage, 0, 0, ""}), 1);
    program.served = 0;
    EXPECT_TRUE(window.Ended(30s));
    EXPECT_EQ(window.ExitCode(), 0);
    EXPECT_EQ(program.counts_under_mutex.load(), program.counts.load());
  }
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(MissingInOrder(output, {"[Fake] watchdog: nothing served", "[Fake] close(-1)", "[Fake] hook: destroyed"}),
            "")
      << output;
}

// The window's handle goes into slot 1 of the program's block, slot 0 stays the
// manager's; start-up says so in one line.
TEST(AgentWindow, PublishesItsHandleInSlotOne) {
  uint32_t slots[2] = {0x11111111, 0};
  PublishWindowHandle(slots, 0x2468ACE0);
  EXPECT_EQ(slots[0], 0x11111111u);
  EXPECT_EQ(slots[1], 0x2468ACE0u);

  hosttest::ScratchEnvironment environment;
  CWexSharedMemW manager_view(false);
  auto* block = static_cast<uint32_t*>(manager_view.Create(kFakeHandleBlock, kHandleBlockSize));
  ASSERT_NE(block, nullptr);
  std::atomic_ref<uint32_t>(block[0]).store(0xA5A5A5A5);
  testing::internal::CaptureStderr();
  {
    RunningWindow window(FakeNames(kSlowWatchdogMs, nullptr));
    ASSERT_NE(window.handle(), 0u);
    EXPECT_EQ(std::atomic_ref<uint32_t>(block[1]).load(), window.handle());
    EXPECT_EQ(std::atomic_ref<uint32_t>(block[0]).load(), 0xA5A5A5A5u);
    EXPECT_EQ(window.Send({kKeepAliveMessage, 0, 0, ""}), 1);
  }
  const std::string output = testing::internal::GetCapturedStderr();
  char line[64];
  std::snprintf(line, sizeof line, "[Fake] window %08x of the fake", std::atomic_ref<uint32_t>(block[1]).load());
  EXPECT_EQ(MissingInOrder(output, {"[Fake] hook: start", "[Fake] tray icon added: Fake Tray", line}), "") << output;
}

// SIGTERM closes the window quietly and the teardown runs in order.
TEST(AgentWindow, TerminationSignalClosesInOrder) {
  hosttest::ScratchEnvironment environment;
  testing::internal::CaptureStderr();
  {
    RunningWindow window(FakeNames(kSlowWatchdogMs, nullptr));
    ASSERT_NE(window.handle(), 0u);
    // Answered only once start-up, the signals' handler with it, is done.
    ASSERT_EQ(window.Send({kKeepAliveMessage, 0, 0, ""}), 1);
    std::raise(SIGTERM);
    EXPECT_TRUE(window.Ended(30s));
    EXPECT_EQ(window.ExitCode(), 0);
  }
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(MissingInOrder(output, {"[Fake] termination signal", "[Fake] close(-1)", "[Fake] hook: close",
                                    "[Fake] tray icon removed", "[Fake] hook: destroy", "[Fake] hook: destroyed"}),
            "")
      << output;
}

}  // namespace
