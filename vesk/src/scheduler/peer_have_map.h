// vesk::PeerHaveMap: the scheduler's table of peers. Per peer: the segments it announced,
// how many piece requests it may have outstanding (its request capacity, which grows
// while it answers fast and shrinks while it answers slowly), the requests that are
// outstanding now, and its request count (the batch size its own piece requests show,
// which orders announcements: peers that fetch more are told first). Peers that announce
// before their handshake completes wait in a pending map; only active peers are chosen,
// told about segments and measured.
//
// Lock order: table, then one record. Times are monotonic nanoseconds passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/job_key.h"
#include "scheduler/scheduler_config.h"

namespace vesk {

class PeerHaveRecord {
 public:
  PeerHaveRecord(std::string peer_id, const SchedulerConfig* config);

  // Accounts for the response to a piece request: fast when it came within the piece
  // time-out, slow otherwise or when the request was not in flight. Every
  // `request_capacity_update_interval` responses the capacity doubles (more fast ones
  // than the threshold), halves (fewer) or stays.
  void CompleteRequest(const JobKey& key, int64_t now_ns);

  const std::string peer_id;

 private:
  friend class PeerHaveMap;
  void Announce(uint32_t segment);  // under the record's exclusive lock

  uint32_t capacity_;
  uint32_t request_count_;
  std::unordered_map<JobKey, int64_t, JobKeyHash> in_flight_;
  mutable std::shared_mutex lock_;
  std::set<uint32_t> announced_;
  const SchedulerConfig* config_;
  bool consider_ = true;
  uint32_t fast_ = 0;
  uint32_t slow_ = 0;
};

// A record's state as a test or a status line sees it.
struct PeerHaveView {
  uint32_t capacity = 0;
  uint32_t in_flight = 0;
  uint32_t request_count = 0;
  std::vector<uint32_t> announced;
  bool active = false;
};

class PeerHaveMap {
 public:
  // `on_new_holder` runs after an announcement or an activation, outside the table's lock:
  // either can give a waiting segment request the peer it lacked.
  explicit PeerHaveMap(const SchedulerConfig* config, std::function<void()> on_new_holder = {});

  // A HAVE from the peer, also before its handshake completed.
  void Add(const std::string& peer_id, uint32_t segment);
  // The handshake completed: the pending record (if any) becomes active.
  void Activate(const std::string& peer_id);
  // The peer left: its active record and its in-flight requests go.
  void Remove(const std::string& peer_id);
  // The peer failed to deliver a piece of that segment.
  void RemoveSegment(const std::string& peer_id, uint32_t segment);
  // Active peers that did not announce the segment, largest request count first, then
  // by peer id.
  std::vector<std::string> GetPeersWithout(uint32_t segment) const;
  // The batch size of a multi-piece request the peer sent (active, else pending record).
  void SetRequestCount(const std::string& peer_id, uint32_t count);
  // Capacity minus in flight; 0 when none is free or the peer is not active.
  uint32_t GetFreeCapacity(const std::string& peer_id) const;
  // The next choice passes the peer over once.
  void SkipOnce(const std::string& peer_id);
  // How long a segment that only unproven peers can serve waits for a proven peer to
  // announce it or to have room: about the time a segment takes to move one peer further.
  static constexpr int64_t kProvenPatienceMs = 200;
  // Segments whose wait for a proven peer is remembered.
  static constexpr size_t kMaxProvenWaits = 64;

  // The peer to ask for pieces of the segment: the best free share among peers that
  // hold the segment, those lacking the next segment first; among those `proven` says
  // yes to, when there is one with free capacity (an unproven sender's pieces cost a
  // whole comparison with the origin's copy). With `now_ns`, while some active peer is
  // proven, an unproven one is chosen only kProvenPatienceMs after the first choice of
  // the segment that found no proven peer to ask: nothing is chosen meanwhile, and
  // `wait_ends_ns` (when given) says when that wait ends.
  std::optional<std::string> ChoosePeer(uint32_t segment, const std::function<bool(const std::string&)>& proven = {},
                                        std::optional<int64_t> now_ns = std::nullopt, int64_t* wait_ends_ns = nullptr);
  // The in-flight keys of an active peer.
  std::vector<JobKey> InFlight(const std::string& peer_id) const;
  // Records a request as in flight since `now_ns` (an older record stays).
  void RecordRequest(const std::string& peer_id, const JobKey& key, int64_t now_ns);
  // Whether the piece request is in flight to that peer: a piece is taken only from the
  // peer it was asked of.
  bool IsRequested(const std::string& peer_id, const JobKey& key) const;
  // Response accounting for an active peer.
  void CompleteRequest(const std::string& peer_id, const JobKey& key, int64_t now_ns);

  bool IsActive(const std::string& peer_id) const;
  bool HasAnnounced(const std::string& peer_id, uint32_t segment) const;
  // Active, else pending, record of the peer.
  std::optional<PeerHaveView> View(const std::string& peer_id) const;

 private:
  PeerHaveRecord* ActiveRecord(const std::string& peer_id) const;  // under the table lock

  std::map<std::string, std::unique_ptr<PeerHaveRecord>> active_;
  mutable std::shared_mutex lock_;
  std::map<std::string, std::unique_ptr<PeerHaveRecord>> pending_;
  const SchedulerConfig* config_;
  const std::function<void()> on_new_holder_;
  // By segment: when a choice first found only unproven peers to ask. Its own lock, taken
  // after the table's is released.
  std::mutex proven_waits_lock_;
  std::map<uint32_t, int64_t> proven_waits_;
};

}  // namespace vesk
