// Per-peer traffic meter: one sample per packet each way (10 to 20 s of history), byte
// sums and speeds over a recent window, last-traffic times, and a smoothed rate at which
// the remote engine answers multi-piece requests. Owned by its peer connection; the send
// worker, the receive task and the manager's periodic jobs use it at the same time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "peer/packet.h"
#include "wex/steady_clock.h"

namespace vesk {

class BandwidthMeter {
 public:
  // Steady-clock time in nanoseconds; tests pass their own.
  using Clock = wex::SteadyClock;

  explicit BandwidthMeter(Clock clock = wex::SteadyNowNs);
  BandwidthMeter(const BandwidthMeter&) = delete;
  BandwidthMeter& operator=(const BandwidthMeter&) = delete;

  // A packet sent or received, header in host order.
  void OnSent(const Packet& packet);
  void OnReceived(const Packet& packet);

  // Bytes (payload + 12 per packet) within the last `window_us` microseconds, the window
  // capped at 10 s.
  uint64_t UploadedBytes(uint64_t window_us) const;
  uint64_t DownloadedBytes(uint64_t window_us) const;
  // Bits per second over the same window; 0 for an empty window.
  double UploadSpeed(uint64_t window_us) const;
  double DownloadSpeed(uint64_t window_us) const;

  // Time of the newest sample, or the creation time when there is none (nanoseconds).
  int64_t LastUploadTime() const;
  int64_t LastDownloadTime() const;
  int64_t CreatedTime() const { return created_; }
  // Smoothed piece-response rate in bits per second; 0 until a batch was answered.
  double ResponseRate() const;

  static constexpr uint64_t kMaxWindowUs = 10'000'000;

 private:
  struct Sample {
    int64_t time;
    uint32_t bytes;
  };
  struct Request {
    int64_t time;
    std::size_t count;
  };

  void Trim(std::deque<Sample>& samples, int64_t now);
  uint64_t Sum(const std::deque<Sample>& samples, uint64_t window_us) const;
  static double Speed(uint64_t bytes, uint64_t window_us);

  Clock clock_;
  mutable std::shared_mutex lock_;
  std::deque<Sample> upload_;
  std::deque<Sample> download_;
  std::deque<Request> outstanding_;
  std::vector<Sample> responses_;
  int64_t created_;
  int64_t last_response_;
  double response_rate_ = 0.0;
};

// A rate in bits per second as the status lines show it: unit chosen first, then the
// number with one decimal in a field of 5, a blank and the four-character unit
// ("512.0  bps", "  1.5 kbps").
struct RateText {
  double bits_per_second;
};
std::ostream& operator<<(std::ostream& out, RateText rate);
std::string FormatRate(double bits_per_second);

}  // namespace vesk
