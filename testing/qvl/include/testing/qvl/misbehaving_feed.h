// The media a misbehaving peer relays when it runs on its own (a swarm run): it asks a
// server parent for every sub-stream from the oldest unit it holds, as a viewer asks,
// and appends each record it receives to a media source in fed mode. Records are checked
// (header, length, head) before they are kept; the feed ends on a close, a record that
// fails a check, a silence of its read deadline, or Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "testing/qvl/media_source.h"

namespace testsupport::qvl {

class ParentFeed {
 public:
  struct Target {
    std::string address;  // 127.0.0.0/8 only
    uint16_t port = 0;
    uint64_t chid = 0;
    uint64_t session = 0;
  };

  // `into` must be made with MediaSourceOptions::generate false.
  ParentFeed(Target target, std::shared_ptr<MediaSource> into,
             std::chrono::milliseconds read_deadline = std::chrono::seconds(15));
  ~ParentFeed();
  ParentFeed(const ParentFeed&) = delete;
  ParentFeed& operator=(const ParentFeed&) = delete;

  bool Start();
  void Stop();
  bool running() const { return running_.load(); }
  size_t records() const { return records_.load(); }

 private:
  void Run();

  const Target target_;
  const std::shared_ptr<MediaSource> into_;
  const std::chrono::milliseconds read_deadline_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<size_t> records_{0};
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

}  // namespace testsupport::qvl
