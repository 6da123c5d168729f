// vesk::Channel: the hub of one stream (one channel id), the base of the live and VOD
// kinds. It owns the stream's parts (settings record, memory pool, segment generator,
// scheduler, statistics, key manager, segment contexts, and the segment manager,
// download controller and peer manager that the kind fills), is the stream's endpoint
// on the router under its channel id, and turns the parts' callbacks into calls on the
// other parts. Made, initialised, released and destroyed by the channel manager.
//
// Messages are dispatched by sender. Peers reach the channel only through the peer
// manager, which names a message after an established peer whose id can never equal an
// internal endpoint; the channel also checks that a peer sender is such a peer before
// any peer handler sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/channel_config.h"
#include "channel/channel_config_updater.h"
#include "channel/channel_monitor.h"
#include "channel/channel_observer.h"
#include "channel/session_opening.h"
#include "core/message_handler.h"
#include "download_controller/download_controller.h"
#include "download_controller/download_controller_observer.h"
#include "key_manager/key_manager.h"
#include "memory/memory_pool.h"
#include "monitor/monitoring_interface.h"
#include "msg/message.h"
#include "peer/peer_manager.h"
#include "peer/peer_manager_config.h"
#include "peer/peer_manager_observer.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_environment.h"
#include "segment/segment.h"
#include "segment/segment_context.h"
#include "segment/segment_contexts.h"
#include "segment/segment_generator.h"
#include "segment/segment_manager.h"
#include "statistic/statistic_aggregator.h"
#include "vesk/service.h"
#include "vesk/subscriber_interface.h"

namespace vesk {

class KeyStore;

// What a channel takes from the engine around it. FromEngine() reads the process's
// config service (client id, its digest, library version, server clock) and key store;
// tests hand in their own.
struct ChannelEnvironment {
  EngineIdentity identity;           // this engine towards its peers
  std::string client_id_md5;         // content key of encryption key type 1
  SchedulerEnvironment scheduler;    // clocks and identity of the scheduler's messages
  KeyStore* key_store = nullptr;     // null: KeyStore::GetInstance()
  const LiveText* library_version_text = nullptr;  // for the music-service downloader
  // Whether a segment location that a peer announced lies on the configured media
  // origin; a peer's announcement elsewhere is dropped. Unset: nothing is allowed.
  std::function<bool(std::string_view origin)> origin_allowed;

  static ChannelEnvironment FromEngine();
};

class Channel : public MessageHandler,
                public SegmentGeneratorObserver,
                public DownloadControllerObserver,
                public SegmentManagerObserver,
                public PeerManagerObserver,
                public MonitoringInterface {
 public:
  // Router names a channel hears from besides its peers.
  static constexpr std::string_view kTracker = "Tracker";
  static constexpr std::string_view kCacheManager = "Cache Manager";
  static constexpr std::string_view kFennLiveServer = "FennLive Server";
  static constexpr std::string_view kYarroServer = "Yarro Server";
  static constexpr std::string_view kScheduler = "Scheduler";
  static constexpr std::string_view kVasp = "Vasp";
  static constexpr std::string_view kConfigServer = "Config Server";

  // Ids of the origin replies.
  static constexpr uint16_t kWholeSegment = 1001;
  static constexpr uint16_t kPartialSegment = 1002;

  // Ids of the notices to "Cache Manager".
  enum CacheNotice : uint16_t {
    kCacheSegment = 0,
    kCacheMetadata = 1,
    kCacheSegmentStarted = 2,
    kCacheMetadataRequest = 3,
    kCacheContentCompleted = 4,
  };

  ~Channel() override;

  // MessageHandler: dispatch by sender (runs on the channel's lanes).
  void OnMessage(Message message) override;

  // Stores the location in the download controller, starts the statistics, registers
  // under the channel id, arms the configuration refresh, asks for the configuration
  // and starts the peer side. False when the channel id is already registered (nothing
  // else is then started).
  virtual bool Initialize(std::string_view location);
  // Posts id 4 with the service id to "Config Server".
  virtual void RequestChannelConfig();
  // Writes the kind's defaults into the settings record.
  virtual void SetDefaultConfig() = 0;
  // Stores the context and hands it to the download controller and (with `prepare`)
  // the segment generator; false when the store did not take it.
  virtual bool AddContext(std::shared_ptr<SegmentContext> context, bool prepare);
  // VOD only: the content's metadata document.
  virtual void AddMetadata(std::string_view metadata, bool forward) = 0;
  // A message from an established peer (the sender is its id); whether it was taken.
  virtual bool ProcessPeerMessage(Message& message) = 0;
  // Messages from "Cache Manager"; ignored unless the kind takes them.
  virtual void ProcessCacheMessage(Message& message);
  // Origin replies (1001 whole segment, 1002 partial segment).
  virtual void ProcessServerMessage(Message& message);
  // Messages from "Vasp"; ignored unless the kind takes them.
  virtual void ProcessStorageMessage(Message& message);

  // The host fixes the first segment to play: acts once per channel.
  void InitializeStartIndex(uint32_t index);
  // Unreachable by name, lanes stopped, parts destroyed (the memory pool stays). Each
  // kind's destructor calls it; a second call finds every part gone.
  void Release();

  // SegmentGeneratorObserver.
  void OnSegmentInitialized(uint32_t index, uint32_t piece_size) override;
  void OnSegmentReinitialized(uint32_t index, uint32_t piece_size) override;
  void OnSegmentCompleted(std::shared_ptr<Segment> segment) override;
  void OnSpotCheckNeeded(uint32_t index, const RangePairs& ranges) override;
  void OnSegmentCorrected(std::shared_ptr<Segment> segment) override;
  void OnOriginCopyNeeded(uint32_t index) override;
  void OnPeersLied(uint32_t index, const std::vector<std::string>& peers) override;
  // DownloadControllerObserver.
  void OnServerDownloadRequested(uint32_t index) override;
  RangePairs GetIncompleteRange(uint32_t index) override;
  // SegmentManagerObserver.
  void OnSegmentRemoved(uint32_t index, uint32_t size) override;
  void OnSegmentSeeked(uint32_t index) override;
  void OnSegmentNotFound(uint32_t index) override;
  void OnSubscribersReleased() override;
  // PeerManagerObserver.
  void OnPeerConnected(std::string_view peer_id, uint16_t listening_port) override;
  void OnPeerRemoved(std::string_view peer_id) override;
  void OnPeerStatusReport(nlohmann::json status, nlohmann::json candidates, nlohmann::json unchoked) override;
  // MonitoringInterface.
  nlohmann::json GetStatus() override;
  nlohmann::json GetRecentEvents() override;
  void SetMonitoring(bool on) override;

  // A subscriber of the segment manager (type 0 VOD, 1 live); null after Release or
  // for another type. The host destroys it before the channel goes.
  std::unique_ptr<SubscriberInterface> CreateSubscriber(uint32_t type);

  // The settings record, headed by the identity (service type, service id, channel id,
  // content bytes).
  ChannelConfig& config() { return config_; }
  const ChannelConfig& config() const { return config_; }
  const std::string& channel_id() const { return config_.channel_id; }
  ServiceType service_type() const { return config_.service_type; }
  ServiceID service_id() const { return static_cast<ServiceID>(config_.service_id); }
  bool started() const { return started_.load(); }
  bool released() const { return released_.load(); }
  int64_t created_at() const { return created_at_; }  // steady nanoseconds

  // The parts; null once released (or, for the kind's parts, when the kind has none).
  SegmentManager* segment_manager() const { return segment_manager_.get(); }
  Publisher* publisher() const { return segment_manager_.get(); }
  DownloadController* download_controller() const { return download_controller_.get(); }
  PeerManager* peer_manager() const { return peer_manager_.get(); }
  Scheduler* scheduler() const { return scheduler_.get(); }
  SegmentGenerator* segment_generator() const { return segment_generator_.get(); }
  StatisticAggregator* statistic_aggregator() const { return statistic_aggregator_.get(); }
  KeyManager* key_manager() const { return key_manager_.get(); }
  SegmentContexts* segment_contexts() const { return segment_contexts_.get(); }
  MemoryPool& memory_pool() { return *memory_pool_; }
  ChannelMonitor& monitor() { return monitor_; }
  const ChannelEnvironment& environment() const { return environment_; }

 protected:
  // Only the kinds construct a channel; they set service_type, apply their defaults
  // and fill the segment manager, download controller and peer manager.
  Channel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
          ChannelEnvironment environment = ChannelEnvironment::FromEngine());

  // What the scheduler addressed to a peer (target last): counted, then sent.
  void ProcessSchedulerMessage(Message& message);
  // Notice 0 to "Cache Manager" with a copy of the segment, when caching is on.
  void CacheSegment(const std::shared_ptr<Segment>& segment);
  // The seek record for the log service.
  void ReportSeek(uint32_t index);
  void AddContentBytes(uint64_t bytes) { config_.content_bytes.fetch_add(bytes); }
  // Posts a notice to "Cache Manager" when base.caching is set.
  void PostCacheNotice(uint16_t id, std::vector<MessageValue> args);
  // Whether a sender that names no internal endpoint may reach the peer handlers: a
  // peer the peer manager knows by that id, established for everything but the
  // handshake messages.
  virtual bool AcceptsPeerSender(std::string_view peer_id, uint16_t id) const;

 private:
  void OnConfigServerMessage(Message& message);

  const ChannelEnvironment environment_;
  ChannelMonitor monitor_;
  ChannelConfig config_;
  LiveText client_id_md5_;
  ChannelObserver* const observer_;
  const int64_t created_at_;
  std::atomic<bool> started_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> released_{false};

 protected:
  // The identity the peer manager reads (kept in step with the settings record).
  ChannelRecord record_;
  std::unique_ptr<MemoryPool> memory_pool_;
  // The parts the kinds fill.
  std::unique_ptr<DownloadController> download_controller_;
  std::unique_ptr<PeerManager> peer_manager_;
  std::unique_ptr<SegmentManager> segment_manager_;
  // Where the player started or last sought to; -1 before that. The context trim keeps
  // what the player still waits for from here on.
  std::atomic<int64_t> playback_from_{-1};

 private:
  std::unique_ptr<SegmentGenerator> segment_generator_;
  std::unique_ptr<Scheduler> scheduler_;
  // Outgoing peer messages: a session's opening kept in order (see SessionOpening).
  std::mutex session_opening_lock_;
  SessionOpening session_opening_;
  std::mutex removed_peers_lock_;
  std::vector<std::string> removed_peers_;  // gone since the last outgoing message
  std::unique_ptr<StatisticAggregator> statistic_aggregator_;
  std::unique_ptr<KeyManager> key_manager_;
  std::unique_ptr<SegmentContexts> segment_contexts_;
  // Posts the configuration request every base.config_update_interval ms.
  std::unique_ptr<ChannelConfigUpdater> config_updater_;
};

}  // namespace vesk
