#include "host/web_log.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "host/http_client.h"
#include "host/kr_log.h"
#include "utf8.h"
#include "wex/locks.h"

namespace {

constexpr int32_t kCommandStop = 0;
constexpr int32_t kCommandSend = 1;

std::mutex g_address_mutex;
std::string g_collector_address = "collector.orvelvantor.invalid/track";

struct WebLogRecord {
  std::string body;
};

}  // namespace

// Everything the sender thread touches; shared with it, so that a thread still running
// after the sender was destroyed never uses freed memory.
struct CWebLog::State {
  explicit State(uint32_t interval) : flush_interval_ms(interval) {}

  std::deque<WebLogRecord> records;
  CWexCritSec records_lock;
  std::deque<int32_t> commands;
  CWexCritSec commands_lock;
  CWexEvent wake{1};
  uint32_t flush_interval_ms;
  // Stands in for the thread manager: whether the sender thread is registered.
  std::atomic<bool> thread_registered{false};
  std::atomic<bool> thread_done{false};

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

  void Flush() {
    records_lock.Lock();
    std::deque<WebLogRecord> taken;
    taken.swap(records);
    records_lock.Unlock();

    for (const WebLogRecord& record : taken) {
      if (record.body.empty()) continue;
      HttpClient client;
      std::wstring url = L"https://" + host_text::Utf8ToWide(CWebLog::CollectorAddress());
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

  // The sender thread.
  static int32_t SendLogProc(std::shared_ptr<State> state) {
    static const char kName[] = "_send_log_proc";
    CKRLog& log = CKRLog::GetInstance();
    if (!state) {
      log.Write(1, __FILE__, kName, __LINE__, L"error:invalid argument");
      return -1;
    }
    state->thread_registered = true;
    log.Write(3, __FILE__, kName, __LINE__, L"start");
    int32_t result = 0;
    bool running = true;
    while (running) {
      int waited = state->wake.Wait(state->flush_interval_ms);
      if (waited == 2) {
        result = errno;
        log.Write(1, __FILE__, kName, __LINE__, L"error[%u]:wait for object", static_cast<unsigned>(result));
        break;
      }
      if (waited == 1) {
        state->Flush();
        continue;
      }
      state->wake.Reset();
      int32_t command = 0;
      while (running && state->TakeCommand(command)) {
        if (command == kCommandSend) {
          state->RemoveCommand(kCommandSend);
          state->Flush();
        } else if (command == kCommandStop) {
          log.Write(3, __FILE__, kName, __LINE__, L"stop:i got it");
          result = 0;
          running = false;
        }
      }
    }
    state->wake.Reset();
    state->thread_registered = false;
    log.Write(3, __FILE__, kName, __LINE__, L"end[0x%08X]", static_cast<unsigned>(result));
    state->thread_done = true;
    return result;
  }

  std::thread thread;
};

CWebLog::CWebLog(uint32_t flush_interval_ms) : state_(std::make_shared<State>(flush_interval_ms)) {
  try {
    state_->thread = std::thread(&State::SendLogProc, state_);
  } catch (const std::system_error& e) {
    CKRLog::GetInstance().Write(1, __FILE__, "CWebLog::Start", __LINE__, L"error[%u]:create thread",
                                static_cast<unsigned>(e.code().value()));
  }
}

CWebLog::~CWebLog() {
  static const char kName[] = "CWebLog::~CWebLog";
  state_->PushCommand(kCommandSend);
  state_->PushCommand(kCommandStop);
  if (!state_->thread.joinable()) return;
  CKRLog& log = CKRLog::GetInstance();
  if (state_->thread_registered) {
    log.Write(3, __FILE__, kName, __LINE__, L"!!! thread still alive !!!");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (!state_->thread_done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    log.Write(3, __FILE__, kName, __LINE__, L"thread clear");
  }
  // A thread stuck in a request is not killed: it ends on its own and keeps its state
  // alive until then. Records it had not sent are lost, as on any stop.
  if (state_->thread_done) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

CWebLog* CWebLog::GetInstance() {
  static CWebLog* instance = new CWebLog();
  return instance;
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

void CWebLog::Flush() { state_->Flush(); }
void CWebLog::RemoveCommand(int32_t command) { state_->RemoveCommand(command); }
void CWebLog::PushCommand(int32_t command) { state_->PushCommand(command); }
