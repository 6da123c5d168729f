// Any subset of the four imitations, started from one configuration (JSON), as the
// imitation program and the local demo use them:
//   {
//     "address": "127.0.0.1",                      loopback only
//     "tls": {"certificate": "server.pem", "key": "server.key"}   or   {"make_ca": "folder"},
//     "config_service": {"port": 0, "public_ip": "...", "server_time_offset_ms": 0, "wrong_key": false,
//                        "vesk_config": {...}, "service_configs": {"fennlive": {...}},
//                        "channel_configs": {"fennlive": {"<channel>": {...}}}},
//     "tracker": {"port": 0},
//     "log_service": {"port": 0},
//     "media_origin": {"port": 0, "root": "folder",
//                      "max_connections": 256, "keep_alive_s": 1, "keep_alive_requests": 5,
//                      "live": [{"mount": "/live/demo", "seconds": 4, "segment_seconds": 1,
//                                "window": 4, "advance_ms": 1000}]}
//   }
// A service is started when its member is present; port 0 takes a free port. Documents
// are JSON values (sent compact) or strings (sent as they stand). Relative paths are
// taken from `base_dir`.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/operator/config_service.h"
#include "testing/operator/log_service.h"
#include "testing/operator/media_origin.h"
#include "testing/operator/tracker.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace testsupport::imitation {

class OperatorSet {
 public:
  OperatorSet() = default;
  ~OperatorSet();
  OperatorSet(const OperatorSet&) = delete;
  OperatorSet& operator=(const OperatorSet&) = delete;

  // Starts what `config` names; on failure stops what it started and tells why in `error`.
  bool Start(const nlohmann::json& config, const std::filesystem::path& base_dir, std::string& error);
  void Stop();

  // "config_service=https://127.0.0.1:<port>" and so on, one per started service, then
  // "ca=<path>" when a CA was made here.
  std::vector<std::string> Describe() const;

  ConfigService* config_service() { return config_.get(); }
  Tracker* tracker() { return tracker_.get(); }
  LogService* log_service() { return log_.get(); }
  MediaOrigin* media_origin() { return origin_.get(); }

 private:
  bool Fail(std::string& error, const std::string& why);

  std::optional<TestCa> ca_;
  std::unique_ptr<TempDir> scratch_;
  std::unique_ptr<ConfigService> config_;
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<LogService> log_;
  std::unique_ptr<MediaOrigin> origin_;
};

}  // namespace testsupport::imitation
