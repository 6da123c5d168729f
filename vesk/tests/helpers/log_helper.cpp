// An engine process for the logger and crash-handler tests. Runs in the folder it is
// started in and does one thing, chosen by its first argument:
//   burst         log six identical ERROR statements and one other with a handler
//                 registered as "Log Server"; write what that handler received, one
//                 JSON line per message, to received.jsonl
//   segv | abort | throw | wait [LOG_SERVICE_URL CA_FILE]
//                 install the crash handlers, then fault, abort, throw an uncaught
//                 error, or wait for a signal; with a log service, a log service client
//                 that never flushes by itself holds one queued ERROR record first
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crash_handler.h"
#include "core/logger.h"
#include "core/message_handler.h"
#include "core/message_router.h"
#include "server/config_records.h"
#include "server/log_server.h"
#include "server/settings.h"

namespace {

class CollectingLogServer : public vesk::MessageHandler {
 public:
  CollectingLogServer() : vesk::MessageHandler(1) {}
  ~CollectingLogServer() override { StopQueue(); }
  void OnMessage(vesk::Message message) override {
    std::lock_guard guard(lock_);
    received_.push_back(std::move(message));
  }
  // Hands over everything that reached the queue; call after the router was released.
  std::vector<vesk::Message> Drain() {
    StopQueue();
    std::lock_guard guard(lock_);
    return std::move(received_);
  }

 private:
  std::mutex lock_;
  std::vector<vesk::Message> received_;
};

int Burst() {
  vesk::Logger::GetInstance().Initialize(0, "t");
  CollectingLogServer log_server;
  if (!vesk::MessageRouter::GetInstance()->Register(&log_server, "Log Server")) return 2;
  for (int i = 0; i < 6; ++i) VLOG_ERROR << "burst error";
  VLOG_ERROR << "different error";
  // The router delivers what was posted before it ends; the handler then drains.
  vesk::MessageRouter::Release();
  std::ofstream out("received.jsonl");
  for (const vesk::Message& m : log_server.Drain()) {
    nlohmann::json line = {{"id", m.id}, {"from", m.from}, {"to", m.to}, {"kinds", nlohmann::json::array()}};
    for (const vesk::MessageValue& v : m.args) line["kinds"].push_back(v.index());
    if (m.args.size() == 1 && std::holds_alternative<vesk::Bytes>(m.args[0])) {
      const vesk::Bytes& bytes = std::get<vesk::Bytes>(m.args[0]);
      line["document"] = nlohmann::json::from_msgpack(bytes, true, false);
      line["first_key"] = bytes.size() > 1 && bytes[0] == 0x86 ? std::string(bytes.begin() + 2, bytes.begin() + 2 + (bytes[1] & 0x1F)) : "";
    }
    out << line.dump() << "\n";
  }
  out.close();
  vesk::Logger::Release();
  return 0;
}

int Crash(const std::string& how, const char* log_service, const char* ca_file) {
  vesk::Logger::GetInstance().Initialize(0, "t");
  vesk::InstallCrashHandlers();
  static vesk::LogServerConfig log_config;
  if (log_service != nullptr && ca_file != nullptr) {
    vesk::DeploymentSettings settings;
    settings.ca_bundle = ca_file;
    vesk::SetDeploymentSettings(settings);
    log_config.address.Set(log_service);
    log_config.request_timeout.store(5000);
    log_config.logging_interval.store(0);  // only the crash handler flushes
    log_config.client_id.Set("crash-helper");
    vesk::LogServer::GetInstance().Initialize(&log_config);
    VLOG_ERROR << "queued before the end";
    // The record travels through the router; the crash must find it queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (vesk::LogServer::GetInstance().queued_count(vesk::LogServer::kError) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  VLOG_INFO << "ready";
  if (how == "segv") {
    // A page that may not be touched: a real fault, and not one the sanitizers catch first.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 4;
    *static_cast<volatile int*>(page) = 1;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "throw") {
    throw std::runtime_error("nobody catches this");
  } else if (how == "wait") {
    for (;;) pause();
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "burst") return Burst();
  if (mode == "segv" || mode == "abort" || mode == "throw" || mode == "wait")
    return Crash(mode, argc > 3 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
  std::fprintf(stderr, "usage: vesk_log_helper burst|segv|abort|throw|wait [LOG_SERVICE_URL CA_FILE]\n");
  return 64;
}
