// vesk::ChannelMonitor: one channel's monitoring record, read by the monitor server: a
// status document (segments in memory, pool size, the peer manager's last documents)
// and the events of about the last minute. Collection of segment entries and events
// is switched on and off; the pool size and the peer documents are kept either way.
// One per channel, owned by the channel; every operation takes the record's own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "msg/message.h"
#include "wex/steady_clock.h"

namespace vesk {

// System-clock time in 100-nanosecond units since 1970-01-01 00:00:00 UTC.
int64_t SystemTimeUnits();

// What one event holds besides its time.
struct MemoryEventData {
  uint32_t index = 0;
  uint32_t size = 0;
  bool loaded = false;
};
struct PieceEventData {
  std::string peer;
  uint32_t index = 0;
  uint32_t piece_index = 0;
  bool send = false;  // true: served to the peer; false: received from it
};
struct DownloadEventData {
  uint32_t index = 0;
  bool from_server = false;
};
struct WarningEventData {
  std::string msg;
};

struct MonitoringEvent {
  int64_t time = 0;  // system-clock units when appended (ChannelMonitor's reading)
  std::variant<MemoryEventData, PieceEventData, DownloadEventData, WarningEventData> data;
};

// The JSON form of one event in the record list; "timestamp" is whole seconds.
nlohmann::json RenderEvent(const MonitoringEvent& event);

class ChannelMonitor {
 public:
  // Event times are system-clock units that move on with `clock` from `wall_start`, the
  // system time at construction, so that a system clock set back or forth later cannot
  // unsort the events nor move them out of the window.
  explicit ChannelMonitor(wex::SteadyClock clock = wex::SteadyNowNs, int64_t wall_start = SystemTimeUnits());
  ChannelMonitor(const ChannelMonitor&) = delete;
  ChannelMonitor& operator=(const ChannelMonitor&) = delete;

  // Replaces the three peer documents, whether or not collection is on.
  void SetPeerStatus(nlohmann::json status, nlohmann::json candidate, nlohmann::json unchoked);
  // The notices below record nothing while collection is off.
  void AddMemoryEvent(uint32_t index, uint32_t size, bool loaded);
  void AddDownloadEvent(uint32_t index, bool from_server);
  void AddPieceEvent(std::string_view peer, uint32_t index, uint32_t piece_index, bool send);
  // A reader waited in vain for `index`.
  void AddNotFound(uint32_t index);

  // Off empties the segment entries and the peer documents; the events stay.
  void SetEnabled(bool on);
  void SetAllocatedSize(uint32_t size);

  // {"memory": {"segments", "allocated_size"}, "peer": {"status", "candidate", "unchoked"}}.
  nlohmann::json Status() const;
  // The events of the last 60 s, oldest first.
  nlohmann::json RecentEvents() const;

  bool enabled() const;
  size_t event_count() const;  // held events, for inspection

 private:
  void TrimAndAppend(decltype(MonitoringEvent::data) data);
  int64_t Now() const;  // system-clock units

  const wex::SteadyClock clock_;
  const int64_t steady_start_;
  const int64_t wall_start_;
  nlohmann::json segments_ = nlohmann::json::object();
  uint32_t allocated_size_ = 0;
  nlohmann::json peer_status_ = nlohmann::json::object();
  nlohmann::json peer_candidate_ = nlohmann::json::object();
  nlohmann::json peer_unchoked_ = nlohmann::json::object();
  std::deque<MonitoringEvent> events_;
  bool enabled_ = false;
  mutable std::shared_mutex lock_;
};

// The seek record for the log service: from empty to "Log Server", id 10 (detail), one
// bytes argument, the MessagePack of {"channel": channel id, "desc": "seek <index>"}.
Message MakeSeekRecord(std::string_view channel_id, uint32_t index);
// Posts MakeSeekRecord through the router.
void ReportSeek(std::string_view channel_id, uint32_t index);

}  // namespace vesk
