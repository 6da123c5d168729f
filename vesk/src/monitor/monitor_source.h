// vesk::MonitorSource: where the monitor server finds the channels. The channel manager
// provides it; tests give a fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitoring_interface.h"

namespace vesk {

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Every channel id, in byte-wise ascending order.
  virtual std::vector<std::string> GetChannelIds() = 0;
  // The monitoring of the channel stored under exactly `channel_id`, kept alive while the
  // caller holds it; null when there is none.
  virtual std::shared_ptr<MonitoringInterface> Find(std::string_view channel_id) = 0;
};

}  // namespace vesk
