#include "launcher/vantor_launcher.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "host/agent_param.h"
#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "launcher/agent_windows.h"
#include "launcher/update_check.h"
#include "net/bounded_get.h"
#include "param/sys_param.h"
#include "platform/clock.h"
#include "platform/instance_lock.h"
#include "routes/peer_process.h"
#include "wex/strings.h"

namespace {

constexpr const char* kOldAgentLock = "__ORVEL_QVL_AGENT__";
constexpr const char* kWebRtcAgentLock = "__ORVEL_WEBRTC_AGENT__";
constexpr const char* kRtmpAgentLock = "__ORVEL_RTMP_AGENT__";
constexpr const char* kHlsAgentLock = "__ORVEL_HLS_AGENT__";
// The old agent's status answer is "IAA": a few bytes, within the 5 s the probe waits.
constexpr size_t kMaxStatusBytes = 4096;
constexpr uint64_t kStatusLimitMs = 5000;

// What the launcher knows of the agents it keeps a slot for.
struct SlotType {
  const char* lock;  // held by the agent while it runs
  int32_t keep_alive_switch;
  const char* handle_block;  // where it registers its window
};
constexpr SlotType kSlotTypes[3] = {
    {kRtmpAgentLock, KRN_STM_USE_RTMP, kOldAgentHandleBlock},
    {kWebRtcAgentLock, KRN_STM_USE_WEBRTC, kWebRtcHandleBlock},
    {kHlsAgentLock, KRN_STM_USE_HLS, kHlsHandleBlock},
};

int SlotOf(int32_t type) {
  switch (type) {
    case kAgentOldStreamer: return 0;
    case kAgentWebRtc: return 1;
    case kAgentHls:
    case kAgentDash: return 2;
    default: return -1;
  }
}

const char* HandleBlockOf(int32_t type) {
  switch (type) {
    case kAgentWebRtc: return kWebRtcHandleBlock;
    case kAgentHls:
    case kAgentDash: return kHlsHandleBlock;
    case kAgentVesk: return kVeskHandleBlock;
    default: return kOldAgentHandleBlock;
  }
}

std::string Narrow(const std::wstring& text) { return wex::WideToUtf8(text); }

bool EqualsIgnoringCase(const std::string& text, const char* expected) {
  size_t i = 0;
  for (; expected[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(expected[i])) return false;
  }
  return i == text.size();
}

}  // namespace

AMVantorW::AMVantorW(AMSysParam* params, const AgentParam* agent, UpdateCheck* update, LauncherSettings settings,
                     Tick tick)
    : params_(params),
      agent_(agent),
      update_(update),
      settings_(std::move(settings)),
      tick_(tick ? std::move(tick) : Tick(platform::TickCount64)),
      receivePort_(static_cast<int16_t>(agent->r_port)) {
  statusPort = static_cast<int16_t>(agent->s_port);
}

AMVantorW::~AMVantorW() = default;

std::filesystem::path AMVantorW::ExecutablePath(int32_t type) const {
  switch (type) {
    case kAgentOld: return Narrow(GetAgentPath());
    case kAgentOldStreamer: return Narrow(GetStreamerPath());
    case kAgentWebRtc: return settings_.install_dir / "halvorw";
    case kAgentHls:
    case kAgentDash: return settings_.install_dir / "halvane";
    case kAgentVesk: return settings_.install_dir / "vesklive";
    default: return ExecutablePath(params_->Get(KRN_STM_USE_RTMP) != 0 ? kAgentOldStreamer : kAgentOld);
  }
}

std::string AMVantorW::AgentParameterString() {
  // Ports go out unsigned: a port above 32767 is still that port. The manager's own
  // port lets an agent report to a manager that does not serve the default one.
  char text[256];
  std::snprintf(text, sizeof text, "loglevel=%d&s_port=%u&r_port=%u&auth_player=%d&check_lib=%d&qt=%d&a_port=%u",
                agent_->loglevel, static_cast<unsigned>(agent_->s_port),
                static_cast<unsigned>(static_cast<uint16_t>(GetReceivePort(true))), params_->Get(KRN_STM_PLY_AUTH),
                params_->Get(KRN_STM_CHECK_LIB), params_->Get(KRN_QUEUE_TIMEGAP_ENABLE),
                static_cast<unsigned>(agent_->a_port));
  return text;
}

int32_t AMVantorW::Launch(int32_t type) {
  KRLOGA(3, "start");
  ++launching_;
  const int slot = SlotOf(type);
  // The update check and the wait for the new agent hold no lock: the routes go on
  // meanwhile. One start per slot at a time; a second create of the same agent waits
  // for the first one's outcome.
  const size_t start = slot >= 0 ? static_cast<size_t>(slot) : std::size(starting_) - 1;
  std::unique_lock lock(launch_lock_);
  start_done_.wait(lock, [&] { return !starting_[start]; });
  starting_[start] = true;
  int32_t result = kLaunchRunning;
  if (IsLaunchedLocked(type, lock)) {
    starting_[start] = false;
    start_done_.notify_all();
    lock.unlock();
    --launching_;
    KRLOGA(3, "end[%d]", result);
    return result;
  }
  lock.unlock();
  bool checked = false;
  bool started = true;
  if ((params_->Get(KRN_UPDATE_MODE) & 1) != 0) {
    const int32_t update = Update();
    if (update != kUpdateNothing) {
      result = update;
      started = false;
    }
    checked = true;
  }
  std::unique_ptr<platform::LaunchedProcess> process;
  platform::WindowHandle window = 0;
  if (started) {
    const std::filesystem::path path = ExecutablePath(type);
    const std::string parameters = AgentParameterString();
    KRLOGA(3, "exe:%s %s", path.c_str(), parameters.c_str());
    int error = 0;
    process = platform::LaunchedProcess::Spawn(path, {parameters}, &error);
    if (!process) {
      KRLOGA(1, "error[%d]:execute(%s)", error, path.c_str());
      result = kLaunchFailed;
    } else {
      {
        std::lock_guard guard(launch_lock_);
        starting_pids_.push_back(process->pid());
        std::lock_guard pids(pids_lock_);
        pids_.push_back(process->pid());
      }
      // Ready once the agent serves its window, or given up when it ends or takes too long.
      const auto deadline = std::chrono::steady_clock::now() + settings_.ready_timeout;
      while ((window = FindProcessWindow(process->pid(), HandleBlockOf(type))) == 0 && process->Running() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      lastHeardTick_ = tick_();
      KRLOGA(3, "hProcess=0x%08X(%d)", window, static_cast<int>(process->pid()));
      result = checked ? kLaunchChecked : kLaunchRunning;
    }
  }
  lock.lock();
  if (process) {
    std::erase(starting_pids_, process->pid());
    if (slot >= 0) slots_[slot] = Slot{std::move(process), window};
    else others_.push_back(std::move(process));
  }
  starting_[start] = false;
  start_done_.notify_all();
  lock.unlock();
  --launching_;
  // An update that runs or a newer major version: the caller hears it without more log.
  if (started) KRLOGA(3, "end[%d]", result);
  return result;
}

int32_t AMVantorW::Update() {
  for (const char* name : {kOldAgentLock, kWebRtcAgentLock, kRtmpAgentLock, kHlsAgentLock}) {
    if (platform::IsNamedLockHeld(name)) {
      KRLOGA(3, "At least one agent is launched");
      return kUpdateNothing;
    }
  }
  return update_ ? update_->CheckUpdate() : kUpdateNothing;
}

bool AMVantorW::IsLaunched(int32_t type) {
  std::unique_lock lock(launch_lock_);
  return IsLaunchedLocked(type, lock);
}

bool AMVantorW::IsLaunchedLocked(int32_t type, std::unique_lock<std::mutex>& lock) {
  bool held[3];
  for (int i = 0; i < 3; ++i) {
    held[i] = platform::IsNamedLockHeld(kSlotTypes[i].lock);
    if (!held[i]) slots_[i] = Slot{};
  }
  const int index = SlotOf(type);
  if (index >= 0 && held[index]) FindEarlierAgent(index, slots_[index]);
  ForgetEndedAgents();
  bool launched = false;
  if (index < 0 || !held[index]) {
    KRLOGA(3, "agent not launched");
  } else if (params_->Get(kSlotTypes[index].keep_alive_switch) != 0) {
    Slot& slot = slots_[index];
    const uint64_t now = tick_();
    const uint64_t last = lastHeardTick_.load();
    const uint64_t limit = static_cast<uint64_t>(std::max(0, params_->Get(KRN_STM_KEEPALIVE_PERIOD))) * 3000;
    if (now > last && now - last > limit) {
      KRLOGA(1, "error:keep alive(%llu,%llu)", static_cast<unsigned long long>(now), static_cast<unsigned long long>(last));
      if (slot.process) {
        // Ended without the lock: the routes go on while it takes its time.
        std::unique_ptr<platform::LaunchedProcess> silent = std::move(slot.process);
        slot = Slot{};
        lock.unlock();
        EndSilentAgent(*silent);
        lock.lock();
        ForgetEndedAgents();
      }
    } else {
      launched = true;
      if (slot.process && params_->Get(KRN_EXTEND_KEEPALIVE) != 0) {
        platform::WindowMessage keep_alive;
        keep_alive.message = WM_VANTOR_KEEPALIVE;
        if (slot.window != 0 && platform::PostWindowMessage(slot.window, keep_alive)) {
          KRLOGA(3, "keep_alive msg sent to agent(%08x@%d)", slot.window, static_cast<int>(slot.process->pid()));
        } else {
          KRLOGA(3, "can't find streamer window(%d)", static_cast<int>(slot.process->pid()));
        }
      }
    }
  } else if (platform::IsNamedLockHeld(kOldAgentLock)) {
    lock.unlock();
    launched = OldAgentAnswers();
    lock.lock();
  }
  KRLOGA(3, "end[%s]", launched ? "TRUE" : "FALSE");
  return launched;
}

void AMVantorW::FindEarlierAgent(int index, Slot& slot) {
  if (slot.process && slot.process->Running()) return;  // the one started here
  if (slot.found != 0 && platform::WindowProcessId(slot.window) == slot.found) return;  // found before
  // An agent started here that ended at once left the lock to the one it found running.
  const platform::WindowHandle window = FindServedWindow(kSlotTypes[index].handle_block);
  const std::optional<pid_t> owner = platform::WindowProcessId(window);
  if (!owner) {
    slot = Slot{};
    return;
  }
  slot = Slot{nullptr, window, *owner};
  // Found is heard: it has the keep-alive span from now to report.
  lastHeardTick_ = tick_();
  KRLOGA(3, "agent(%d) of an earlier manager found: window %08x", static_cast<int>(*owner), window);
}

void AMVantorW::EndSilentAgent(platform::LaunchedProcess& process) {
  const pid_t pid = process.pid();
  // The agent gets the chance to let go of its channels; a stopped or hung one is killed.
  ::kill(pid, SIGTERM);
  if (!process.Wait(settings_.end_grace)) {
    if (!process.Terminate()) KRLOGA(3, "error[%d]:terminate process(%u)", errno, static_cast<unsigned>(pid));
    // Its lock goes with it; a new agent started before that would quit as a second one.
    process.Wait(std::chrono::seconds(1));
  }
  KRLOGA(3, "silent agent(%d) ended", static_cast<int>(pid));
}

void AMVantorW::ForgetEndedAgents() {
  std::erase_if(others_, [](const std::unique_ptr<platform::LaunchedProcess>& process) { return !process->Running(); });
  std::vector<pid_t> pids;
  for (Slot& slot : slots_) {
    if (slot.process && slot.process->Running()) pids.push_back(slot.process->pid());
    if (slot.found != 0) pids.push_back(slot.found);
  }
  for (const auto& process : others_) pids.push_back(process->pid());
  pids.insert(pids.end(), starting_pids_.begin(), starting_pids_.end());
  std::lock_guard lock(pids_lock_);
  pids_ = std::move(pids);
}

bool AMVantorW::OldAgentAnswers() {
  std::string body;
  int code = 0;
  if (!BoundedGet(host, static_cast<uint16_t>(statusPort))
           .Fetch("/live/status/prgmid=0", {kMaxStatusBytes, kStatusLimitMs}, body, code)) {
    KRLOGA(1, "error[0x%08X]:keep alive", code > 0 ? static_cast<unsigned>(code) : 0xFFFFFFFFu);
    return false;
  }
  if (body.empty()) {
    KRLOGA(1, "error:no response");
    return false;
  }
  KRLOGA(3, "content=%.256s", body.c_str());
  return EqualsIgnoringCase(body, "IAA");
}

int16_t AMVantorW::GetReceivePort(bool probe) {
  if (!probe) return receivePort_.load();
  if (IsAvailablePort(static_cast<uint16_t>(receivePort_.load()))) return receivePort_.load();
  int16_t port = static_cast<int16_t>(agent_->r_port);
  for (int i = 0; i < kReceivePortCount; ++i) {
    if (IsAvailablePort(static_cast<uint16_t>(kFirstReceivePort + i))) {
      port = static_cast<int16_t>(kFirstReceivePort + i);
      break;
    }
  }
  receivePort_ = port;
  return port;
}

bool AMVantorW::IsAvailablePort(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KRLOGA(1, "error[%u]:create socket", static_cast<unsigned>(errno));
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound) {
    if (errno == EADDRINUSE) KRLOGA(3, "port(%d) is using", static_cast<int>(port));
    else KRLOGA(1, "error[%u]:bind socket", static_cast<unsigned>(errno));
  }
  ::close(fd);
  return bound;
}

void AMVantorW::SetStatus(int32_t code, const char* text) {
  SetStatusEx(code, text != nullptr ? text : "", nullptr);
}

void AMVantorW::SetStatusEx(int32_t code, const char* text, const char* text2) {
  AMVantor::SetStatusEx(code, text, text2);
  lastHeardTick_ = tick_();
  KRLOGA(3, "status:%d,%.200s,%.200s", code, statusText.c_str(), statusText2.c_str());
}

bool AMVantorW::SendData(int32_t type, const char* text) {
  const int index = SlotOf(type);
  if (index < 0) return false;
  platform::WindowHandle window = 0;
  int pid = 0;
  {
    std::lock_guard lock(launch_lock_);
    const Slot& slot = slots_[index];
    window = slot.window;
    pid = slot.process ? static_cast<int>(slot.process->pid()) : static_cast<int>(slot.found);
  }
  // An agent this manager did not start (one that outlived an earlier manager) is
  // found through its handle block while it holds its lock.
  if (window == 0 && platform::IsNamedLockHeld(kSlotTypes[index].lock)) window = FindServedWindow(HandleBlockOf(type));
  if (window == 0) {
    KRLOGA(1, "error:no agent window(%d)", type);
    return false;
  }
  std::string data = text != nullptr ? text : "";
  const size_t query = data.find('?');
  if (query != std::string::npos) data.erase(0, query + 1);
  platform::WindowMessage copy;
  copy.message = platform::WM_COPYDATA;
  copy.data = data;
  copy.data.push_back('\0');
  // The agent answers 0 when it took the query, anything else when it refused it.
  const std::optional<int64_t> answer = platform::SendWindowMessage(window, copy, settings_.send_timeout);
  if (!answer) {
    KRLOGA(1, "error:no answer from window %08x of agent(%d)", window, pid);
    return false;
  }
  if (*answer != 0) {
    KRLOGA(1, "error[%lld]:refused by window %08x of agent(%d)", static_cast<long long>(*answer), window, pid);
    return false;
  }
  KRLOGA(3, "data sent to window %08x of agent(%d)", window, pid);
  return true;
}

bool AMVantorW::IsLaunchedAgentPeer(const std::string& address, uint16_t port, uint16_t server_port) {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(pids_lock_);
    pids = pids_;
  }
  // An agent that outlived an earlier manager reports before anything asked for it: the
  // one serving its type's handle block while it holds its lock is watched as well.
  for (const SlotType& type : kSlotTypes) {
    if (!platform::IsNamedLockHeld(type.lock)) continue;
    if (const std::optional<pid_t> owner = platform::WindowProcessId(FindServedWindow(type.handle_block))) pids.push_back(*owner);
  }
  for (pid_t pid : pids) {
    if (LoopbackPeerBelongsTo(pid, address, port, server_port)) return true;
  }
  return false;
}
