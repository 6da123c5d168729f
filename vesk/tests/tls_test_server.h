// A small HTTPS server for the HTTP client and server base tests: serves scripted
// answers on 127.0.0.1 with a certificate of the run's test CA, records every request,
// and can hold an answer back (bounded, released at Stop) to provoke time-outs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/test_ca.h"

namespace vesk::tls_test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The run's CA and certificates, made once per test process.
class TestPki {
 public:
  static TestPki& Get() {
    static TestPki pki;
    return pki;
  }
  bool ok() const { return ca_.has_value(); }
  const std::filesystem::path& ca_file() const { return ca_->ca_certificate(); }
  const testsupport::IssuedCertificate& loopback() const { return ca_->server(); }
  // A certificate of the same CA for another host name only.
  const testsupport::IssuedCertificate& other_host() const { return *other_; }

 private:
  TestPki() : dir_("pki") {
    ca_ = testsupport::TestCa::Create(dir_.path());
    if (ca_) {
      other_ = ca_->Issue("other", "other.invalid",
                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.invalid\n");
      if (!other_) ca_.reset();
    }
  }
  testsupport::TempDir dir_;
  std::optional<testsupport::TestCa> ca_;
  std::optional<testsupport::IssuedCertificate> other_;
};

class TlsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TlsTestServer(const testsupport::IssuedCertificate& cert)
      : server_(cert.certificate.c_str(), cert.key.c_str()) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(lock_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
      }
      Handler handler;
      {
        std::lock_guard guard(lock_);
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content("hello", "text/plain");
      }
    };
    // A client's idle keep-alive connection must not hold Stop up for long.
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // A stop before the loop runs would be missed by the server library.
      if (!testsupport::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(10))) port_ = -1;
    }
  }
  ~TlsTestServer() { Stop(); }

  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  void SetHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // Waits up to `duration` unless Stop comes first (keeps handlers bounded).
  void Hold(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock_);
    stop_wake_.wait_for(guard, duration, [this] { return stopping_; });
  }
  void Stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    stop_wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vesk::tls_test
