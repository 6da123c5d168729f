/*
 * Turns messages posted to the log service into HTTP requests. OnMessage stores a message whose id
 * has a queue; another id is sent on the spot or ignored, as HandlingOf decides. The periodic
 * worker, through Flush, and finally Release run SendBatches, which moves the queues out under
 * batch_lock_ and posts one record per id. Both ways end in PostRecord. Initialize has to come
 * first, since each record is built from config_.
 */
#include "server/log_server.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "server/http_status.h"
#include "server/log_record.h"

namespace vesk {

namespace {
// SendBatches follows this order, so when a stop runs out of time the errors of id 1 have had the
// first turn and later ids are the ones dropped.
constexpr uint16_t kQueuedIds[] = {1, 6, 3, 7, 12, 13};
constexpr const char* LevelOfQueue(uint16_t id) { return id == 1 ? "error" : "info"; }
}  // namespace

// The first test spares later callers the mutex; the second, made under it, keeps two threads that
// both saw null from building two servers. The pointer is stored only after construction, so an
// unlocked reader never gets a half-built object.
LogServer& LogServer::GetInstance() {
  static std::atomic<LogServer*> instance{nullptr};
  static std::mutex lock;
  static std::unique_ptr<LogServer> owner;
  if (LogServer* existing = instance.load()) return *existing;
  std::lock_guard guard(lock);
  if (LogServer* existing = instance.load()) return *existing;
  owner = std::make_unique<LogServer>();
  instance.store(owner.get());
  return *owner;
}

LogServer::LogServer()
    : ServerBase("Log Server"), worker_(std::make_unique<PeriodicWorker>([this] { Flush(); }, true)) {}

LogServer::~LogServer() {
  Release();
  worker_->Stop();
}

bool LogServer::Initialize(const LogServerConfig* config) {
  if (config == nullptr) {
    VLOG_ERROR_T("log_server") << "[Initialize] Log Server without a configuration";
    return false;
  }
  config_ = config;
  VLOG_INFO << "[Initialize] Log Server";
  VLOG_DEBUG << "              - server address    : " << config->address.Get();
  VLOG_DEBUG << "              - logging interval  : " << config->logging_interval.load() << " ms";
  VLOG_DEBUG << "              - request timeout   : " << config->request_timeout.load() << " ms";
  VLOG_DEBUG << "              - client id         : " << config->client_id.Get();
  VLOG_DEBUG << "              - client ip         : " << config->client_ip.Get();
  VLOG_DEBUG << "              - library version   : " << config->library_version.Get();
  {
    // The queues must exist before the endpoint is registered below, since OnMessage decides by
    // the key alone whether to store. try_emplace keeps the records of a queue that is already
    // there.
    std::lock_guard guard(batch_lock_);
    for (uint16_t id : kQueuedIds) batches_.try_emplace(id);
  }
  // Precedes the base call, which hands the stored time-out pointer to each client it creates.
  SetRequestTimeout(&config->request_timeout);
  const bool ok = ServerBase::Initialize(1);
  worker_->Start(RawWord(config->logging_interval));
  stop_flush_due_.store(true);
  return ok;
}

void LogServer::Release() {
  VLOG_INFO << "[Release] Log Server";
  // Intake ends first, then the periodic flush, so that the last SendBatches also finds what
  // arrived just before the stop.
  ServerBase::Release();
  worker_->Stop();
  // Once per Initialize: the destructor's release may run when the configuration
  // holder is already gone.
  if (!stop_flush_due_.exchange(false) || config_ == nullptr) return;
  // With a time-out of 3000 ms and transfers of 2000 ms, kinds start at 0 and 2000 ms and the one
  // due at 4000 ms is dropped. The deadline is tested between transfers and does not cut a running
  // one short.
  const auto budget = std::chrono::milliseconds(config_->request_timeout.load());
  SendBatches(std::chrono::steady_clock::now() + budget);
}

uint8_t LogServer::ReportFlag() const { return config_ ? config_->report_flag.load() : 0; }

size_t LogServer::queued_count(uint16_t id) const {
  std::lock_guard guard(batch_lock_);
  const auto it = batches_.find(id);
  return it == batches_.end() ? 0 : it->second.size();
}

void LogServer::OnMessage(Message message) {
  {
    std::lock_guard guard(batch_lock_);
    const auto it = batches_.find(message.id);
    if (it != batches_.end()) {
      // The 1001st record pushes out the first: the size stays at 1000 and dropped_ grows by one.
      if (it->second.size() >= kMaxQueuedPerKind) {
        it->second.pop_front();
        dropped_.fetch_add(1);
      }
      it->second.push_back(std::move(message));
      return;
    }
  }
  if (config_ == nullptr) return;
  if (HandlingOf(message.id, ReportFlag()) != LogHandling::kImmediate) return;
  ProcessSingleLog("info", LogTypeText(message.id), message);
}

void LogServer::OnResponseBody(unsigned int status, const char* data, unsigned int size) {
  if (status / 100 == 2) return;
  // Tagged with this endpoint's name, which the logger never reports back to it.
  VLOG_ERROR_T(name()) << address() << " " << status << " " << ReasonPhrase(status) << " "
                       << std::string_view(data ? data : "", data ? size : 0);
}

void LogServer::Flush() { SendBatches(std::chrono::steady_clock::time_point::max()); }

void LogServer::SendBatches(std::chrono::steady_clock::time_point deadline) {
  if (config_ == nullptr) return;
  const uint8_t flag = ReportFlag();
  std::vector<std::pair<uint16_t, std::deque<Message>>> taken;
  {
    std::lock_guard guard(batch_lock_);
    for (uint16_t id : kQueuedIds) {
      auto it = batches_.find(id);
      if (it == batches_.end() || it->second.empty() || !FlushesQueue(id, flag)) continue;
      taken.emplace_back(id, std::move(it->second));
      // A moved-from deque has no guaranteed content; clear() makes it empty while the key stays
      // for OnMessage.
      it->second.clear();
    }
  }
  // The transfers run outside the lock so that no sender waits on the network.
  // At a stop, a transfer that failed ends the sending: a time-out can end a hair inside
  // the budget, and the next kind would hold the stop for another one.
  const bool at_stop = deadline != std::chrono::steady_clock::time_point::max();
  bool failed = false;
  for (auto& [id, batch] : taken) {
    // Flush passes time_point::max(), which no clock reading exceeds, so a periodic flush tries
    // each kind even after a failure.
    if ((at_stop && failed) || std::chrono::steady_clock::now() > deadline) {
      VLOG_INFO << "\t<Log Server> <<   " << batch.size() << " " << LogTypeText(id) << " records dropped at stop";
      continue;
    }
    if (!ProcessLog(LevelOfQueue(id), LogTypeText(id), std::move(batch))) failed = true;
  }
}

void LogServer::ProcessSingleLog(std::string_view level, std::string_view type, const Message& message) {
  const LogIdentity identity{config_->library_version.Get(), config_->client_id.Get(), config_->client_ip.Get()};
  PostRecord(SingleRecord(level, type, identity, message));
}

bool LogServer::ProcessLog(std::string_view level, std::string_view type, std::deque<Message> batch) {
  const LogIdentity identity{config_->library_version.Get(), config_->client_id.Get(), config_->client_ip.Get()};
  // BatchRecord takes a span, which needs contiguous storage that a deque does not give; the
  // messages are moved, not copied.
  std::vector<Message> messages(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  batch.clear();
  size_t undecodable = 0;
  const nlohmann::json record = BatchRecord(level, type, identity, messages, &undecodable);
  messages.clear();
  for (size_t i = 0; i < undecodable; ++i) VLOG_ERROR_T("log_server") << "JSON parsing error";
  return PostRecord(record);
}

bool LogServer::PostRecord(const nlohmann::json& record) {
  const std::string url = config_->address.Get() + "/api/v1/log";
  VLOG_INFO << "\t<Log Server>   >> " << url;
  if (config_->address.empty()) {
    // The record is discarded but reported as delivered, so that a stop does not take the missing
    // address for a failed transfer.
    VLOG_INFO << "\t<Log Server> <<   no log service address configured";
    return true;
  }
  const std::string body = SerializeRecord(record);
  RequestTag tag;  // nobody is answered
  if (!SendRequest(kHttpPost, url, body.c_str(), std::move(tag))) {
    VLOG_INFO << "\t<Log Server> <<   " << transfer_text();
    return false;
  }
  return true;
}

}  // namespace vesk
