// Drives the agent as the manager does: launches it with the parameter string, reads
// its window handle from slot 1 of "__PQVL_AGENT__SHMEM__VESK__HWND__", keeps it alive
// with 0xA3DE and closes it with WM_SYSCOMMAND SC_CLOSE.
// Usage: fake_manager <vesklive path> <parameter string> <scenario>
//   close      a second instance ends at once; keep-alives are answered 1; SC_CLOSE with
//              another lParam only minimises; SC_CLOSE -2 warns, then the agent ends
//   keepalive  keep-alives every 10 s hold an idle agent past its 30 s; SC_CLOSE -1 ends it
//   idle       without keep-alives or a stream the agent ends itself about 30 s after start
//   sigterm    SIGTERM ends the agent, with status 0
// Prints one line per check and exits with the number of failed checks.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process_launch.h"
#include "platform/window_message.h"
#include "wex/locks.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kKeepAliveMessage = 0xA3DE;
constexpr char kHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";
int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

std::atomic_ref<uint32_t> HandleSlot(void* block) { return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block)[1]); }

bool KeepAlive(uint32_t handle) {
  auto answer = platform::SendWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}}, 5s);
  return answer && *answer == 1;
}

bool SysCommand(uint32_t handle, int64_t lparam) {
  return platform::PostWindowMessage(handle, {platform::WM_SYSCOMMAND, platform::SC_CLOSE, lparam, {}});
}

// Whether the agent is still running `period` from now, answering keep-alives every
// `keep_alive` (zero: none) meanwhile.
bool RunsThrough(platform::LaunchedProcess& agent, uint32_t handle, std::chrono::milliseconds period,
                 std::chrono::milliseconds keep_alive) {
  auto end = Clock::now() + period;
  auto next = Clock::now() + keep_alive;
  while (Clock::now() < end) {
    if (!agent.Running()) return false;
    if (keep_alive.count() > 0 && Clock::now() >= next) {
      if (!KeepAlive(handle)) return false;
      next += keep_alive;
    }
    std::this_thread::sleep_for(100ms);
  }
  return agent.Running();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_manager <vesklive> <parameters> close|keepalive|idle|sigterm\n");
    return 100;
  }
  const std::string agent_path = argv[1];
  const std::string params = argv[2];
  const std::string scenario = argv[3];

  // Held for the whole run, as the manager holds it.
  CWexSharedMemW shared;
  void* block = shared.Create(kHandleBlock, 8);
  Check(block != nullptr, "handle block opened");
  if (block == nullptr) return g_failures;
  HandleSlot(block).store(0);

  auto started = Clock::now();
  auto agent = platform::LaunchedProcess::Spawn(agent_path, {params});
  Check(agent != nullptr, "agent launched");
  if (!agent) return g_failures;
  uint32_t handle = 0;
  while (Clock::now() - started < 60s && agent->Running()) {
    handle = HandleSlot(block).load();
    if (handle != 0 && platform::SendWindowMessage(handle, {platform::WM_NULL, 0, 0, {}}, 2s)) break;
    handle = 0;
    std::this_thread::sleep_for(20ms);
  }
  Check(handle != 0, "the agent's handle is in slot 1 and answers");
  if (handle == 0) return g_failures;

  if (scenario == "close") {
    auto second = platform::LaunchedProcess::Spawn(agent_path, {params});
    auto second_status = second ? second->Wait(10s) : std::nullopt;
    Check(second_status && *second_status == 0, "a second instance ended at once with 0");
    Check(HandleSlot(block).load() == handle && agent->Running(), "the first agent runs on");
    Check(KeepAlive(handle), "keep-alive answered 1");
    Check(SysCommand(handle, 0), "SC_CLOSE with lParam 0 posted");
    Check(RunsThrough(*agent, handle, 2s, 0ms), "the window's own close only minimises");
    Check(SysCommand(handle, -2), "SC_CLOSE with lParam -2 posted");
    auto status = agent->Wait(60s);
    Check(status && *status == 0, "the agent ended with 0 after the warning");
  } else if (scenario == "keepalive") {
    Check(RunsThrough(*agent, handle, 45s, 10s), "keep-alives every 10 s hold the idle agent past 30 s");
    Check(SysCommand(handle, -1), "SC_CLOSE with lParam -1 posted");
    auto status = agent->Wait(60s);
    Check(status && *status == 0, "the agent ended with 0");
  } else if (scenario == "idle") {
    auto status = agent->Wait(120s);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::printf("ended after %lld s\n", static_cast<long long>(took));
    Check(status && *status == 0, "the idle agent ended itself with 0");
    // The idle timer fires 30 s after the window is up.
    Check(took >= 25 && took <= 90, "about 30 s after start");
  } else if (scenario == "sigterm") {
    Check(::kill(agent->pid(), SIGTERM) == 0, "SIGTERM sent");
    auto status = agent->Wait(60s);
    Check(status && *status == 0, "the agent shut down with 0");
  } else {
    Check(false, "known scenario");
  }
  return g_failures;
}
