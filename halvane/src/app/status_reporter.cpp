#include "app/status_reporter.h"

#include "host/kr_log.h"
#include "wex/http_client.h"

namespace halvane {
namespace {

constexpr const char* kStatusPath = "/agent/status=0";
constexpr int kReportTimeoutSeconds = 5;

}  // namespace

StatusReporter::StatusReporter(uint16_t manager_port, std::function<void(std::string)> on_reply)
    : manager_port_(manager_port), on_reply_(std::move(on_reply)), thread_([this] { Run(); }) {}

StatusReporter::~StatusReporter() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool StatusReporter::Report(std::optional<std::string> body) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (busy_ || pending_) return false;
    pending_.emplace(std::move(body));
  }
  wake_.notify_all();
  return true;
}

void StatusReporter::Run() {
  CWexHTTPClient::Options options;
  options.post_only = true;
  options.post_address = "127.0.0.1:" + std::to_string(manager_port_);
  CWexHTTPClient client(options);
  for (;;) {
    std::optional<std::string> body;
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      body = std::move(*pending_);
      pending_.reset();
      busy_ = true;
    }
    client.Reset();
    client.SetTimeout(kReportTimeoutSeconds);
    // No body is sent as an empty one: a POST without Content-Length leaves the server
    // reading a body until the connection closes.
    if (!body) body.emplace();
    int result = client.POST(kStatusPath, body->data(), static_cast<uint32_t>(body->size()));
    // Any other outcome changes nothing; the next period tries again.
    KRLOG(4, L"status report: %d", result);
    if (result == 0 && !client.ResponseText().empty()) on_reply_(client.ResponseText());
    std::lock_guard<std::mutex> lock(lock_);
    busy_ = false;
  }
}

}  // namespace halvane
