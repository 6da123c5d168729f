/*
 * Brings the engine's shared services up, passes host calls on to channels, and takes the services
 * down again. Initialize starts the configuration first because the other services receive
 * pointers into it, and it posts the system record last. Host calls hold the lock shared and check
 * the released flag before they touch a channel. Release sets that flag under the exclusive lock,
 * so it waits for calls in progress and no later call reaches a stopped service. A failed start
 * takes the same release path.
 */
#include "interface/vesk_lib_interface_impl.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "channel/channel_manager.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "interface/interface_records.h"
#include "interface/log_name.h"
#include "key_store/key_store.h"
#include "monitor/monitor_server.h"
#include "segment/segment_context.h"
#include "server/config_server.h"
#include "server/fennlive_server.h"
#include "server/log_server.h"
#include "server/tracker.h"
#include "wex/upnp_wrapper.h"

namespace vesk {

namespace {

constexpr const char* kUserSettingsFile = "user.json";

// Shortens an id for log lines. An id of fewer than four characters comes back whole, since substr
// clips the length.
std::string_view Short(std::string_view channel_id) { return channel_id.substr(0, 4); }

}  // namespace

VeskLibInterfaceImpl::VeskLibInterfaceImpl() = default;

VeskLibInterfaceImpl::~VeskLibInterfaceImpl() { Release(); }

void VeskLibInterfaceImpl::Initialize(unsigned log_location, unsigned log_level) {
  try {
    // Read before the logger starts, because the logger needs the name.
    const std::string log_name = ReadLogName(kUserSettingsFile);
    if (log_level != 0) Logger::GetInstance().Initialize(log_location, log_name);
    // The result is dropped. The call only makes sure the router is reached before the services
    // are initialised.
    MessageRouter::GetInstance();
    ConfigServer& config = ConfigServer::GetInstance();
    config.Initialize(DeployPhase::kProduction, "");
    // This service and those below keep to addresses inside the configuration object, so it must
    // be initialised before them and released after them.
    LogServer::GetInstance().Initialize(&config.log_server);
    FennLiveServer::GetInstance().Initialize(DeployPhase::kProduction, &config.fennlive);
    Tracker::GetInstance().Initialize(&config.tracker);
    ChannelManager::GetInstance().Initialize(&config.channel_manager);
    KeyStore::GetInstance().Initialize(&config.key_store);
    if (log_level != 0 && !monitor_) {
      monitor_ = std::make_unique<MonitorServer>(ChannelManager::GetInstance());
      const uint16_t port = ReadMonitoringPort(kUserSettingsFile);
      try {
        // A port that cannot be opened is only logged, and the engine runs on without a listening
        // monitor. A thread that cannot be started ends the whole start sequence instead.
        if (!monitor_->Start(port)) VLOG_ERROR << "[Initialize] Monitor server cannot listen on port " << port;
      } catch (const std::system_error&) {
        // Whatever code the original error carried, the host sees this one.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "monitor server thread");
      }
    }
    // Comes last because the record needs the configuration's clock and a log service that is
    // already initialised.
    MessageRouter::GetInstance()->Post(MakeSystemInfoRecord(SystemFacts::Current()));
  } catch (...) {
    // What was started goes again before the failure reaches the host.
    Release();
    // Release has set the released flag by now, so the destructor's own Release returns at once.
    throw;
  }
}

void VeskLibInterfaceImpl::Release() {
  {
    // Exclusive, so it waits until the host calls holding the shared lock have finished. The lock
    // is dropped before the slow stopping below, and calls arriving meanwhile see the flag and
    // return.
    std::unique_lock guard(lock_);
    if (released_) return;
    released_ = true;
  }
  // The monitor was built on a reference to the channel manager, so it must stop before
  // StopServices destroys that manager.
  if (monitor_) monitor_->Stop();
  StopServices();
}

void VeskLibInterfaceImpl::StopServices() {
  if (services_stopped_) return;
  services_stopped_ = true;
  // Channels go first because they use the services released below, such as the key store's keys.
  ChannelManager::Destroy();
  // The peer listeners are closed: the router's mappings for them go too, unless this
  // engine holds the machine's lowest group (that one is kept for the next start).
  if (CUPnPWrapper* upnp = CUPnPWrapper::ExistingInstance()) upnp->ReleaseAvailPortList(false);
  KeyStore::GetInstance().Release();
  Tracker::GetInstance().Release();
  FennLiveServer::GetInstance().Release();
  LogServer::GetInstance().Release();
  ConfigServer::GetInstance().Release();
  // The router and then the logger go last, so that the releases above can still log.
  MessageRouter::Release();
  Logger::Release();
}

std::unique_ptr<SubscriberInterface> VeskLibInterfaceImpl::Request(ServiceType type, ServiceID service,
                                                                   std::string_view channel_id,
                                                                   std::string_view location) {
  // Shared mode lets host calls run side by side while still holding off Release for the length of
  // the call.
  std::shared_lock guard(lock_);
  if (released_) return nullptr;
  return ChannelManager::GetInstance().CreateSubscriber(type, service, channel_id, location);
}

void VeskLibInterfaceImpl::AddMetadata(std::string_view channel_id, std::string_view metadata, bool forward) {
  std::shared_lock guard(lock_);
  if (released_) return;
  // An unknown channel id is ignored without an error.
  if (auto channel = ChannelManager::GetInstance().FindChannel(channel_id)) channel->AddMetadata(metadata, forward);
}

void VeskLibInterfaceImpl::AddContext(std::string_view channel_id, unsigned index, std::string_view name,
                                      std::string_view checksum, std::string_view origin, unsigned size,
                                      unsigned duration_us, bool server_download_only) {
  // Built before the lock is taken, which keeps the locked part short. If the engine is released
  // or the channel unknown, the context is simply dropped.
  auto context = std::make_shared<SegmentContext>(index, size, duration_us, server_download_only,
                                                  ConfigServer::GetInstance().Now(), SegmentSource::Local, 1,
                                                  std::string(name), std::string(checksum), std::string(origin));
  // Read once, so the log line and the record carry the same time even though the context is
  // shared with the channel afterwards.
  const int64_t created_time = context->created_time.load();
  std::shared_lock guard(lock_);
  if (released_) return;
  auto channel = ChannelManager::GetInstance().FindChannel(channel_id);
  if (!channel) return;
  VLOG_INFO << "[" << Short(channel_id) << "][" << index << "] AddContext by AGENT - " << created_time;
  // False changes only the log output. The record below is posted in both cases.
  if (!channel->AddContext(context, true))
    VLOG_INFO << "[" << Short(channel_id) << "][" << index << "]                     - Already added by peer.\t";
  MessageRouter::GetInstance()->Post(MakeAddContextRecord(channel_id, index, created_time));
}

void VeskLibInterfaceImpl::InitializeStartIndex(std::string_view channel_id, unsigned index) {
  std::shared_lock guard(lock_);
  if (released_) return;
  if (auto channel = ChannelManager::GetInstance().FindChannel(channel_id)) channel->InitializeStartIndex(index);
}

}  // namespace vesk
