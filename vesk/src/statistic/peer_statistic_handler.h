// vesk::PeerStatisticHandler: passes the peer manager's statistic documents on to
// "Tracker" every peer report_interval ticks: the latest one (report_flag bit 0x02
// clear) or all since the last send (bit set).
#pragma once

#include <mutex>

#include "statistic/statistic_handler.h"

namespace vesk {

class PeerStatisticHandler : public StatisticHandler {
 public:
  PeerStatisticHandler(StatisticAggregatorConfig::Peer* settings, ChannelConfig* channel, StatisticClock clock);

  void Update(const nlohmann::json& document);
  void Report() override;

 private:
  StatisticAggregatorConfig::Peer* const settings_;
  std::mutex lock_;
};

}  // namespace vesk
