// vesk::ChannelManager: the process's owner of every channel. It makes a live or VOD
// channel the first time the host names a channel id, hands the same channel to later
// requests, lets the interface and the monitor server find channels by id, and removes
// a channel once nobody reads it: its monitoring thread drops every channel whose segment
// manager has no subscriber, once per monitoring_interval and at once when a channel's
// last subscriber went.
//
// Channels are held through shared pointers: one found by a caller stays alive until that
// caller lets go, even when a pass takes it out of the map meanwhile. Created by the
// engine's interface at start (GetInstance), destroyed by its release sequence (Destroy).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/channel_observer.h"
#include "monitor/monitor_source.h"
#include "server/config_records.h"
#include "vesk/service.h"
#include "vesk/subscriber_interface.h"

namespace vesk {

class ChannelManager : public ChannelObserver, public MonitorSource {
 public:
  // Makes the channel of a kind (null for a kind it does not know); the manager passes
  // itself as the observer.
  using Factory = std::function<std::shared_ptr<Channel>(ServiceType, ServiceID, std::string_view channel_id,
                                                         ChannelObserver* observer)>;
  // Live (1) and VOD (0) channels of the engine.
  static std::shared_ptr<Channel> MakeEngineChannel(ServiceType type, ServiceID service, std::string_view channel_id,
                                                    ChannelObserver* observer);

  // The process's manager, made on first use.
  static ChannelManager& GetInstance();
  // Takes the process's manager out of its slot and deletes it (a later GetInstance
  // makes a fresh one); harmless when there is none.
  static void Destroy();

  explicit ChannelManager(Factory factory = MakeEngineChannel);
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;
  // Release, then every channel still held goes.
  ~ChannelManager() override;

  // Keeps the settings and starts the monitoring thread; throws std::system_error
  // (resource unavailable) when the thread cannot start.
  void Initialize(const ChannelManagerConfig* settings);
  // The channel of `channel_id`, made and initialised with `location` when new; the
  // existing one whatever kind or location is asked. Null after Release and for a kind
  // other than 0 and 1 (nothing is then made).
  std::shared_ptr<Channel> Create(ServiceType type, ServiceID service, std::string_view channel_id,
                                  std::string_view location);
  // Create and the registration of a subscriber of the channel's own kind in one step,
  // so no pass can remove the channel in between. Null when Create gives nothing.
  std::unique_ptr<SubscriberInterface> CreateSubscriber(ServiceType type, ServiceID service,
                                                        std::string_view channel_id, std::string_view location);
  // The channel stored under exactly `channel_id`, or null.
  std::shared_ptr<Channel> FindChannel(std::string_view channel_id);
  // Stops the monitoring thread; Create answers null from now on.
  void Release();

  // MonitorSource.
  std::vector<std::string> GetChannelIds() override;
  std::shared_ptr<MonitoringInterface> Find(std::string_view channel_id) override;

  // ChannelObserver: wakes the monitoring thread for a pass at once.
  void OnSubscribersReleased() override;

  size_t channel_count();
  // Passes run so far (tests wait on it).
  uint64_t pass_count();

 private:
  std::shared_ptr<Channel> CreateLocked(ServiceType type, ServiceID service, std::string_view channel_id,
                                        std::string_view location);
  void MonitoringThread();
  // One walk over the channels; removes those without subscribers.
  void Pass();

  const Factory factory_;
  bool stop_ = false;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
  std::thread thread_;
  std::mutex map_lock_;
  std::mutex wait_lock_;
  std::condition_variable wake_up_;
  const ChannelManagerConfig* settings_ = nullptr;
  bool wake_ = false;
  uint64_t passes_ = 0;  // under map_lock_
};

}  // namespace vesk
