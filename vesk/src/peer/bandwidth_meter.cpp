/*
 * Records each packet as a timed byte count and answers from those records how much went each way
 * lately and how fast multi-piece requests are answered. OnSent and OnReceived read the clock, let
 * Trim shorten their history, and then append under the exclusive lock; the const readers take it
 * shared. A sent MPREQ queues a request with its piece count, and PRES packets gather until that
 * count is reached, which turns the batch into one rate and folds it into the smoothed figure. Sum
 * relies on the samples being in time order, since it searches them by halves.
 */
#include "peer/bandwidth_meter.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>

#include "msg/message.h"
#include "peer/peer_message.h"

namespace vesk {
namespace {

// Trimming starts at 20 s but cuts back to 10 s, so the erase runs once in a while instead of on
// each packet. The 10 s kept must not fall below kMaxWindowUs, or Sum would miss bytes.
constexpr int64_t kTrimAfterNs = 20'000'000'000;
constexpr int64_t kKeepNs = 10'000'000'000;
constexpr int64_t kRequestGiveUpNs = 2'000'000'000;
constexpr int64_t kRateResetNs = 10'000'000'000;

std::size_t RequestedPieces(const Packet& packet) {
  const std::optional<Message> message = Message::Deserialize(packet.payload);
  if (!message) return 0;
  const std::optional<MultiPieceRequest> request = DecodeMultiPieceRequest(*message);
  return request ? request->pieces.size() : 0;
}

}  // namespace

BandwidthMeter::BandwidthMeter(Clock clock) : clock_(std::move(clock)) {
  created_ = clock_();
  last_response_ = created_;
}

// Takes the lock itself, and std::shared_mutex is not recursive, so callers must call it before
// taking their own guard. With the oldest sample at 0 s and now at 21 s, the samples up to and
// including 11 s go.
void BandwidthMeter::Trim(std::deque<Sample>& samples, int64_t now) {
  std::unique_lock guard(lock_);
  if (samples.empty() || samples.front().time >= now - kTrimAfterNs) return;
  const int64_t cut = now - kKeepNs;
  auto end = std::upper_bound(samples.begin(), samples.end(), cut,
                              [](int64_t t, const Sample& s) { return t < s.time; });
  samples.erase(samples.begin(), end);
}

void BandwidthMeter::OnSent(const Packet& packet) {
  const int64_t now = clock_();
  Trim(upload_, now);
  // Decoding happens outside the lock; only an MPREQ is looked into.
  const bool request = packet.header.type == static_cast<uint16_t>(PeerMessageType::MPREQ);
  const std::size_t count = request ? RequestedPieces(packet) : 0;
  std::unique_lock guard(lock_);
  upload_.push_back({now, packet.header.payload_length + static_cast<uint32_t>(kPacketHeaderSize)});
  if (!request) return;
  // When even the newest request is over 2 s old, the whole queue is given up along with the
  // half-gathered responses, which would otherwise count towards the new request.
  if (!outstanding_.empty() && now - outstanding_.back().time > kRequestGiveUpNs) {
    outstanding_.clear();
    responses_.clear();
  }
  outstanding_.push_back({now, count});
}

void BandwidthMeter::OnReceived(const Packet& packet) {
  const int64_t now = clock_();
  Trim(download_, now);
  std::unique_lock guard(lock_);
  const uint32_t bytes = packet.header.payload_length + static_cast<uint32_t>(kPacketHeaderSize);
  download_.push_back({now, bytes});
  // Any packet can clear the rate here, not just a response: after more than 10 s without a
  // counted PRES the old figure is dropped, and the next batch starts afresh.
  if (now - last_response_ > kRateResetNs) response_rate_ = 0.0;
  if (packet.header.type != static_cast<uint16_t>(PeerMessageType::PRES) || outstanding_.empty()) return;
  last_response_ = now;
  responses_.push_back({now, bytes});
  const Request& oldest = outstanding_.front();
  // A count of 0, from a request that did not decode, is met by the first response.
  if (responses_.size() < oldest.count) return;
  // Must be read before pop_front, because oldest refers into the queue.
  const int64_t elapsed = responses_.back().time - oldest.time;
  uint64_t total = 0;
  for (const Sample& s : responses_) total += s.bytes;
  outstanding_.pop_front();
  responses_.clear();
  // A batch answered within the same clock tick has no measurable rate; folding in an
  // infinity would pin the rate there for good.
  if (elapsed <= 0) return;
  // For example, 1,000,000 bytes in 0.5 s give 16,000,000 bits per second.
  const double rate = static_cast<double>(total) * 8.0 / (static_cast<double>(elapsed) / 1e9);
  // Zero means no rate yet, so the first batch is taken whole. Later ones weigh a fifth: 10 Mbps
  // followed by a batch at 20 Mbps gives 12 Mbps.
  if (std::fabs(response_rate_) > std::numeric_limits<double>::min()) {
    response_rate_ = 0.8 * response_rate_ + 0.2 * rate;
  } else {
    response_rate_ = rate;
  }
}

uint64_t BandwidthMeter::Sum(const std::deque<Sample>& samples, uint64_t window_us) const {
  // Capping comes before the cast and the multiplication, so the product is at most 10^10 ns and
  // cannot overflow.
  const int64_t window_ns = static_cast<int64_t>(std::min(window_us, kMaxWindowUs)) * 1000;
  const int64_t from = clock_() - window_ns;
  std::shared_lock guard(lock_);
  auto first = std::upper_bound(samples.begin(), samples.end(), from,
                                [](int64_t t, const Sample& s) { return t < s.time; });
  uint64_t total = 0;
  for (auto it = first; it != samples.end(); ++it) total += it->bytes;
  return total;
}

// Applies the same cap as Sum, so bytes and duration match: 1,250,000 bytes asked for over 60 s
// are divided by 10 s and give 1 Mbps.
double BandwidthMeter::Speed(uint64_t bytes, uint64_t window_us) {
  const uint64_t window = std::min(window_us, kMaxWindowUs);
  if (window == 0) return 0.0;
  return static_cast<double>(bytes) * 8.0 / (static_cast<double>(window) / 1e6);
}

uint64_t BandwidthMeter::UploadedBytes(uint64_t window_us) const { return Sum(upload_, window_us); }
uint64_t BandwidthMeter::DownloadedBytes(uint64_t window_us) const { return Sum(download_, window_us); }
double BandwidthMeter::UploadSpeed(uint64_t window_us) const {
  return Speed(UploadedBytes(window_us), window_us);
}
double BandwidthMeter::DownloadSpeed(uint64_t window_us) const {
  return Speed(DownloadedBytes(window_us), window_us);
}

int64_t BandwidthMeter::LastUploadTime() const {
  std::shared_lock guard(lock_);
  return upload_.empty() ? created_ : upload_.back().time;
}

int64_t BandwidthMeter::LastDownloadTime() const {
  std::shared_lock guard(lock_);
  return download_.empty() ? created_ : download_.back().time;
}

double BandwidthMeter::ResponseRate() const {
  std::shared_lock guard(lock_);
  return response_rate_;
}

std::ostream& operator<<(std::ostream& out, RateText rate) {
  const double r = rate.bits_per_second;
  // Stays in force for a NaN too, as it fails each comparison below.
  const char* unit = "Tbps";
  double scaled = r / 1e12;
  if (r < 1e3) {
    unit = " bps";
    scaled = r;
  } else if (r < 1e6) {
    unit = "kbps";
    scaled = r / 1e3;
  } else if (r < 1e9) {
    unit = "Mbps";
    scaled = r / 1e6;
  } else if (r < 1e12) {
    unit = "Gbps";
    scaled = r / 1e9;
  }
  std::string number;
  if (std::isnan(r)) {
    // Classified on the input: scaling would quieten a signalling value.
    const uint64_t bits = std::bit_cast<uint64_t>(r);
    const bool negative = (bits >> 63) != 0;
    const bool quiet = ((bits >> 51) & 1) != 0;
    const uint64_t payload = bits & ((uint64_t{1} << 51) - 1);
    number = negative ? "-nan" : "nan";
    if (!quiet) {
      number += "(snan)";
    } else if (negative && payload == 0) {
      number += "(ind)";
    }
  } else if (std::isinf(scaled)) {
    number = scaled < 0 ? "-inf" : "inf";
  } else {
    char text[64];
    // Rounding comes after the unit is chosen, so 999.96 prints as 1000.0 with the bps unit and
    // outgrows the field of 5.
    std::snprintf(text, sizeof text, "%.1f", scaled);
    number = text;
  }
  if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
  return out << number << ' ' << unit;
}

std::string FormatRate(double bits_per_second) {
  std::ostringstream out;
  out << RateText{bits_per_second};
  return out.str();
}

}  // namespace vesk
