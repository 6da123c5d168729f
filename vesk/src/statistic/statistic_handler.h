// vesk::StatisticHandler: the base of the three statistic handlers of a channel. It
// holds the record being built and sends it: content and segment records to "Log
// Server", the peer statistic to "Tracker", each as the MessagePack of the record.
// Owned by vesk::StatisticAggregator, which calls Report on its thread.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "channel/channel_config.h"
#include "statistic/statistic_clock.h"

namespace vesk {

// Where AddDownloadSize bytes came from.
enum StatisticSource : uint32_t { kFromPeer = 0, kFromOrigin = 1, kFromCache = 2 };

class StatisticHandler {
 public:
  enum Kind : uint32_t { kContent = 0, kSegment = 2, kPeer = 3 };

  // One aggregator tick.
  virtual void Report() = 0;

 protected:
  StatisticHandler(Kind kind, ChannelConfig* channel, StatisticClock clock, nlohmann::json empty_record);
  ~StatisticHandler() = default;  // owned and destroyed as the concrete handler

  // Posts the record and empties it, keeping its kind (object or array). Segment
  // records holding "count" go out as the summary (4), others as segment records (3).
  void Send();

  nlohmann::json record_;
  ChannelConfig* const channel_;
  const StatisticClock clock_;
  uint32_t ticks_ = 0;
  const Kind kind_;
};

}  // namespace vesk
