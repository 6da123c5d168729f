// What a peer of a channel tells the others about itself: its address and the figures a
// viewer uses to judge it as a future parent. A channel refreshes its own description
// before sending it; the peer tree merges the ones it receives by version.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "wex/steady_clock.h"

namespace qvl {

class CQVLMediaQueue;

// The peer a description is about: the address part that the peer tree's peer record
// carries.
struct MemberPeer {
  std::u16string ipv4;
  std::u16string ipv6;
  uint16_t port = 0;
  uint64_t session_id = 0;
};

class CQVLMemberInfo {
 public:
  // What the owner channel gives its own description at a refresh.
  struct SelfSource {
    bool stopped = false;
    std::u16string ipv4;
    std::u16string ipv6;
    uint64_t session_id = 0;
    uint16_t port = 0;               // the channel's own listening port
    uint64_t attribute = 0;          // the channel's viewer attribute
    uint32_t upload_bandwidth = 0;   // kbps, averaged over the upload window
    uint32_t members = 0;            // entries of the candidates' member list
    uint32_t time_to_live = 12;      // system parameter QVL_MEMBER_INFO_DEFAULT_TTL
    CQVLMediaQueue* queue = nullptr; // the channel's media queue
    uint32_t depth = 128;            // lowest hop count of the channel's in-streams
    std::optional<uint32_t> isp_index;  // unset when there is no network-capacity record
  };

  explicit CQVLMemberInfo(MemberPeer peer = {}, wex::SteadyClock clock = wex::SteadyNowNs);
  virtual ~CQVLMemberInfo() = default;

  // Takes every figure of `source` (not its peer part), stamps the update tick and
  // counts the update.
  void Update(const CQVLMemberInfo& source);
  // The peer tree's rule for a received description of a member already filed: it
  // replaces this one only when its version is higher. Answers whether it did.
  bool MergeReceived(const CQVLMemberInfo& received);
  // Refreshes the channel's own description; nothing happens once the channel stopped.
  void SelfUpdate(const SelfSource& source);

  // The display text "%lld@[%s(%s)]:%d" (session id, IPv4, IPv6, port), formed once.
  std::string ToString();

  MemberPeer peer;
  uint64_t attribute = 0;
  uint32_t version = 0;
  uint32_t bandwidth = 0;  // kbps
  uint32_t members = 0;
  uint32_t time_to_live = 0;
  uint64_t update_tick = 0;  // ms
  int64_t buffer_map_first = 0;
  int64_t buffer_map_last = 0;
  uint32_t depth = 0;
  uint32_t update_count = 0;
  uint32_t isp_index = 0;

 private:
  uint64_t Tick() const;

  wex::SteadyClock clock_;
  std::mutex text_lock_;
  std::string text_;
};

}  // namespace qvl
