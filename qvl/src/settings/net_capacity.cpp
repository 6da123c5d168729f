/*
 * Keeps a running bandwidth estimate for each direction, along with the provider's identity and
 * the switches that decide which peer address gets dialled. A measurement goes into a sample
 * window, whose average becomes the bandwidth and is then capped; readers apply the cap again
 * before answering. The figures and provider fields share one mutex, which the public methods take
 * and the static helpers expect to be held already. The address-family flags are separate atomics,
 * so choosing an address takes no lock.
 */
#include "settings/net_capacity.h"

#include <arpa/inet.h>

#include <limits>

#include "settings/local_addresses.h"
#include "wex/file_log.h"

namespace qvl {

namespace {

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

bool IsNumericAddress(int family, std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminator, so a text of that length or more cannot be an address
  // of either family.
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  std::string terminated(text);
  // Sized for the larger family: 16 bytes for IPv6, of which IPv4 fills 4.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, terminated.c_str(), address) == 1;
}

std::string NumericOrEmpty(int family, std::string_view text) {
  return IsNumericAddress(family, text) ? std::string(text) : std::string();
}

bool IsEmpty(const char16_t* text) { return text == nullptr || text[0] == u'\0'; }

}  // namespace

CQVLNetCapacity& CQVLNetCapacity::GetInstance() {
  static CQVLNetCapacity instance;  // thread-safe first use
  return instance;
}

// The caller holds lock_. Starting empty, samples of 1000 and 2000 leave sum 3000, count 2 and
// bandwidth 1500; the bandwidth comes from the window, not from sum divided by count.
void CQVLNetCapacity::Record(Direction& direction, uint32_t kbps) {
  // The sum saturates instead of wrapping; the cap rule then restarts it.
  const uint64_t sum = uint64_t{direction.sum} + kbps;
  direction.sum = sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(sum);
  ++direction.count;
  // The window stores signed 32-bit values, so a larger figure is clamped first; a plain cast
  // would make it negative and pull the average down.
  const uint32_t sample = kbps > uint32_t{std::numeric_limits<int32_t>::max()}
                              ? uint32_t{std::numeric_limits<int32_t>::max()}
                              : kbps;
  direction.window.AddSample(static_cast<int32_t>(sample));
  // Samples are never negative, so neither is their average.
  direction.bandwidth = static_cast<uint32_t>(direction.window.GetAverage());
  ApplyCapRule(direction);
}

// Running this twice changes nothing more, because both branches leave a bandwidth and a sum below
// their own triggers. The window is not touched, so the next recorded sample is averaged with the
// uncapped ones.
void CQVLNetCapacity::ApplyCapRule(Direction& direction) {
  if (direction.bandwidth > kMaxBandwidthKbps) {
    // A bandwidth of 150000 becomes 102400, with sum 102400 and count 1.
    direction.bandwidth = kMaxBandwidthKbps;
    direction.sum = kMaxBandwidthKbps;
    direction.count = 1;
  } else if (direction.sum > 3u * kSumReference) {
    // The limit is 0xC0000000, which still fits in unsigned 32 bits; a sum that saturated at
    // 0xFFFFFFFF lies above it and so restarts here.
    direction.sum = direction.bandwidth;
    direction.count = 1;
  }
}

CQVLNetCapacity::Figures CQVLNetCapacity::Snapshot(const Direction& direction) {
  Figures figures;
  figures.bandwidth = direction.bandwidth;
  figures.sum = direction.sum;
  figures.count = direction.count;
  figures.samples.assign(direction.window.samples().begin(), direction.window.samples().end());
  return figures;
}

void CQVLNetCapacity::RecordUpBandwidth(uint32_t kbps) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(up_, kbps);
}

void CQVLNetCapacity::RecordDownBandwidth(uint32_t kbps) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(down_, kbps);
}

uint32_t CQVLNetCapacity::GetUpBandwidth() {
  std::lock_guard<std::mutex> guard(lock_);
  // The rule may rewrite the figures, which is why this getter is not const.
  ApplyCapRule(up_);
  return up_.bandwidth;
}

uint32_t CQVLNetCapacity::GetDownBandwidth() {
  std::lock_guard<std::mutex> guard(lock_);
  ApplyCapRule(down_);
  return down_.bandwidth;
}

void CQVLNetCapacity::AdjustUpBandwidth(const std::function<uint32_t(uint32_t)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  ApplyCapRule(up_);
  // `change` runs with the mutex held and must not call back into this object's locking methods,
  // since std::mutex is not recursive. Halving 2000 leaves bandwidth 1000, sum 1000 and count 1,
  // but the window keeps its samples, so the next record derives the bandwidth from them again.
  up_.bandwidth = change(up_.bandwidth);
  ApplyCapRule(up_);
  up_.sum = up_.bandwidth;
  up_.count = 1;
}

// Copies the figures as they stand, without applying the cap rule.
CQVLNetCapacity::Figures CQVLNetCapacity::UpFigures() const {
  std::lock_guard<std::mutex> guard(lock_);
  return Snapshot(up_);
}

CQVLNetCapacity::Figures CQVLNetCapacity::DownFigures() const {
  std::lock_guard<std::mutex> guard(lock_);
  return Snapshot(down_);
}

// The provider name, the public addresses and the family flags keep their values.
void CQVLNetCapacity::ClearOnNetworkChange() {
  std::lock_guard<std::mutex> guard(lock_);
  up_ = Direction();
  down_ = Direction();
  isp_index_ = 0;
}

void CQVLNetCapacity::SetISPInfo(std::string_view name, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  isp_name_.assign(name);
  isp_index_ = index;
}

void CQVLNetCapacity::SetPublicAddresses(std::string_view ipv4, std::string_view ipv6) {
  // Parsing is done before the lock is taken; both texts are then replaced together, so an invalid
  // one clears what was stored before.
  std::string v4 = NumericOrEmpty(AF_INET, ipv4);
  std::string v6 = NumericOrEmpty(AF_INET6, ipv6);
  std::lock_guard<std::mutex> guard(lock_);
  public_ipv4_ = std::move(v4);
  public_ipv6_ = std::move(v6);
}

uint32_t CQVLNetCapacity::GetISPIndex() const {
  std::lock_guard<std::mutex> guard(lock_);
  return isp_index_;
}

std::string CQVLNetCapacity::GetISPName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return isp_name_;
}

std::string CQVLNetCapacity::GetPublicIPv4() const {
  std::lock_guard<std::mutex> guard(lock_);
  return public_ipv4_;
}

std::string CQVLNetCapacity::GetPublicIPv6() const {
  std::lock_guard<std::mutex> guard(lock_);
  return public_ipv6_;
}

void CQVLNetCapacity::SetIPV4Enabled(bool enabled) {
  // Relaxed order is enough because the flag stands alone and publishes no other data.
  ipv4_enabled_.store(enabled, std::memory_order_relaxed);
  WEX_LOG_INFO("enabledIPv4=%s", TrueFalse(enabled));
}

void CQVLNetCapacity::SetIPV6Enabled(bool enabled) {
  ipv6_enabled_.store(enabled, std::memory_order_relaxed);
  WEX_LOG_INFO("enabledIPv6=%s", TrueFalse(enabled));
}

void CQVLNetCapacity::EnableIPv6Check(bool check) {
  ipv6_check_.store(check, std::memory_order_relaxed);
  WEX_LOG_INFO("checkIPv6=%s", TrueFalse(check));
}

void CQVLNetCapacity::CheckLocalIP() {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  getIpAddresses(ipv4, ipv6);
  CheckLocalIP(ipv4, ipv6);
}

void CQVLNetCapacity::CheckLocalIP(const std::vector<std::string>& ipv4,
                                   const std::vector<std::string>& ipv6) {
  WEX_LOG_INFO("start");
  // With its check off, a family keeps whatever its flag was last set to, even when no address was
  // found.
  if (IsIPV4CheckEnabled()) SetIPV4Enabled(!ipv4.empty());
  if (IsIPV6CheckEnabled()) SetIPV6Enabled(!ipv6.empty());
  WEX_LOG_INFO("end");
}

std::u16string CQVLNetCapacity::SelectAddress(const char16_t* ipv4, const char16_t* ipv6,
                                              int32_t prefer_option) const {
  // "::" is never dialled: on this platform a connection to it reaches this host.
  const bool ipv6_usable = IsIPV6Enabled() && !IsEmpty(ipv6) && std::u16string_view(ipv6) != u"::";
  // With option 0 and IPv6 switched off, a peer that has both texts is dialled by its IPv4 text;
  // the options change only the order of the two tries.
  switch (prefer_option) {
    case 0:
      if (ipv6_usable) return ipv6;
      if (!IsEmpty(ipv4)) return ipv4;
      return {};
    case 1:
      if (!IsEmpty(ipv4)) return ipv4;
      if (ipv6_usable) return ipv6;
      return {};
    default:
      return {};
  }
}

void CQVLNetCapacity::Reset() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    up_ = Direction();
    down_ = Direction();
    isp_name_.clear();
    isp_index_ = 0;
    public_ipv4_.clear();
    public_ipv6_.clear();
  }
  // These values repeat the member initialisers in the class and must change with them. They are
  // stored outside the lock, so a concurrent reader may see only some of them reset.
  ipv4_enabled_.store(true, std::memory_order_relaxed);
  ipv6_enabled_.store(false, std::memory_order_relaxed);
  ipv4_check_.store(true, std::memory_order_relaxed);
  ipv6_check_.store(true, std::memory_order_relaxed);
}

}  // namespace qvl
