/*
 * Accepts JSON log records over a POST route and keeps them in order of arrival for tests to read
 * or wait for. The handler appends under mutex_ and then signals arrived_; the wait methods sleep
 * on that condition and take a count of records already seen, so that a caller can ask for newer
 * ones only.
 */
#include "testing/operator/log_service.h"

namespace testsupport::imitation {

using nlohmann::json;

// Stops here, while the members that the route handler uses still exist.
LogService::~LogService() { Stop(); }

std::vector<ReceivedLog> LogService::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

size_t LogService::RecordCount() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// With seen 2 and 5 records stored, this returns the last 3 at once; a timeout gives an empty
// list.
std::vector<ReceivedLog> LogService::WaitForRecords(size_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return records_.size() > seen; })) return {};
  return std::vector<ReceivedLog>(records_.begin() + static_cast<std::ptrdiff_t>(seen), records_.end());
}

std::optional<ReceivedLog> LogService::WaitForRecord(const std::function<bool(const json&)>& match, size_t seen,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<ReceivedLog> found;
  // match runs with mutex_ held, so it must not call methods that take the lock. Each wake-up
  // scans again from seen.
  arrived_.wait_for(lock, timeout, [&] {
    for (size_t i = seen; i < records_.size(); ++i) {
      if (match(records_[i].record)) {
        found = records_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void LogService::AddRoutes() {
  Route(Method::kPost, "/api/v1/log", "log", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed text gives a discarded value, which is_object also rejects.
    json record = json::parse(req.body, nullptr, false);
    if (!record.is_object()) {
      AnswerJson(res, 400, json{{"error", "expected a JSON object"}}.dump());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      records_.push_back({std::move(record), req.get_header_value("Content-Type"), req.remote_addr,
                          std::chrono::steady_clock::now()});
    }
    arrived_.notify_all();
    res.status = 204;
  });
}

}  // namespace testsupport::imitation
