// What the engine knows about its own network: the measured upload and download
// bandwidth with their sample windows, the provider (ISP) the channel server reported,
// which address families work here, and which of a peer's addresses to dial. One
// instance serves the process; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/sample_window.h"

namespace qvl {

class CQVLNetCapacity {
 public:
  static constexpr uint32_t kMaxBandwidthKbps = 102400;
  // A running sum above three times this value is restarted.
  static constexpr uint32_t kSumReference = 0x40000000;

  // The bandwidth figures of one direction, as a snapshot.
  struct Figures {
    uint32_t bandwidth = 0;  // kbps
    uint32_t sum = 0;
    uint32_t count = 0;
    std::vector<int32_t> samples;  // oldest first
  };

  CQVLNetCapacity() = default;
  CQVLNetCapacity(const CQVLNetCapacity&) = delete;
  CQVLNetCapacity& operator=(const CQVLNetCapacity&) = delete;

  // The process-wide record, created on first use.
  static CQVLNetCapacity& GetInstance();

  // Records one measured figure (kbps) of a direction: sum, count, window, the new
  // average, then the cap rule. The bandwidth task records upload first.
  void RecordUpBandwidth(uint32_t kbps);
  void RecordDownBandwidth(uint32_t kbps);
  // The direction's bandwidth in kbps after the cap rule.
  uint32_t GetUpBandwidth();
  uint32_t GetDownBandwidth();
  Figures UpFigures() const;
  // Replaces the upload bandwidth by `change(bandwidth)` between two passes of the cap
  // rule, under the lock; the sum then restarts from the new figure (count 1).
  void AdjustUpBandwidth(const std::function<uint32_t(uint32_t)>& change);
  Figures DownFigures() const;

  // A new network mode: both directions' figures, sums, counts and windows and the ISP
  // index are cleared, so that the next ISP lookup and measurement start afresh.
  void ClearOnNetworkChange();

  // The ISP answer of the channel server. `index` is the one to keep (see
  // ResolveISPIndex). Public address texts are kept only as numeric literals of their
  // family; anything else is stored as empty.
  void SetISPInfo(std::string_view name, uint32_t index);
  void SetPublicAddresses(std::string_view ipv4, std::string_view ipv6);
  uint32_t GetISPIndex() const;
  std::string GetISPName() const;
  std::string GetPublicIPv4() const;
  std::string GetPublicIPv6() const;

  bool IsIPV4Enabled() const { return ipv4_enabled_.load(std::memory_order_relaxed); }
  bool IsIPV6Enabled() const { return ipv6_enabled_.load(std::memory_order_relaxed); }
  bool IsIPV4CheckEnabled() const { return ipv4_check_.load(std::memory_order_relaxed); }
  bool IsIPV6CheckEnabled() const { return ipv6_check_.load(std::memory_order_relaxed); }
  void SetIPV4Enabled(bool enabled);
  void SetIPV6Enabled(bool enabled);
  void EnableIPv6Check(bool check);

  // The network check: lists this machine's addresses and, for each family whose check
  // is on, turns the family on exactly when it has an address.
  void CheckLocalIP();
  void CheckLocalIP(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6);

  // The address text to dial for a peer, by the preference option (system parameter
  // QVL_IPV4_V6_PREFER_OPTION): 0 prefers a usable IPv6 text, 1 prefers IPv4, any other
  // value gives nothing. An IPv6 text is usable when IPv6 is enabled and the text is
  // neither empty nor "::". Null texts count as empty; empty means no address.
  std::u16string SelectAddress(const char16_t* ipv4, const char16_t* ipv6, int32_t prefer_option) const;

  // Every member back to its initial value (tests share the process-wide record).
  void Reset();

 private:
  struct Direction {
    uint32_t bandwidth = 0;
    uint32_t sum = 0;
    uint32_t count = 0;
    CQVLSampleWindow window;
  };

  static void Record(Direction& direction, uint32_t kbps);
  static void ApplyCapRule(Direction& direction);
  static Figures Snapshot(const Direction& direction);

  mutable std::mutex lock_;  // guards the directions and the ISP fields
  Direction up_;
  Direction down_;
  std::string isp_name_;
  uint32_t isp_index_ = 0;
  std::string public_ipv4_;
  std::string public_ipv6_;

  // Single flags read without the lock by every thread that dials.
  std::atomic<bool> ipv4_enabled_{true};
  std::atomic<bool> ipv6_enabled_{false};
  std::atomic<bool> ipv4_check_{true};
  std::atomic<bool> ipv6_check_{true};
};

}  // namespace qvl
