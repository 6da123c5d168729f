// The snapshot server a broadcaster uploads its still images to: one plain-HTTP POST per
// connection on a loopback address, recorded byte for byte (head and body), answered with
// the status the test sets. Bounded: head 16 KiB, body 16 MiB, 64 uploads kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport::qvl {

class SnapshotImitation {
 public:
  struct Upload {
    std::string request_line;  // "POST /path HTTP/1.1"
    std::string content_type;
    std::string body;
    std::string peer;  // "address:port" of the uploader
  };

  static constexpr size_t kMaxHead = 16 * 1024;
  static constexpr size_t kMaxBody = 16u << 20;
  static constexpr size_t kMaxUploads = 64;

  SnapshotImitation() = default;
  ~SnapshotImitation() { Stop(); }
  SnapshotImitation(const SnapshotImitation&) = delete;
  SnapshotImitation& operator=(const SnapshotImitation&) = delete;

  bool Start(const std::string& address = "127.0.0.1");
  void Stop();
  // "address:port".
  std::string host() const { return address_ + ":" + std::to_string(port_); }
  void SetStatus(int status) { status_ = status; }

  std::vector<Upload> Uploads() const;

 private:
  void Serve();
  void ServeOne(int fd, const std::string& peer);

  std::string address_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
};

}  // namespace testsupport::qvl
