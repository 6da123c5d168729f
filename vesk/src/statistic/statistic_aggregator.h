// vesk::StatisticAggregator: a channel's statistics. It owns the content, segment and
// peer handlers, takes the byte counts of the segment pipeline, and on a thread of its
// own ticks every statistic_aggregator.monitoring_interval ms (read at each wait),
// letting each handler report. Destroying it stops the thread and runs the final passes
// (segment records, and a live channel's content record). Owned by the channel; the
// settings and the channel's record must outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "channel/channel_config.h"
#include "statistic/content_statistic_handler.h"
#include "statistic/peer_statistic_handler.h"
#include "statistic/segment_statistic_handler.h"
#include "statistic/statistic_clock.h"

namespace vesk {

class StatisticAggregator {
 public:
  StatisticAggregator(StatisticAggregatorConfig* settings, ChannelConfig* channel,
                      StatisticClock clock = StatisticClock::System());
  StatisticAggregator(const StatisticAggregator&) = delete;
  StatisticAggregator& operator=(const StatisticAggregator&) = delete;
  ~StatisticAggregator();

  // Sets the content's start time and starts the thread (once).
  void Initialize(int64_t created_at_ns);
  // Stops and joins the thread; harmless when it never ran.
  void Release();

  // `source`: StatisticSource (0 peer, 1 origin, 2 cache).
  void AddDownloadSize(uint32_t index, uint32_t source, uint32_t bytes);

  // One tick as the thread runs it: content, segment, then peer report.
  void Tick();

  ContentStatisticHandler& content() { return content_; }
  SegmentStatisticHandler& segment() { return segment_; }
  PeerStatisticHandler& peer() { return peer_; }

 private:
  void MonitoringThread();

  StatisticAggregatorConfig* const settings_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool started_ = false;
  ContentStatisticHandler content_;
  SegmentStatisticHandler segment_;
  PeerStatisticHandler peer_;
  std::thread thread_;
};

}  // namespace vesk
