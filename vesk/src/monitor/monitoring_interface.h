// vesk::MonitoringInterface: what a channel shows the monitor server: its status
// document, its recent events, and the switch of its collection. Every channel
// implements it over its ChannelMonitor.
#pragma once

#include <nlohmann/json.hpp>

namespace vesk {

class MonitoringInterface {
 public:
  virtual ~MonitoringInterface() = default;
  // A copy of the status document.
  virtual nlohmann::json GetStatus() = 0;
  // The events of the last minute as a JSON array.
  virtual nlohmann::json GetRecentEvents() = 0;
  virtual void SetMonitoring(bool on) = 0;
};

}  // namespace vesk
