// What every engine helper process of the peer tests does around its channel: it runs
// in the folder it is started in, which holds
//   user.json        {"user": "<client id>"}
//   deployment.json  the tracker's base URL and the test CA
//   <settings file>  {"channel_id", "library_version", "start_index", "peer_manager": {...}, ...}
// It starts the logger (quiet), the deployment settings and the tracker client, writes
// status.json there (replaced whole, every 50 ms) until SIGTERM or SIGINT, and then
// stops the channel (CLOSE to every peer), the tracker client and the router in order.
// One per process, made first thing in main.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/channel_config_reader.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "fake_channel.h"
#include "server/config_manager.h"
#include "server/settings.h"
#include "server/tracker.h"
#include "util/client_id.h"
#include "util/library_version.h"

namespace vesk::test {

class NodeRuntime {
 public:
  using json = nlohmann::json;

  // `name` tags the log and the last line; `settings_file` is read from the working folder.
  NodeRuntime(std::string name, const std::string& settings_file) : name_(std::move(name)) {
    // Signals are taken by sigwait on the main thread only: block them before any thread starts.
    sigemptyset(&stop_signals_);
    sigaddset(&stop_signals_, SIGTERM);
    sigaddset(&stop_signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);

    settings_ = ReadJson(settings_file);
    if (!settings_.is_object()) {
      std::fprintf(stderr, "%s: no %s\n", name_.c_str(), settings_file.c_str());
      return;
    }
    Logger::GetInstance().Initialize(0, name_);
    LoadProcessDeploymentSettings(std::filesystem::current_path());

    HostIdentity host;
    host.client_id = GetClientId();
    const uint16_t built = static_cast<uint16_t>((kLibraryVersionMajor << 12) | (kLibraryVersionMinor << 8) |
                                                 (kLibraryVersionBuild << 4) | kLibraryVersionRevision);
    host.library_version = static_cast<uint16_t>(settings_.value("library_version", built));
    host.library_version_text = "1.0.0.0";
    config_.SetDefault(*GetDeploymentSettings(), host);
    config_.tracker.client_ip.Set("127.0.0.1");
    config_.tracker.request_timeout = 10000;
    Tracker::GetInstance().Initialize(&config_.tracker);

    options_.channel_id = settings_.value("channel_id", "live_ch1");
    options_.identity = {host.client_id, host.library_version};
    options_.start_index = settings_.value("start_index", 0u);
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const json& settings() const { return settings_; }
  const FakeChannel::Options& channel_options() const { return options_; }
  // False once the stop signal came; threads of the node's own end with it.
  bool running() const { return running_.load(); }

  // The settings' "peer_manager" section over the channel's defaults.
  void ApplyPeerManagerSettings(FakeChannel& channel) const {
    if (settings_.contains("peer_manager")) MergePeerManagerSection(channel.config(), settings_["peer_manager"]);
  }

  // Writes `status()` to status.json every 50 ms until the stop signal.
  void ReportUntilStopped(const std::function<json()>& status) {
    std::thread reporter([&] {
      while (running_.load()) {
        WriteStatus(status());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    int signal_number = 0;
    sigwait(&stop_signals_, &signal_number);
    running_.store(false);
    reporter.join();
  }

  // Stops the channel, then the services it used; the process's exit status.
  int Finish(std::unique_ptr<FakeChannel> channel) const {
    if (channel) channel->Stop();
    channel.reset();
    Tracker::GetInstance().Release();
    MessageRouter::Release();
    std::printf("%s: stopped\n", name_.c_str());
    return 0;
  }

  static json ReadJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

 private:
  static void WriteStatus(const json& status) {
    {
      std::ofstream out("status.json.tmp", std::ios::trunc);
      out << status.dump();
    }
    std::filesystem::rename("status.json.tmp", "status.json");
  }

  const std::string name_;
  sigset_t stop_signals_{};
  json settings_;
  bool ok_ = false;
  ConfigManager config_;
  FakeChannel::Options options_;
  std::atomic<bool> running_{true};
};

}  // namespace vesk::test
