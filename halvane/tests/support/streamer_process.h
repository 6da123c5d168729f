// Running the streamer program (or its fake-feed build) as a child process in a working
// folder and session of its own, as the program tests and the browser runs do.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/shell_commands.h"
#include "platform/window_message.h"
#include "testing/process.h"
#include "wex/locks.h"

namespace halvane_test {

using namespace std::chrono_literals;

inline std::filesystem::path StreamerProgram() { return testsupport::ExecutableDir() / "halvane"; }
inline std::filesystem::path FakeFeedProgram() { return testsupport::ExecutableDir() / "halvane_fake_feed"; }

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A working folder with deployment.json (the page origin, the channel servers, a free
// player port) and a session of its own, which this test process joins too so that it
// sees the program's lock, handle block and window.
class StreamerFolder {
 public:
  explicit StreamerFolder(const std::string& prefix, std::vector<std::string> origins = {"http://127.0.0.2:8123"},
                          int program_seconds = 40, std::vector<std::string> channel_servers = {"127.0.0.1"})
      : dir_(prefix), player_port_(testsupport::FreeLoopbackPort()), program_seconds_(program_seconds) {
    static std::atomic<int> counter{0};
    session_ = "halvane-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ::setenv("WEX_SESSION", session_.c_str(), 1);
    std::string list;
    for (const auto& origin : origins) list += (list.empty() ? "\"" : ", \"") + origin + "\"";
    std::string servers;
    for (const auto& server : channel_servers) servers += (servers.empty() ? "\"" : ", \"") + server + "\"";
    std::ofstream(dir_.path() / "deployment.json")
        << "{\"allowed_origins\": [" << list << "], \"channel_servers\": [" << servers << "], \"player_port\": "
        << player_port_ << "}";
  }

  std::vector<std::string> Environment() const {
    return {"WEX_SESSION=" + session_, "WEX_UPNP=off", "XDG_STATE_HOME=" + (dir_.path() / "state").string(),
            "HALVANE_FAKE_SECONDS=" + std::to_string(program_seconds_)};
  }
  std::optional<testsupport::ChildProcess> Start(const std::filesystem::path& program, const std::string& parameters,
                                                 const std::string& output_name = "output.log") const {
    return testsupport::ChildProcess::Start({program.string(), parameters}, Environment(), dir_.path() / output_name,
                                            dir_.path());
  }
  std::string Output(const std::string& output_name = "output.log") const { return ReadText(dir_.path() / output_name); }
  // The program's log file (loglevel above 0).
  std::string ProgramLog() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "state" / "orvelvantor" / "log", error)) {
      if (entry.path().filename().string().rfind("pelohls_", 0) == 0) return ReadText(entry.path());
    }
    return {};
  }

  // The window the program published in slot 1 of its handle block, once it did.
  std::optional<platform::WindowHandle> WaitForWindow(const std::string& output_name = "output.log") const {
    std::optional<platform::WindowHandle> handle;
    testsupport::WaitUntil(
        [&] {
          if (Output(output_name).find("[Halvane] window ") == std::string::npos) return false;
          CWexSharedMemW block(false);
          void* view = block.Open(kHlsHandleBlock, kHandleBlockSize);
          if (view == nullptr) return false;
          uint32_t value = static_cast<uint32_t*>(view)[1];
          if (value != 0) handle = value;
          return handle.has_value();
        },
        60s, 20ms);
    return handle;
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  uint16_t player_port() const { return player_port_; }

 private:
  testsupport::TempDir dir_;
  uint16_t player_port_;
  int program_seconds_;
  std::string session_;
};

inline std::optional<int64_t> Send(platform::WindowHandle window, uint32_t message, uint64_t wparam = 0,
                                   int64_t lparam = 0, std::string data = {}) {
  platform::WindowMessage m;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  m.data = std::move(data);
  return platform::SendWindowMessage(window, m, 10s);
}

// Sends a keep-alive every second while it lives, as a manager that extends them does,
// so that a program without feeds outlives a slow start.
class KeepAlivePump {
 public:
  explicit KeepAlivePump(platform::WindowHandle window)
      : thread_([this, window] {
          std::unique_lock<std::mutex> lock(lock_);
          while (!wake_.wait_for(lock, 1s, [this] { return stopping_; })) {
            lock.unlock();
            platform::WindowMessage m;
            m.message = kKeepAliveMessage;
            platform::PostWindowMessage(window, m);
            lock.lock();
          }
        }) {}
  ~KeepAlivePump() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// A manager's web API that records the status reports and answers them with settings.
class RecordingManager {
 public:
  explicit RecordingManager(std::string reply) : reply_(std::move(reply)) {
    server_.Post(R"(/agent/status=0)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        reports_.push_back(req.body);
      }
      res.set_content(reply_, "text/plain");
    });
    port_ = static_cast<uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordingManager() {
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(lock_);
    return reports_;
  }
  uint16_t port() const { return port_; }

 private:
  std::string reply_;
  httplib::Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> reports_;
};

// Whether `needles` occur in `text` in this order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& needle : needles) {
    size_t found = text.find(needle, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << needle << "\" missing or out of order";
    at = found + needle.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halvane_test
