// A host program reduced to what the manager sees of it: the parameter string, the
// single-instance lock, the agents' shared objects, the window handle in slot 1 of the
// handle block, keep-alives, copy-data texts written to its log, and the close command.
#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "host/agent_param.h"
#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/window_message.h"
#include "wex/locks.h"

namespace {

constexpr uint32_t kKeepAliveMessage = 0xA3DE;
constexpr uint32_t kWatchdogTimer = 256;
constexpr uint32_t kWatchdogMs = 30000;
constexpr char kAgentsMutex[] = "__PQVL_AGENT__MUTEX__SHMEM__";
constexpr char kClientTable[] = "__PQVL_AGENT__SHMEM__CLIENT__";
constexpr uint32_t kClientTableSize = 2048;
constexpr char kHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";
constexpr uint32_t kHandleBlockSize = 8;  // two 32-bit window handles

// Slot 1 of the handle block (bytes 4 to 7); the manager reads it from another process.
std::atomic_ref<uint32_t> HandleSlot(void* block) { return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block)[1]); }

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) command_line += (i > 1 ? " " : "") + std::string(argv[i]);
  AgentParam& param = AgentParam::GetInstance();
  param.Parse(Widen(command_line).c_str(), true);

  auto instance = platform::InstanceLock::TryAcquire("__STUB_HOST_AGENT__");
  if (!instance) {
    std::fprintf(stderr, "error existing Mutex\n");
    return 0;
  }

  CKRLog& log = CKRLog::GetInstance();
  log.SetLevel(param.loglevel);
  if (param.loglevel > 0) {
    std::wstring path = GetLogFolder() + L"stubhost_" + std::to_wstring(::getpid()) + L".log";
    log.Open(path.c_str());
  }
  KRLOG(3, L"start loglevel=%d s_port=%d r_port=%d check_lib=%d", param.loglevel, param.s_port, param.r_port,
        param.check_lib ? 1 : 0);

  // The agents' mutex and client table stay open while the host runs; this host does
  // not use their contents.
  CWexNamedMutexW agents_mutex(kAgentsMutex);
  CWexSharedMemW client_table;
  if (agents_mutex.handle() == nullptr || client_table.Create(kClientTable, kClientTableSize) == nullptr) {
    KRLOG(1, L"error:agents' shared objects");
  }

  auto endpoint = platform::WindowEndpoint::Create();
  CWexSharedMemW block;
  void* view = block.Create(kHandleBlock, kHandleBlockSize);
  if (!endpoint || view == nullptr) {
    KRLOG(1, L"error:no window");
    return 1;
  }
  platform::MessageLoop loop(endpoint.get());
  loop.SetMessageHandler([&](const platform::WindowMessage& m) -> int64_t {
    if (m.message == kKeepAliveMessage) {
      KRLOG(3, L"keep-alive");
      loop.SetTimer(kWatchdogTimer, kWatchdogMs);
      return 1;
    }
    if (m.message == platform::WM_COPYDATA) {
      std::string text = m.data.substr(0, m.data.find('\0'));
      KRLOGA(3, "copydata(%s)", text.c_str());
      return 1;
    }
    if (m.message == platform::WM_SYSCOMMAND && (m.wparam & 0xFFF0) == platform::SC_CLOSE) {
      KRLOG(3, L"close(%lld)", static_cast<long long>(m.lparam));
      loop.Quit(0);
      return 0;
    }
    return 0;
  });
  loop.SetTimerHandler([&](uint32_t id) {
    if (id == kWatchdogTimer) {
      KRLOG(3, L"watchdog: no keep-alive");
      loop.Quit(0);
    }
  });
  loop.HandleTerminationSignals([&] {
    KRLOG(3, L"close(signal)");
    loop.Quit(0);
  });
  loop.SetTimer(kWatchdogTimer, kWatchdogMs);
  HandleSlot(view).store(endpoint->handle());
  KRLOG(3, L"handle %08x", endpoint->handle());
  int code = loop.Run();
  uint32_t mine = endpoint->handle();
  HandleSlot(view).compare_exchange_strong(mine, 0);
  block.Close();
  KRLOG(3, L"end[%d]", code);
  log.Close();
  return code;
}
