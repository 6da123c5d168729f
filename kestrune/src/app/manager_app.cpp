#include "app/manager_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "host/crash_library.h"
#include "host/agent_param.h"
#include "host/firewall_exception.h"
#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "host/wemba_log.h"
#include "launcher/agent_windows.h"
#include "launcher/vantor_launcher.h"
#include "param/deployment_settings.h"
#include "param/sys_param.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "routes/route_context.h"
#include "web/web_api_server.h"
#include "wex/strings.h"

namespace {

constexpr wchar_t kFirewallRuleName[] = L"Orvel Olvenar Manager";
// What the close at exit may take in all, however many agents hang.
constexpr std::chrono::milliseconds kCloseAgentsBudget{4000};

// A periodic timer of the main window on a downloaded period. A period of 0 or less is
// no period: the timer keeps its last good one, so that it still fires and a later
// download can change it again.
class PeriodTimer {
 public:
  PeriodTimer(platform::MessageLoop& loop, uint32_t id, int32_t key)
      : loop_(loop), id_(id), key_(key), last_good_(AMSysParam::DefaultValue(key)) {}

  // `seconds`: the parameter's value, with the start-up shift for a first period.
  void Arm(int64_t seconds, bool refusal_logged = true) {
    if (seconds > 0) {
      last_good_ = seconds;
    } else if (refusal_logged) {
      KRLOG(1, L"error:period refused(%ls=%lld), kept %lld s", AMSysParam::GetKeyName(key_),
            static_cast<long long>(seconds), static_cast<long long>(last_good_));
    }
    loop_.SetTimer(id_, static_cast<uint32_t>(std::min<int64_t>(last_good_ * 1000, UINT32_MAX)));
  }

 private:
  platform::MessageLoop& loop_;
  uint32_t id_;
  int32_t key_;
  int64_t last_good_;
};

std::wstring Widen(const std::string& text) { return wex::Utf8ToWide(text); }

}  // namespace

int CleanupDumpFiles(int32_t days) {
  if (days < 0) return 0;
  const std::string folder = wex::WideToUtf8(GetLogFolder());
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  const time_t now = std::time(nullptr);
  std::vector<std::string> old;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string extension = name.substr(dot);
    if (extension != ".xml" && extension != ".dmp") continue;
    struct stat info {};
    // Only plain files of the folder itself: a link is never followed or taken.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const time_t written = std::max<time_t>(info.st_mtime, 0);
    if ((now - written) / 86400 >= days) old.push_back(name);
  }
  int deleted = 0;
  for (const std::string& name : old) deleted += ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 1 : 0;
  ::closedir(dir);
  return deleted;
}

void OpenAppLog(const AgentParam& agent) {
  if (agent.loglevel < 1) return;
  const LocalTime now = CurrentLocalTime();
  char name[96];
  std::snprintf(name, sizeof name, "kestrune_%04d%02d%02d_%02d%02d%02d_%d.log", now.year, now.month, now.day, now.hour,
                now.minute, now.second, static_cast<int>(::getpid()));
  CKRLog& log = CKRLog::GetInstance();
  log.SetLevel(agent.loglevel);
  log.Open((GetLogFolder() + Widen(name)).c_str());
}

int32_t FirstTimerJitterSeconds(int draw, int32_t span, int32_t param_period, int32_t update_period) {
  const int64_t width = span < 0 ? -static_cast<int64_t>(span) : span;
  if (width == 0) return 0;
  const int64_t r = static_cast<int64_t>(draw < 0 ? -static_cast<int64_t>(draw) : draw) % width;
  const int64_t shift = (r % 2 != 0 ? r : -r) * 60;
  const int64_t size = shift < 0 ? -shift : shift;
  if (size >= param_period || size >= update_period) return 0;
  return static_cast<int32_t>(shift);
}

int RunManager(const std::string& command_line, const UpdateCheckFactory& make_update_check) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  AgentParam& agent = AgentParam::GetInstance();
  // The one-shot switches act before the single-instance check, so they work while a
  // manager runs.
  if (command_line.find("/FirewallSafe") != std::string::npos) {
    AddFirewallRule(kFirewallRuleName);
    return 0;
  }
  if (command_line.find("/RfPolicy") != std::string::npos) {
    RefreshElevationPolicy();
    return 0;
  }
  agent.Parse(Widen(command_line).c_str(), true);

  auto instance = platform::InstanceLock::TryAcquire(kManagerInstanceLock);
  if (!instance) {
    std::fprintf(stderr, "error existing Mutex\n");
    return 0;
  }
  // The hidden main window: its handle only receives the update thread's restart.
  auto window = platform::WindowEndpoint::Create();
  if (!window) {
    std::fprintf(stderr, "error:no main window\n");
    return 1;
  }
  platform::MessageLoop loop(window.get());

  std::vector<std::string> problems;
  LauncherSettings launcher_settings;
  launcher_settings.install_dir = wex::WideToUtf8(GetModuleFolder());
  const DeploymentSettings settings =
      LoadManagerSettings(std::filesystem::absolute(kDeploymentSettingsFileName), launcher_settings.install_dir, &problems);
  AMSysParam* params = AMSysParam::GetInstance();
  AMVantorW launcher(params, &agent, nullptr, launcher_settings);
  launcher.mainWindow = window->handle();
  RouteContext context;
  context.launcher = &launcher;
  context.params = params;
  context.allowed_origins = settings.allowed_origins;
  context.stylesheet_server = settings.stylesheet_server;
  AMWebServerW server(context);
  std::unique_ptr<UpdateCheck> update;

  PeriodTimer param_timer(loop, kParamTimer, KRN_SYS_PARAM_PERIOD);
  PeriodTimer update_timer(loop, kUpdateTimer, KRN_UPDATE_PERIOD);
  PeriodTimer log_timer(loop, kLogRefreshTimer, KRN_LOG_REFRESH_PERIOD);
  PeriodTimer memory_timer(loop, kMemoryTimer, KRN_MEM_OPTIMIZE_PERIOD);

  // The main window's handlers come first, so that a termination signal during the
  // start-up ends the manager in order once the loop runs.
  loop.SetTimerHandler([&](uint32_t id) {
    switch (id) {
      case kParamTimer:
        params->Update(settings, agent);
        param_timer.Arm(params->Get(KRN_SYS_PARAM_PERIOD));
        break;
      case kUpdateTimer:
        if ((params->Get(KRN_UPDATE_MODE) & 2) != 0) launcher.Update();
        update_timer.Arm(params->Get(KRN_UPDATE_PERIOD));
        break;
      case kLogRefreshTimer:
        CKRLog::GetInstance().Close();
        CleanupDumpFiles(params->Get(KRN_LOG_LIMIT_DAY));
        OpenAppLog(agent);
        log_timer.Arm(params->Get(KRN_LOG_REFRESH_PERIOD));
        break;
      case kMemoryTimer:
        // 0 or less switches trimming off; the timer runs on to see it switched on again.
        if (params->Get(KRN_MEM_OPTIMIZE_PERIOD) > 0) {
          KRLOGA(3, "clean memory(%d%%)", params->Get(KRN_MEM_OPTIMIZE_TRIGGER));
          TrimProcessMemory(params->Get(KRN_MEM_OPTIMIZE_TRIGGER));
        }
        memory_timer.Arm(params->Get(KRN_MEM_OPTIMIZE_PERIOD), false);
        break;
      case kAppLaunchTimer:
        CWembaLog::SendAppLaunchFor(0);
        break;
      default:
        break;
    }
  });
  loop.SetMessageHandler([&](const platform::WindowMessage& message) -> int64_t {
    if (message.message == WM_KESTRUNE_RESTART && update && update->RestartRequested()) {
      // The updater replaces the programs: the manager leaves at once, agents running.
      if (update->StartUpdaterForRestart()) std::_Exit(0);
    }
    return 0;
  });
  // The end of the main window: no new requests, then every registered agent is asked
  // to close, within a bounded time.
  loop.HandleTerminationSignals([&] {
    KRLOGA(3, "WndProc: destroy");
    server.Stop();
    CloseRegisteredAgents(kCloseAgentsBudget);
    loop.Quit(0);
  });

  CleanupDumpFiles(params->Get(KRN_LOG_LIMIT_DAY));
  OpenAppLog(agent);
  LoadCrashHandler(launcher_settings.install_dir, settings.update_signer_certificate, wex::WideToUtf8(GetLogFolder()),
                   "PeloAgent");
  for (const std::string& problem : problems) KRLOGA(2, "deployment setting refused: %s", problem.c_str());
  if (params->Update(settings, agent) != 0) KRLOGA(2, "parameters: the defaults stay in force");
  // The update asks the launcher whether a launch runs, so it comes second.
  update = make_update_check(settings, agent, launcher);
  launcher.SetUpdateCheck(update.get());
  if (params->Get(KRN_UPDATE_MODE) != 0) launcher.Update();

  const int32_t jitter = FirstTimerJitterSeconds(std::rand(), params->Get(KRN_PERIOD_TIME_SPAN),
                                                 params->Get(KRN_SYS_PARAM_PERIOD), params->Get(KRN_UPDATE_PERIOD));
  param_timer.Arm(static_cast<int64_t>(params->Get(KRN_SYS_PARAM_PERIOD)) + jitter);
  update_timer.Arm(static_cast<int64_t>(params->Get(KRN_UPDATE_PERIOD)) + jitter);
  log_timer.Arm(params->Get(KRN_LOG_REFRESH_PERIOD));
  memory_timer.Arm(params->Get(KRN_MEM_OPTIMIZE_PERIOD), false);
  loop.SetTimer(kAppLaunchTimer, kAppLaunchPeriodMs);

  if (server.Start(agent) != 0 || server.WaitUntilListening() == 0) {
    KRLOGA(1, "error:web API on 127.0.0.1:%u", static_cast<unsigned>(agent.a_port));
    std::fprintf(stderr, "web API: cannot serve 127.0.0.1:%u\n", static_cast<unsigned>(agent.a_port));
  } else {
    std::printf("web API on 127.0.0.1:%u\n", static_cast<unsigned>(agent.a_port));
    std::fflush(stdout);
  }
  CWembaLog::SendAppLaunchFor(0);

  const int code = loop.Run();
  KRLOGA(3, "end[%d]", code);
  CKRLog::GetInstance().Close();
  return code;
}
