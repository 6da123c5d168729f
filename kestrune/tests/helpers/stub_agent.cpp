// An agent program reduced to what the manager sees of it, installed for the tests in
// the place of the HLS agent: it holds that agent's lock, serves a window registered in
// slot 1 of the HLS handle block, reports its status to the manager's port every
// STUB_AGENT_REPORT_MS milliseconds (default 200), and writes what it is handed to
// standard output: its parameter string, each copy-data text, the close command. It
// refuses a copy-data text without "prgmid=".
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "host/agent_param.h"
#include "host/shell_commands.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/window_message.h"
#include "wex/locks.h"

namespace {

void Say(const std::string& text) {
  std::printf("[stub_agent %d] %s\n", static_cast<int>(::getpid()), text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parameters = argc > 1 ? argv[1] : "";
  Say("args=" + parameters);
  AgentParam& param = AgentParam::GetInstance();
  param.Parse(std::wstring(parameters.begin(), parameters.end()).c_str(), true);

  auto instance = platform::InstanceLock::TryAcquire("__ORVEL_HLS_AGENT__");
  if (!instance) {
    Say("error existing Mutex");
    return 0;
  }
  auto endpoint = platform::WindowEndpoint::Create();
  CWexSharedMemW block(false);
  auto* slots = static_cast<uint32_t*>(block.Open(kHlsHandleBlock, kHandleBlockSize));
  if (!endpoint || slots == nullptr) {
    Say("error:no window");
    return 1;
  }
  platform::MessageLoop loop(endpoint.get());
  loop.SetMessageHandler([&](const platform::WindowMessage& m) -> int64_t {
    if (m.message == platform::WM_COPYDATA) {
      // The text up to its terminator, and whether one came.
      const size_t end = m.data.find('\0');
      const std::string text = m.data.substr(0, end);
      Say("copydata(" + text + ")" + (end == m.data.size() - 1 ? "" : " unterminated"));
      // As the streamer does: a query that names no program is refused (non-zero).
      return text.find("prgmid=") == std::string::npos ? 1 : 0;
    }
    if (m.message == platform::WM_SYSCOMMAND && (m.wparam & 0xFFF0) == platform::SC_CLOSE) {
      Say("close(" + std::to_string(m.lparam) + ")");
      loop.Quit(0);
      return 0;
    }
    return 0;
  });
  loop.HandleTerminationSignals([&] {
    Say("close(signal)");
    loop.Quit(0);
  });

  const char* period_text = std::getenv("STUB_AGENT_REPORT_MS");
  const int period_ms = period_text != nullptr ? std::max(10, std::atoi(period_text)) : 200;
  std::mutex lock;
  std::condition_variable stop_signal;
  bool stop = false;
  std::thread reporter([&] {
    httplib::Client manager("127.0.0.1", param.a_port);
    manager.set_connection_timeout(2);
    manager.set_read_timeout(2);
    std::unique_lock guard(lock);
    while (!stop) {
      guard.unlock();
      manager.Post("/agent/status=0", "net report\r\n\r\nchild report", "text/plain");
      guard.lock();
      stop_signal.wait_for(guard, std::chrono::milliseconds(period_ms), [&] { return stop; });
    }
  });

  std::atomic_ref<uint32_t>(slots[1]).store(endpoint->handle());
  Say("window registered");
  const int code = loop.Run();
  uint32_t mine = endpoint->handle();
  std::atomic_ref<uint32_t>(slots[1]).compare_exchange_strong(mine, 0);
  {
    std::lock_guard guard(lock);
    stop = true;
  }
  stop_signal.notify_all();
  reporter.join();
  Say("end");
  return code;
}
