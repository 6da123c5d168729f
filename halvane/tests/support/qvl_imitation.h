// The QVL server imitation (testing/qvl) as a child process serving real H.264 + AAC at
// the engine's channel-server port, on a loopback address of its own so that runs beside
// each other do not meet.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace halvane_test {

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback address no other run of this test binary uses.
inline std::string FreshLoopbackAddress() {
  static std::atomic<int> counter{0};
  const int n = static_cast<int>(::getpid()) * 16 + counter++;
  return "127." + std::to_string(1 + (n >> 16) % 250) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(1 + (n & 0xFF) % 254);
}

class QvlImitationProcess {
 public:
  // Options as the program takes them ("second_size=WxH", "video_gap_at=N", ...).
  explicit QvlImitationProcess(std::vector<std::string> options = {}, std::string address = FreshLoopbackAddress(),
                               uint16_t port = 3300)
      : dir_("qvl_imitation"), address_(std::move(address)) {
    std::vector<std::string> argv{testsupport::BuildTreeFile("testing/qvl/qvl_imitation_server").string(), address_, std::to_string(port), dir_.path().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = testsupport::ChildProcess::Start(argv, {}, dir_.path() / "output.log", dir_.path());
  }
  ~QvlImitationProcess() { Stop(); }

  // Waits until it listens; false when it ended or did not get there in time.
  bool WaitReady() {
    return process_ && WaitForLine("ready " + address_);
  }
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return testsupport::WaitUntil([&] { return Output().find(line) != std::string::npos || !process_->running(); },
                                  timeout, std::chrono::milliseconds(20)) &&
           Output().find(line) != std::string::npos;
  }
  void Stop() {
    if (process_ && process_->running()) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(30));
    }
  }
  std::string Output() const { return ReadWhole(dir_.path() / "output.log"); }
  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir dir_;
  std::string address_;
  std::optional<testsupport::ChildProcess> process_;
};

}  // namespace halvane_test
