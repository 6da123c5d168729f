#include "host/web_log.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "host/http_client.h"
#include "host/kr_log.h"
#include "wex/strings.h"
#include "wex/locks.h"
#include "wex/settings_reader.h"
#include "wex/thread.h"
#include "wex/thread_manager.h"

namespace {

constexpr int32_t kCommandStop = 0;
constexpr int32_t kCommandSend = 1;

std::mutex g_address_mutex;
// Never destroyed: the sender thread may still read it while the process exits.
// Empty until the host sets one: records are then dropped, and nothing leaves the machine.
std::string& g_collector_address = *new std::string();

struct WebLogRecord {
  std::string body;
};

}  // namespace

// Everything the sender thread touches, the thread manager included; shared with the
// thread, so that a thread still running after the sender was destroyed never uses
// freed memory.
struct CWebLog::State {
  explicit State(uint32_t interval) : flush_interval_ms(interval) {}

  std::deque<WebLogRecord> records;
  CWexCritSec records_lock;
  std::deque<int32_t> commands;
  CWexCritSec commands_lock;
  CWexEvent wake{1};
  CWexThreadManager thread_manager;
  uint32_t flush_interval_ms;

  void PushCommand(int32_t command) {
    commands_lock.Lock();
    commands.push_back(command);
    commands_lock.Unlock();
    wake.Set();
  }

  void RemoveCommand(int32_t command) {
    commands_lock.Lock();
    std::erase(commands, command);
    commands_lock.Unlock();
  }

  bool TakeCommand(int32_t& command) {
    commands_lock.Lock();
    bool have = !commands.empty();
    if (have) {
      command = commands.front();
      commands.pop_front();
    }
    commands_lock.Unlock();
    return have;
  }

  // `sender` is the sender thread's object when it runs the flush: a thread that was
  // terminated sends nothing more (what it has not sent is lost, as on any stop).
  void Flush(CWexThreadW* sender) {
    records_lock.Lock();
    std::deque<WebLogRecord> taken;
    taken.swap(records);
    records_lock.Unlock();

    const std::string address = CWebLog::CollectorAddress();
    if (address.empty()) return;
    for (const WebLogRecord& record : taken) {
      if (sender != nullptr && sender->IsTerminated()) break;
      if (record.body.empty()) continue;
      HttpClient client;
      std::wstring url = L"https://" + wex::Utf8ToWide(address);
      if (client.OpenRequest(L"POST", url.c_str(), INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE)) {
        std::wstring headers = L"Content-Type: application/json\r\nContent-Length: " +
                               std::to_wstring(record.body.size()) + L"\r\n\n";
        if (client.SendRequest(headers.c_str(), -1, record.body.data(), static_cast<uint32_t>(record.body.size()))) {
          std::wstring reply;
          client.ReadResponse(reply, 0, 0);
        }
      }
      client.Close();
    }
  }

  // The sender thread. It gets {a heap copy of the shared state, its thread object},
  // takes over the copy, and deletes its thread object when it ends.
  static uint32_t SendLogProc(void* raw) {
    static const char kName[] = "_send_log_proc";
    CKRLog& log = CKRLog::GetInstance();
    auto* args = static_cast<WexThreadArgs*>(raw);
    if (args == nullptr || args->argument == nullptr || args->thread == nullptr) {
      log.Write(1, __FILE__, kName, __LINE__, L"error:invalid argument");
      return static_cast<uint32_t>(-1);
    }
    CWexThreadW* self = args->thread;
    std::shared_ptr<State> state;
    {
      auto* handed = static_cast<std::shared_ptr<State>*>(args->argument);
      state = std::move(*handed);
      delete handed;
    }
    state->thread_manager.Add(self);
    log.Write(3, __FILE__, kName, __LINE__, L"start");
    uint32_t result = 0;
    bool running = true;
    while (running && !self->IsTerminated()) {
      int waited = state->wake.Wait(state->flush_interval_ms);
      if (waited == kWexWaitFailed) {
        result = static_cast<uint32_t>(errno);
        log.Write(1, __FILE__, kName, __LINE__, L"error[%u]:wait for object", result);
        break;
      }
      if (waited == kWexWaitTimedOut) {
        state->Flush(self);
        continue;
      }
      state->wake.Reset();
      int32_t command = 0;
      while (running && !self->IsTerminated() && state->TakeCommand(command)) {
        if (command == kCommandSend) {
          state->RemoveCommand(kCommandSend);
          state->Flush(self);
        } else if (command == kCommandStop) {
          log.Write(3, __FILE__, kName, __LINE__, L"stop:i got it");
          result = 0;
          running = false;
        }
      }
    }
    state->wake.Reset();
    state->thread_manager.Remove(self);
    log.Write(3, __FILE__, kName, __LINE__, L"end[0x%08X]", result);
    delete self;  // created with kWexThreadSelfDelete
    return result;
  }
};

CWebLog::CWebLog(uint32_t flush_interval_ms) : state_(std::make_shared<State>(flush_interval_ms)) {
  auto* thread = new CWexThreadW();
  auto* handed = new std::shared_ptr<State>(state_);
  uint32_t error =
      thread->Create(nullptr, 0, &State::SendLogProc, handed, 0, kWexThreadSelfDelete | kWexThreadArgBlock);
  if (error != 0) {
    CKRLog::GetInstance().Write(1, __FILE__, "CWebLog::Start", __LINE__, L"error[%u]:create thread", error);
    delete handed;
    delete thread;
  }
  // Otherwise the thread owns both from here on.
}

CWebLog::~CWebLog() {
  static const char kName[] = "CWebLog::~CWebLog";
  state_->PushCommand(kCommandSend);
  state_->PushCommand(kCommandStop);
  CKRLog& log = CKRLog::GetInstance();
  if (state_->thread_manager.GetCount() > 0) {
    log.Write(3, __FILE__, kName, __LINE__, L"!!! thread still alive !!!");
    // Waits up to the manager's 1000 ms for the thread to leave, then marks it as
    // terminated. A thread stuck in a request ends on its own and keeps the shared
    // state alive until then.
    state_->thread_manager.KillAll();
  } else {
    log.Write(3, __FILE__, kName, __LINE__, L"thread clear");
  }
}

CWebLog* CWebLog::GetInstance() {
  static CWebLog* instance = [] {
    for (const std::string& problem : ApplyWebLogDeployment("deployment.json")) {
      CKRLog::GetInstance().Write(2, __FILE__, "CWebLog::GetInstance", __LINE__, L"deployment setting refused: %ls",
                                  wex::Utf8ToWide(problem).c_str());
    }
    return new CWebLog();
  }();
  return instance;
}

namespace {

// "host[:port]/path": a host name or IPv4 address, a port of 1-65535, a path of visible
// characters.
bool IsCollectorAddress(const std::string& address) {
  const size_t slash = address.find('/');
  if (slash == std::string::npos || slash == 0 || address.size() > 512) return false;
  const std::string authority = address.substr(0, slash);
  const size_t colon = authority.find(':');
  const std::string host = authority.substr(0, colon);
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                          std::string::npos) {
    return false;
  }
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return false;
    }
  }
  for (size_t i = slash; i < address.size(); ++i) {
    if (address[i] <= ' ' || address[i] == 0x7F || address[i] == '#') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ApplyWebLogDeployment(const std::filesystem::path& file) {
  std::vector<std::string> problems;
  const wex::SettingsFile read = wex::ReadSettingsFile(file);
  if (read.status == wex::SettingsFileStatus::kMissing) return problems;
  if (read.status != wex::SettingsFileStatus::kRead) {
    problems.push_back(file.string() + ": " + std::string(wex::SettingsFileStatusText(read.status)));
    return problems;
  }
  std::vector<std::string> found;
  const wex::SettingsReader reader(read.text, &found);
  if (!reader.Read()) return problems;  // the program's own reader says what is wrong with it
  if (const std::optional<std::string> collector = reader.Text("web_log_collector")) {
    if (IsCollectorAddress(*collector)) CWebLog::SetCollectorAddress(*collector);
    else reader.Refuse("web_log_collector", "not a host[:port]/path");
  }
  if (const std::optional<std::string> bundle = reader.Text("ca_bundle")) {
    if (std::filesystem::path(*bundle).is_absolute()) {
      HttpSessionSettings settings = GetHttpSessionSettings();
      settings.ca_bundle = *bundle;
      SetHttpSessionSettings(settings);
    } else {
      reader.Refuse("ca_bundle", "not an absolute path");
    }
  }
  return found;
}

void CWebLog::SetCollectorAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_address_mutex);
  g_collector_address = address;
}

std::string CWebLog::CollectorAddress() {
  std::lock_guard<std::mutex> lock(g_address_mutex);
  return g_collector_address;
}

void CWebLog::Push(std::string body) {
  state_->records_lock.Lock();
  state_->records.push_back({std::move(body)});
  state_->records_lock.Unlock();
  state_->PushCommand(kCommandSend);
}

void CWebLog::Flush() { state_->Flush(nullptr); }
void CWebLog::RemoveCommand(int32_t command) { state_->RemoveCommand(command); }
void CWebLog::PushCommand(int32_t command) { state_->PushCommand(command); }
