// AMVantorW: starts the agent programs that serve a page's request, hands them the page's
// query, takes their status reports, and ends an agent it started that fell silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_launch.h"
#include "platform/window_message.h"
#include "routes/agent_launcher.h"

class AMSysParam;
struct AgentParam;
class UpdateCheck;

inline constexpr uint32_t WM_VANTOR_KEEPALIVE = 0xA3DE;
inline constexpr uint16_t kFirstReceivePort = 9182;
inline constexpr int kReceivePortCount = 100;

struct LauncherSettings {
  std::filesystem::path install_dir;  // where the agent programs are: the manager's own folder
  std::chrono::milliseconds ready_timeout{10000};  // for a new agent to register its window
  // For an agent to take the page's query. Its window thread also makes the agent's
  // status report, so a busy machine can hold the answer for seconds.
  std::chrono::milliseconds send_timeout{10000};
  std::chrono::milliseconds end_grace{2000};       // between SIGTERM and SIGKILL of a silent agent
};

class AMVantorW : public AMVantor {
 public:
  using Tick = std::function<uint64_t()>;  // milliseconds of a monotonic clock
  // None of the pointers is owned; all outlive the launcher.
  AMVantorW(AMSysParam* params, const AgentParam* agent, UpdateCheck* update, LauncherSettings settings,
            Tick tick = nullptr);
  ~AMVantorW() override;

  // Before the web API starts; null: nothing to install, ever.
  void SetUpdateCheck(UpdateCheck* update) { update_ = update; }

  int32_t Launch(int32_t type) override;
  // 1 while an agent runs (the manager never updates itself then), else the update check.
  int32_t Update();
  bool IsIdle() const { return launching_.load() == 0; }
  bool IsLaunched(int32_t type);
  int16_t GetReceivePort(bool probe) override;
  static bool IsAvailablePort(uint16_t port);
  void SetStatus(int32_t code, const char* text);
  void SetStatusEx(int32_t code, const char* text, const char* text2) override;
  bool SendData(int32_t type, const char* text) override;
  bool IsLaunchedAgentPeer(const std::string& address, uint16_t port, uint16_t server_port) override;

  // The agent's command line: the agent parameter string and the manager's own port.
  std::string AgentParameterString();
  std::filesystem::path ExecutablePath(int32_t type) const;
  uint64_t last_heard_tick() const { return lastHeardTick_.load(); }

  platform::WindowHandle mainWindow = 0;

 private:
  struct Slot {
    std::unique_ptr<platform::LaunchedProcess> process;
    platform::WindowHandle window = 0;
    pid_t found = 0;  // an agent this manager did not start (it outlived an earlier one)
  };
  // With launch_lock_ held; it is let go for the old agent's probe and the end of a
  // silent agent.
  bool IsLaunchedLocked(int32_t type, std::unique_lock<std::mutex>& lock);
  // Watches the agent of the slot's type that serves its handle block while it holds its
  // lock, when this manager did not start it.
  void FindEarlierAgent(int index, Slot& slot);
  void EndSilentAgent(platform::LaunchedProcess& process);
  void ForgetEndedAgents();
  bool OldAgentAnswers();

  AMSysParam* params_;
  const AgentParam* agent_;
  UpdateCheck* update_;
  LauncherSettings settings_;
  Tick tick_;
  std::atomic<int> launching_{0};  // Launch calls in progress
  std::atomic<uint64_t> lastHeardTick_{0};
  std::atomic<int16_t> receivePort_;

  // Guards the slots and the starts; never held across a request or a wait.
  std::mutex launch_lock_;
  std::condition_variable start_done_;
  bool starting_[4] = {};  // a start runs for slot 0-2, or (3) for an agent without a slot
  Slot slots_[3];  // types 2, 3 and 4/5
  std::vector<std::unique_ptr<platform::LaunchedProcess>> others_;  // types 1, 6 and the rest
  std::vector<pid_t> starting_pids_;  // agents started that a launch still waits for
  // The agents started or found here, for the status route; under its own lock so that
  // a report is taken while a launch waits for its agent.
  std::mutex pids_lock_;
  std::vector<pid_t> pids_;
};
