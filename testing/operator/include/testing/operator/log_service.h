// Imitation of the operator's log service: POST /api/v1/log (route "log") takes one JSON
// record per request ({"client_id","client_ip","level","logs":[...],"module","type",
// "version"}) and keeps it, decoded, for the test to read or wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/operator/https_imitation.h"

namespace testsupport::imitation {

struct ReceivedLog {
  nlohmann::json record;
  std::string content_type;
  std::string remote_addr;
  std::chrono::steady_clock::time_point received;
};

class LogService : public HttpsImitation {
 public:
  // A connection serves as many requests as nginx's default lets it, so that the
  // engine's posts share one, as they would at the operator's service.
  LogService() { SetKeepAlive(std::chrono::seconds(1), 1000); }
  ~LogService() override;
  const char* name() const override { return "log_service"; }

  std::vector<ReceivedLog> Records() const;
  size_t RecordCount() const;
  // Waits until more than `seen` records arrived and answers those past `seen` (empty
  // when the time ran out). Start with 0, then pass the count read so far.
  std::vector<ReceivedLog> WaitForRecords(size_t seen, std::chrono::milliseconds timeout) const;
  // Waits for the first record, from `seen` on, for which `match` holds.
  std::optional<ReceivedLog> WaitForRecord(const std::function<bool(const nlohmann::json&)>& match, size_t seen,
                                           std::chrono::milliseconds timeout) const;

 private:
  void AddRoutes() override;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedLog> records_;
};

}  // namespace testsupport::imitation
