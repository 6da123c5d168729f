/*
 * Sends log lines to the log server as HTTP GET requests without making the caller wait for the
 * network. A line is escaped into a query and queued with the host set at that moment, and one
 * worker thread, started by the first accepted line, sends the queue in order. The sender's mutex
 * guards the worker pointer, the closed flag and the drop count; the worker's own mutex guards its
 * queue and flags. Where both are held, the sender's is taken first.
 */
#include "settings/http_log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/http_client.h"

namespace qvl {

namespace {

struct QueuedLine {
  std::string host;
  std::string target;
};

}  // namespace

// Shared by the sender and its thread, so that either may go first.
struct HttpLogSender::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueuedLine> lines;
  bool stop = false;
  bool finished = false;
  std::thread thread;
};

// Escapes byte by byte after the UTF-8 conversion, so a space becomes %20 and U+00E9 becomes
// %c3%a9. A '%' passes unchanged, so escapes already in the text are not escaped twice.
std::string HttpLogQueryText(std::u16string_view line) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : WideToUTF8(line)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && byte != '#') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xF]);
    }
  }
  return out;
}

HttpLogSender::HttpLogSender(const HttpLogSettings& settings) : HttpLogSender(settings, Limits()) {}

HttpLogSender::HttpLogSender(const HttpLogSettings& settings, Limits limits) : settings_(settings), limits_(limits) {}

HttpLogSender::~HttpLogSender() { Stop(); }

bool HttpLogSender::Send(bool force, std::u16string_view line) {
  // A line refused here is not counted as dropped.
  if (!force && !settings_.SendStatus()) return false;
  const std::string query = HttpLogQueryText(line);
  QueuedLine queued{settings_.LogServer(), std::string(kHttpLogPath) + "?" + query};
  std::lock_guard lock(mutex_);
  // The size limit applies to the escaped query, where one byte may have grown to three.
  if (closed_ || queued.host.empty() || query.size() > limits_.max_line_bytes) {
    ++dropped_;
    return false;
  }
  if (!worker_) {
    auto worker = std::make_shared<Worker>();
    try {
      worker->thread = std::thread(&HttpLogSender::Run, worker, limits_.timeout_seconds);
    } catch (const std::system_error& e) {
      WEX_LOG_ERROR("error[%d]:create log thread", e.code().value());
      ++dropped_;
      return false;
    }
    // Stored only once its thread runs, so after a failed start the next line tries again.
    worker_ = std::move(worker);
  }
  std::lock_guard worker_lock(worker_->mutex);
  // The line being sent has already left the queue and does not count towards this limit.
  if (worker_->lines.size() >= limits_.max_queued) {
    ++dropped_;
    return false;
  }
  worker_->lines.push_back(std::move(queued));
  worker_->changed.notify_one();
  return true;
}

void HttpLogSender::Run(std::shared_ptr<Worker> worker, int timeout_seconds) {
  std::unique_lock lock(worker->mutex);
  for (;;) {
    worker->changed.wait(lock, [&] { return worker->stop || !worker->lines.empty(); });
    if (worker->stop) break;
    QueuedLine line = std::move(worker->lines.front());
    worker->lines.pop_front();
    // Unlocked during the request, so that Send and Stop need not wait for the server.
    lock.unlock();
    // The query carries statistics of this peer and of others: only its size is logged.
    WEX_LOG_DEBUG("query=%s?(%zu bytes)", kHttpLogPath, line.target.size());
    CWexHTTPClient client;
    client.SetTimeout(timeout_seconds);
    int result = client.Get(line.host.c_str(), line.target.c_str());
    if (result != 0) WEX_LOG_ERROR("error[%d]:send log", result);
    lock.lock();
  }
  // Lines still waiting at a stop are discarded without being added to the drop count.
  worker->lines.clear();
  worker->finished = true;
  worker->changed.notify_all();
}

bool HttpLogSender::Stop(uint32_t wait_ms) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    // Once the pointer is taken, no Send can reach this worker; a later one would start a new
    // worker unless the sender is closed.
    worker = std::move(worker_);
  }
  if (!worker) return true;
  std::unique_lock lock(worker->mutex);
  worker->stop = true;
  worker->changed.notify_all();
  bool ended = worker->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return worker->finished; });
  lock.unlock();
  // The line in flight ends with its time-out; no thread outlives the sender's stop.
  if (!ended) WEX_LOG_WARN("log sender still waits for the log server");
  // wait_ms bounds only the wait that decides the answer; this join can last longer, until the
  // current request returns.
  worker->thread.join();
  return ended;
}

void HttpLogSender::Close() {
  {
    std::lock_guard lock(mutex_);
    // Set before Stop, so that no Send can start another worker afterwards.
    closed_ = true;
  }
  Stop();
}

uint64_t HttpLogSender::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

namespace {

// The engine's settings as the process-wide sender reads them for each line.
class EngineLogSettings : public HttpLogSettings {
 public:
  bool SendStatus() const override { return CQVLSettings::GetInstance().GetSendStatus() != 0; }
  std::string LogServer() const override {
    return CQVLSettings::GetInstance().GetNameUtf8(CQVLSettings::Server::kLog);
  }
};

HttpLogSender& ProcessSender() {
  // Never destroyed: engine shutdown stops its thread (StopHttpLog), not the exit of the process.
  static const EngineLogSettings settings;
  static HttpLogSender* sender = new HttpLogSender(settings);
  return *sender;
}

}  // namespace

void SendHttpLogEx(bool force, std::u16string_view line) { ProcessSender().Send(force, line); }

void StopHttpLog() { ProcessSender().Close(); }

}  // namespace qvl
