/*
 * Tracks what each peer announced and how many piece requests it can take, and picks the peer to
 * ask for a segment. A record starts in the pending map if the peer announces early, moves to the
 * active map on Activate, and dies on Remove. RecordRequest starts the time that CompleteRequest
 * later measures, and the result adjusts the capacity that ChoosePeer scores by. Add, Activate and
 * Remove lock the table exclusively because they insert or delete records; the other table calls
 * share it and lock one record at a time.
 */
#include "scheduler/peer_have_map.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "wex/steady_clock.h"

namespace vesk {

namespace {

// Free shares run from 0 to 100, so a score reaches 1000 only when this bonus was added, and one
// number carries both facts.
constexpr uint32_t kNextSegmentBonus = 1000;

// The best score offered: below kNextSegmentBonus (the peer lacks the next segment) wins
// over any above it.
class BestScore {
 public:
  void Offer(uint64_t score, const std::string& id) {
    if (score < kNextSegmentBonus) {
      // The comparison is strict, so on equal scores the peer offered first stays. Peers are
      // offered in id order, which makes the lowest id win.
      if (score > low_score_) low_score_ = score, low_ = id;
    } else if (score > high_score_) {
      high_score_ = score, high_ = id;
    }
  }
  const std::optional<std::string>& choice() const { return low_ ? low_ : high_; }

 private:
  std::optional<std::string> low_, high_;
  uint64_t low_score_ = 0, high_score_ = kNextSegmentBonus;
};

}  // namespace

// Reads the limits through the parameter because `config_` is declared after `capacity_` and is
// not yet set at that point. The request count starts equal to the capacity until SetRequestCount
// replaces it.
PeerHaveRecord::PeerHaveRecord(std::string id, const SchedulerConfig* config)
    : peer_id(std::move(id)),
      capacity_(config->request_capacity_base.load()),
      request_count_(capacity_),
      config_(config) {}

// Keeps the highest indexes, up to the threshold; 0 means no limit. With a threshold of 3 and {5,
// 6, 7} held, announcing 8 leaves {6, 7, 8}, while announcing 2 drops 2 itself again.
void PeerHaveRecord::Announce(uint32_t segment) {
  announced_.insert(segment);
  const uint32_t threshold = config_->have_count_threshold.load();
  while (threshold != 0 && announced_.size() > threshold) announced_.erase(announced_.begin());
}

void PeerHaveRecord::CompleteRequest(const JobKey& key, int64_t now_ns) {
  std::unique_lock guard(lock_);
  bool fast = false;
  auto it = in_flight_.find(key);
  if (it != in_flight_.end()) {
    const int64_t elapsed_ms = (now_ns - it->second) / wex::kNsPerMs;
    fast = elapsed_ms < int64_t{config_->piece_download_timeout.load()};
  }
  if (fast)
    ++fast_;
  else
    ++slow_;
  // For example, with an interval of 10 and a threshold of 5, six fast answers turn a capacity of
  // 8 into 16, four turn it into 4 and five leave it, always within the configured maximum and
  // minimum. Both counters then start again.
  if (fast_ + slow_ == config_->request_capacity_update_interval.load()) {
    const uint32_t threshold = config_->request_capacity_update_threshold.load();
    if (fast_ > threshold)
      capacity_ = std::min(capacity_ * 2, config_->request_capacity_max.load());
    else if (fast_ < threshold)
      capacity_ = std::max(capacity_ / 2, config_->request_capacity_min.load());
    fast_ = slow_ = 0;
  }
  if (it != in_flight_.end()) in_flight_.erase(it);
}

PeerHaveMap::PeerHaveMap(const SchedulerConfig* config, std::function<void()> on_new_holder)
    : config_(config), on_new_holder_(std::move(on_new_holder)) {}

// The pointer is good only while the caller holds the table lock, since Remove destroys the record
// under the exclusive one.
PeerHaveRecord* PeerHaveMap::ActiveRecord(const std::string& peer_id) const {
  auto it = active_.find(peer_id);
  return it == active_.end() ? nullptr : it->second.get();
}

void PeerHaveMap::Add(const std::string& peer_id, uint32_t segment) {
  {
    std::unique_lock guard(lock_);
    PeerHaveRecord* record = ActiveRecord(peer_id);
    if (!record) {
      auto& slot = pending_[peer_id];
      if (!slot) slot = std::make_unique<PeerHaveRecord>(peer_id, config_);
      record = slot.get();
    }
    std::unique_lock record_guard(record->lock_);
    record->Announce(segment);
  }
  if (on_new_holder_) on_new_holder_();
}

void PeerHaveMap::Activate(const std::string& peer_id) {
  {
    std::unique_lock guard(lock_);
    if (auto it = pending_.find(peer_id); it != pending_.end()) {
      // Moving the pointer keeps everything the peer announced before its handshake. The next
      // check gives a peer that announced nothing a fresh record, and a repeated activation leaves
      // the existing one untouched.
      if (!active_.count(peer_id)) active_.emplace(peer_id, std::move(it->second));
      pending_.erase(it);
    }
    if (!active_.count(peer_id)) active_.emplace(peer_id, std::make_unique<PeerHaveRecord>(peer_id, config_));
  }
  if (on_new_holder_) on_new_holder_();
}

void PeerHaveMap::Remove(const std::string& peer_id) {
  std::unique_lock guard(lock_);
  active_.erase(peer_id);
}

void PeerHaveMap::RemoveSegment(const std::string& peer_id, uint32_t segment) {
  std::shared_lock guard(lock_);
  if (PeerHaveRecord* record = ActiveRecord(peer_id)) {
    std::unique_lock record_guard(record->lock_);
    // ChoosePeer stops asking this peer for the segment until it announces it again.
    record->announced_.erase(segment);
  }
}

std::vector<std::string> PeerHaveMap::GetPeersWithout(uint32_t segment) const {
  // Equal counts keep insertion order, which is peer-id order.
  std::multimap<uint32_t, std::string, std::greater<>> ordered;
  std::shared_lock guard(lock_);
  for (const auto& [id, record] : active_) {
    std::shared_lock record_guard(record->lock_);
    if (!record->announced_.count(segment)) ordered.emplace(record->request_count_, id);
  }
  std::vector<std::string> peers;
  for (auto& [count, id] : ordered) peers.push_back(id);
  return peers;
}

void PeerHaveMap::SetRequestCount(const std::string& peer_id, uint32_t count) {
  std::shared_lock guard(lock_);
  PeerHaveRecord* record = ActiveRecord(peer_id);
  if (!record) {
    auto it = pending_.find(peer_id);
    if (it == pending_.end()) return;
    record = it->second.get();
  }
  std::unique_lock record_guard(record->lock_);
  record->request_count_ = count;
}

uint32_t PeerHaveMap::GetFreeCapacity(const std::string& peer_id) const {
  std::shared_lock guard(lock_);
  const PeerHaveRecord* record = ActiveRecord(peer_id);
  if (!record) return 0;
  std::shared_lock record_guard(record->lock_);
  const size_t in_flight = record->in_flight_.size();
  // Halving the capacity can leave more requests in flight than it allows, say 12 against 8. The
  // comparison comes first so that the unsigned subtraction cannot wrap.
  return in_flight >= record->capacity_ ? 0 : record->capacity_ - static_cast<uint32_t>(in_flight);
}

void PeerHaveMap::SkipOnce(const std::string& peer_id) {
  std::shared_lock guard(lock_);
  if (PeerHaveRecord* record = ActiveRecord(peer_id)) {
    std::unique_lock record_guard(record->lock_);
    record->consider_ = false;
  }
}

std::optional<std::string> PeerHaveMap::ChoosePeer(uint32_t segment,
                                                   const std::function<bool(const std::string&)>& proven,
                                                   std::optional<int64_t> now_ns, int64_t* wait_ends_ns) {
  BestScore any, among_proven;
  bool some_proven = false;  // an active peer that may yet announce the segment or have room
  {
    std::shared_lock guard(lock_);
    for (const auto& [id, record] : active_) {
      // Exclusive although this is a choice, because the pass below sets `consider_` back.
      std::unique_lock record_guard(record->lock_);
      // Called with the table and record locks held, so `proven` must not call back into this map.
      const bool is_proven = proven && proven(id);
      // Noted before the skip and capacity checks: a proven peer that is passed over or full still
      // makes the segment wait.
      some_proven = some_proven || is_proven;
      if (!record->consider_) {
        // The skip is used up by the next choice for any segment, even one this peer does not
        // hold.
        record->consider_ = true;
        continue;
      }
      const uint64_t in_flight = record->in_flight_.size();
      if (!record->announced_.count(segment) || record->capacity_ <= in_flight) continue;
      // With a capacity of 8 and 2 in flight the score is 75, or 1075 if the peer also holds the
      // next segment. The guard below keeps `segment + 1` from wrapping to 0.
      uint64_t score = (record->capacity_ - in_flight) * 100 / record->capacity_;
      if (segment != UINT32_MAX && record->announced_.count(segment + 1)) score += kNextSegmentBonus;
      any.Offer(score, id);
      if (is_proven) among_proven.Offer(score, id);
    }
  }
  // Answers at once when a proven peer was found, when nobody can serve the segment, when no
  // active peer is proven, or when the caller gave no time.
  if (among_proven.choice() || !any.choice() || !some_proven || !now_ns) {
    return among_proven.choice() ? among_proven.choice() : any.choice();
  }
  std::lock_guard hold(proven_waits_lock_);
  auto since = proven_waits_.find(segment);
  if (since == proven_waits_.end()) {
    // The oldest segment's wait goes first: segments move on.
    if (proven_waits_.size() >= kMaxProvenWaits) proven_waits_.erase(proven_waits_.begin());
    since = proven_waits_.emplace(segment, *now_ns).first;
  }
  // The start is kept across calls. If it was 1000 ms, a call at 1150 ms returns nothing and
  // reports 1200 ms, and calls from 1200 ms on get the unproven peer without a new wait.
  const int64_t wait_ends = since->second + kProvenPatienceMs * wex::kNsPerMs;
  if (*now_ns >= wait_ends) return any.choice();
  if (wait_ends_ns) *wait_ends_ns = wait_ends;
  return std::nullopt;
}

std::vector<JobKey> PeerHaveMap::InFlight(const std::string& peer_id) const {
  std::vector<JobKey> keys;
  std::shared_lock guard(lock_);
  if (const PeerHaveRecord* record = ActiveRecord(peer_id)) {
    std::shared_lock record_guard(record->lock_);
    for (const auto& [key, since] : record->in_flight_) keys.push_back(key);
  }
  return keys;
}

void PeerHaveMap::RecordRequest(const std::string& peer_id, const JobKey& key, int64_t now_ns) {
  std::shared_lock guard(lock_);
  if (PeerHaveRecord* record = ActiveRecord(peer_id)) {
    std::unique_lock record_guard(record->lock_);
    // Keeping the earlier time means the answer is measured from the first request.
    record->in_flight_.try_emplace(key, now_ns);
  }
}

void PeerHaveMap::CompleteRequest(const std::string& peer_id, const JobKey& key, int64_t now_ns) {
  std::shared_lock guard(lock_);
  // The record takes its own lock inside this call, so it must not be locked here.
  if (PeerHaveRecord* record = ActiveRecord(peer_id)) record->CompleteRequest(key, now_ns);
}

bool PeerHaveMap::IsRequested(const std::string& peer_id, const JobKey& key) const {
  std::shared_lock guard(lock_);
  const PeerHaveRecord* record = ActiveRecord(peer_id);
  if (!record) return false;
  std::shared_lock record_guard(record->lock_);
  return record->in_flight_.count(key) != 0;
}

bool PeerHaveMap::IsActive(const std::string& peer_id) const {
  std::shared_lock guard(lock_);
  return ActiveRecord(peer_id) != nullptr;
}

bool PeerHaveMap::HasAnnounced(const std::string& peer_id, uint32_t segment) const {
  std::shared_lock guard(lock_);
  const PeerHaveRecord* record = ActiveRecord(peer_id);
  if (!record) return false;
  std::shared_lock record_guard(record->lock_);
  return record->announced_.count(segment) != 0;
}

std::optional<PeerHaveView> PeerHaveMap::View(const std::string& peer_id) const {
  std::shared_lock guard(lock_);
  const PeerHaveRecord* record = ActiveRecord(peer_id);
  const bool active = record != nullptr;
  if (!record) {
    auto it = pending_.find(peer_id);
    if (it == pending_.end()) return std::nullopt;
    record = it->second.get();
  }
  std::shared_lock record_guard(record->lock_);
  return PeerHaveView{record->capacity_, static_cast<uint32_t>(record->in_flight_.size()), record->request_count_,
                      std::vector<uint32_t>(record->announced_.begin(), record->announced_.end()), active};
}

}  // namespace vesk
