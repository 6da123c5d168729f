// Posts the shell's status report to the manager's web API on a thread of its own, so
// that a slow manager never holds up the message loop (the manager may at that moment
// be waiting for this program to take a creation text). One report at a time: a period
// that comes while one is on its way is skipped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvane {

class StatusReporter {
 public:
  // `on_reply` gets the answer text of a report answered with status 200 and a
  // non-empty text, on the reporter's thread.
  StatusReporter(uint16_t manager_port, std::function<void(std::string)> on_reply);
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Queues a report with this body (none: no body); false while one is on its way.
  bool Report(std::optional<std::string> body);

 private:
  void Run();

  const uint16_t manager_port_;
  std::function<void(std::string)> on_reply_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool busy_ = false;
  std::optional<std::optional<std::string>> pending_;
  std::thread thread_;
};

}  // namespace halvane
