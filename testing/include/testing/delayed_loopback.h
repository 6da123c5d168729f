// A loopback with the round trip of a distant link: the calling thread moves into a fresh
// network namespace of its own, brings its `lo` up and holds every IPv4 packet sent there
// for half the round trip before it goes on, so that a round trip between any two
// addresses of 127.0.0.0/8 in it costs the whole. Every thread and process the calling
// thread starts from then on shares the namespace; the namespace ends with the last of
// them. Nothing outside it changes.
//
// The hold is a delay line in this process: a rule queues each packet leaving `lo` to it
// (iptables' NFQUEUE), and a thread of the line lets each go when its time has come, in
// the order they were sent. It is the owner's: the namespace carries no packet once the
// line is gone, so it lives as long as anything in the namespace talks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class DelayedLoopback;

struct DelayedLoopbackEntry {
  std::unique_ptr<DelayedLoopback> loopback;  // set once the calling thread is in the namespace
  bool permitted = true;  // false: this machine lets this process make no namespace or queue no packet
  std::string error;
};

// Call it before the process starts the threads that should share the namespace (the
// others stay outside). `round_trip` of at least 2 ms.
DelayedLoopbackEntry EnterDelayedLoopback(std::chrono::microseconds round_trip);

class DelayedLoopback {
 public:
  ~DelayedLoopback();
  DelayedLoopback(const DelayedLoopback&) = delete;
  DelayedLoopback& operator=(const DelayedLoopback&) = delete;

  std::chrono::microseconds one_way() const { return one_way_; }
  uint64_t packets() const { return packets_.load(); }
  // Times the kernel could not hand a packet to the line (its buffer full) and dropped it.
  uint64_t lost() const { return lost_.load(); }
  // How much later than due the line let packets go (a loaded machine wakes it late): the
  // mean and the most, in microseconds.
  double mean_lateness_us() const;
  uint64_t max_lateness_us() const { return max_lateness_us_.load(); }

 private:
  friend DelayedLoopbackEntry EnterDelayedLoopback(std::chrono::microseconds round_trip);
  DelayedLoopback(int queue_socket, int wake_fd, std::chrono::microseconds one_way);
  void Run();

  const int queue_socket_;
  const int wake_fd_;  // written once to end the line
  const std::chrono::microseconds one_way_;
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<uint64_t> lateness_us_{0};  // summed over the released packets
  std::atomic<uint64_t> max_lateness_us_{0};
  std::thread thread_;
};

}  // namespace testsupport
