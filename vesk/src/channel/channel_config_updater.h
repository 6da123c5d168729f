// vesk::ChannelConfigUpdater: keeps a channel's settings record in step with the config
// service. It asks "Config Server" for the channel's document at start and again every
// base.config_update_interval ms, and handles each reply: merges the document, re-arms
// the refresh with the interval then in force, creates the memory pool the first time
// memory_pool.size is above 0, reports the size as the channel's allocated figure, and
// writes the printout. Owned by the channel, which hands it every message from
// "Config Server" and stops it before it leaves the router.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "channel/channel_config.h"
#include "channel/channel_config_reader.h"
#include "core/periodic_worker.h"
#include "msg/message.h"
#include "server/live_setting.h"

namespace vesk {

class MemoryPool;

class ChannelConfigUpdater {
 public:
  static constexpr uint16_t kGetChannelConfig = 4;

  // Called under nothing of ours with memory_pool.size at each reply while it is above 0;
  // the channel stores it as its monitoring figure under its monitoring lock.
  using AllocatedSizeSink = std::function<void(uint32_t)>;

  // Every pointer belongs to the channel and outlives the updater; `pool` and
  // `client_id_md5` may be null (no pool; an empty content key for key type 1).
  ChannelConfigUpdater(ChannelConfig* config, MemoryPool* pool, const LiveText* client_id_md5,
                       AllocatedSizeSink allocated_size);
  ~ChannelConfigUpdater();
  ChannelConfigUpdater(const ChannelConfigUpdater&) = delete;
  ChannelConfigUpdater& operator=(const ChannelConfigUpdater&) = delete;

  // Arms the refresh with base.config_update_interval, then sends the first request.
  void Start();
  // Stops the refresh (the channel calls it before it leaves the router).
  void Stop();

  // Posts id 4 to "Config Server" from the channel id with the service id as a u8.
  void RequestChannelConfig();
  // A message from "Config Server": id 4 is handled, any other id ignored (kIgnored).
  // Answers the merge result; kNoDocument for a reply without an argument.
  ChannelConfigMerge OnConfigServerMessage(Message message);

  // Whether the refresh worker is armed (for the channel's status and tests).
  bool refreshing() const { return worker_.IsRunning(); }

 private:
  ChannelConfig* config_;
  MemoryPool* pool_;
  const LiveText* client_id_md5_;
  AllocatedSizeSink allocated_size_;
  PeriodicWorker worker_;
};

}  // namespace vesk
