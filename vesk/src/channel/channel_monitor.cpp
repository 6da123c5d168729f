/*
 * Collects what happens to a channel's segments and pieces, and turns it into JSON on request. The
 * Add notices take the lock exclusively, check enabled_, update the segment entries where needed
 * and append an event through TrimAndAppend. Event times come from a steady clock laid over one
 * wall-clock reading, which keeps the queue sorted, and both trimming and reading rely on that for
 * a binary search. The const readers share the lock and return copies.
 */
#include "channel/channel_monitor.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/message_router.h"
#include "server/log_server.h"

namespace vesk {

namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;
constexpr int64_t kNsPerUnit = 100;
constexpr int64_t kKeptWindow = 60 * kUnitsPerSecond;    // what the record list shows
// Twice the window, so old events leave in batches instead of a few at each append.
constexpr int64_t kTrimTrigger = 120 * kUnitsPerSecond;  // when the queue is trimmed

// The first event whose time is above `bound` (events are in time order).
template <typename Queue>
auto FirstAfter(Queue& events, int64_t bound) {
  // Needs a sorted queue. An event exactly at the bound counts as outside the window.
  return std::upper_bound(events.begin(), events.end(), bound,
                          [](int64_t value, const MonitoringEvent& event) { return value < event.time; });
}

}  // namespace

int64_t SystemTimeUnits() {
  using Units = std::chrono::duration<int64_t, std::ratio<1, kUnitsPerSecond>>;
  return std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::json RenderEvent(const MonitoringEvent& event) {
  // Whole division drops the fraction: 25,000,000 units become 2 seconds.
  const int64_t timestamp = event.time / kUnitsPerSecond;
  return std::visit(
      [timestamp](const auto& data) -> nlohmann::json {
        using T = std::decay_t<decltype(data)>;
        nlohmann::json out = nlohmann::json::object();
        if constexpr (std::is_same_v<T, MemoryEventData>) {
          out["index"] = data.index;
          out["size"] = data.size;
          out["loaded"] = data.loaded;
          out["type"] = "memory";
        } else if constexpr (std::is_same_v<T, PieceEventData>) {
          out["peer"] = data.peer;
          out["index"] = data.index;
          out["piece_index"] = data.piece_index;
          out["send"] = data.send;
          out["type"] = "piece";
        } else if constexpr (std::is_same_v<T, DownloadEventData>) {
          out["index"] = data.index;
          out["from_server"] = data.from_server;
          out["type"] = "download";
        } else {
          out["msg"] = data.msg;
          out["type"] = "warning";
        }
        out["timestamp"] = timestamp;
        return out;
      },
      event.data);
}

// clock_ is declared before steady_start_ and so is initialised first; swapping the two members
// would read a clock that does not exist yet.
ChannelMonitor::ChannelMonitor(wex::SteadyClock clock, int64_t wall_start)
    : clock_(std::move(clock)), steady_start_(clock_()), wall_start_(wall_start) {}

// Steady nanoseconds are turned into units before being added: 2,500 ns after the start gives
// wall_start_ + 25.
int64_t ChannelMonitor::Now() const { return wall_start_ + (clock_() - steady_start_) / kNsPerUnit; }

// The caller must hold lock_ exclusively. The time is read under that lock, so events are queued
// in the order of their times.
void ChannelMonitor::TrimAndAppend(decltype(MonitoringEvent::data) data) {
  const int64_t now = Now();
  if (!events_.empty() && events_.front().time < now - kTrimTrigger) {
    // Once the oldest event is more than 120 s old, all those at least 60 s old go. With an oldest
    // one of 100 s nothing is removed, so the queue can hold more than RecentEvents shows.
    events_.erase(events_.begin(), FirstAfter(events_, now - kKeptWindow));
  }
  events_.push_back(MonitoringEvent{now, std::move(data)});
}

void ChannelMonitor::SetPeerStatus(nlohmann::json status, nlohmann::json candidate, nlohmann::json unchoked) {
  std::unique_lock guard(lock_);
  peer_status_ = std::move(status);
  peer_candidate_ = std::move(candidate);
  peer_unchoked_ = std::move(unchoked);
}

void ChannelMonitor::AddMemoryEvent(uint32_t index, uint32_t size, bool loaded) {
  std::unique_lock guard(lock_);
  if (!enabled_) return;
  const std::string key = std::to_string(index);
  if (loaded) {
    // Makes the entry if there is none; in an existing one only the size changes and other members
    // such as "from_server" stay.
    segments_[key]["size"] = size;
  } else {
    segments_.erase(key);
  }
  TrimAndAppend(MemoryEventData{index, size, loaded});
}

void ChannelMonitor::AddDownloadEvent(uint32_t index, bool from_server) {
  std::unique_lock guard(lock_);
  if (!enabled_) return;
  if (from_server) {
    // Looked up with find because operator[] would add an entry for a segment that is not in
    // memory. The event is recorded either way.
    auto member = segments_.find(std::to_string(index));
    if (member != segments_.end()) (*member)["from_server"] = true;
  }
  TrimAndAppend(DownloadEventData{index, from_server});
}

void ChannelMonitor::AddPieceEvent(std::string_view peer, uint32_t index, uint32_t piece_index, bool send) {
  std::unique_lock guard(lock_);
  if (!enabled_) return;
  TrimAndAppend(PieceEventData{std::string(peer), index, piece_index, send});
}

void ChannelMonitor::AddNotFound(uint32_t index) {
  {
    std::unique_lock guard(lock_);
    if (!enabled_) return;
    // Here operator[] is wanted: the missing segment gets an entry of its own, with size 0 and the
    // timeout mark, until a memory event changes or removes it.
    nlohmann::json& member = segments_[std::to_string(index)];
    member["timeout"] = true;
    member["size"] = 0;
  }
  std::unique_lock guard(lock_);
  // Checked again because the lock was let go in between: if collection was switched off
  // meanwhile, the entry is already cleared and no event may follow.
  if (!enabled_) return;
  TrimAndAppend(WarningEventData{"Not Found : " + std::to_string(index)});
}

void ChannelMonitor::SetEnabled(bool on) {
  std::unique_lock guard(lock_);
  enabled_ = on;
  if (!on) {
    // Reset to empty objects and not to null, so that Status keeps its shape while collection is
    // off.
    segments_ = nlohmann::json::object();
    peer_status_ = nlohmann::json::object();
    peer_candidate_ = nlohmann::json::object();
    peer_unchoked_ = nlohmann::json::object();
  }
}

void ChannelMonitor::SetAllocatedSize(uint32_t size) {
  std::unique_lock guard(lock_);
  allocated_size_ = size;
}

nlohmann::json ChannelMonitor::Status() const {
  std::shared_lock guard(lock_);
  nlohmann::json status = nlohmann::json::object();
  status["memory"]["segments"] = segments_;
  status["memory"]["allocated_size"] = allocated_size_;
  status["peer"]["status"] = peer_status_;
  status["peer"]["candidate"] = peer_candidate_;
  status["peer"]["unchoked"] = peer_unchoked_;
  return status;
}

nlohmann::json ChannelMonitor::RecentEvents() const {
  std::shared_lock guard(lock_);
  nlohmann::json list = nlohmann::json::array();
  // The window is measured from the moment of reading, so events not yet trimmed, or left from
  // before collection was switched off, still drop out after 60 s.
  for (auto it = FirstAfter(events_, Now() - kKeptWindow); it != events_.end(); ++it) {
    list.push_back(RenderEvent(*it));
  }
  return list;
}

bool ChannelMonitor::enabled() const {
  std::shared_lock guard(lock_);
  return enabled_;
}

size_t ChannelMonitor::event_count() const {
  std::shared_lock guard(lock_);
  return events_.size();
}

Message MakeSeekRecord(std::string_view channel_id, uint32_t index) {
  Message message(LogServer::kDetail);
  message.to = "Log Server";
  // The id is copied into the record, which therefore does not depend on the caller's view. For
  // index 42 the description is "seek 42".
  nlohmann::json record = {{"channel", std::string(channel_id)}, {"desc", "seek " + std::to_string(index)}};
  message.Append<Bytes>(nlohmann::json::to_msgpack(record));
  return message;
}

void ReportSeek(std::string_view channel_id, uint32_t index) {
  MessageRouter::GetInstance()->Post(MakeSeekRecord(channel_id, index));
}

}  // namespace vesk
