// vesk::SegmentBuilders: the channel's builders by segment index, and the monitor thread
// that drops builders idle for longer than `builder_timeout`. Owned by the segment
// generator.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "segment/proven_peers.h"
#include "segment/segment_builder.h"
#include "segment/segment_settings.h"

namespace vesk {

class SegmentBuilders {
 public:
  SegmentBuilders(std::string channel_id, MemoryPool* pool, const SegmentGeneratorSettings* settings,
                  wex::SteadyClock clock);
  ~SegmentBuilders();
  SegmentBuilders(const SegmentBuilders&) = delete;
  SegmentBuilders& operator=(const SegmentBuilders&) = delete;

  // Starts the monitor thread (once); a failure is logged and the builders run without it.
  void Initialize();
  // Stops and joins the monitor.
  void Release();

  // The builder of `index`, made from `context` when there is none.
  std::shared_ptr<SegmentBuilder> Create(uint32_t index, std::shared_ptr<SegmentContext> context);
  bool Has(uint32_t index) const;
  // The builder of `index` or null (logged). With `allocate`, an Empty builder first gets
  // its buffer; null (logged) when the pool has none.
  std::shared_ptr<SegmentBuilder> Get(uint32_t index, bool allocate) const;

  // Every builder, for a pass over them without the map's lock.
  std::vector<std::shared_ptr<SegmentBuilder>> All() const;

  // One monitor pass: drops every builder idle for `builder_timeout` ms or longer. That
  // bounds how long peers' bytes wait for the host's location; the drop is logged.
  void SweepIdle();
  size_t size() const;
  // The peers proven to this channel, for whoever chooses whom to ask.
  std::shared_ptr<const ProvenPeers> proven() const { return proven_; }

 private:
  void MonitoringThread();
  void SweepIdleLocked();

  // Shared by every builder of the channel, and read by the scheduler; declared first, so
  // that it outlives the builders, which end their trials in it as they go.
  const std::shared_ptr<ProvenPeers> proven_ = std::make_shared<ProvenPeers>();
  std::map<uint32_t, std::shared_ptr<SegmentBuilder>> builders_;
  MemoryPool* const pool_;
  const SegmentGeneratorSettings* const settings_;
  std::thread monitor_;
  bool stop_ = false;
  mutable std::shared_mutex lock_;
  std::condition_variable_any wake_;
  const std::string channel_id_;
  const wex::SteadyClock clock_;
};

}  // namespace vesk
