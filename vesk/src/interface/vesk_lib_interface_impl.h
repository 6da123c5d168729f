// vesk::VeskLibInterfaceImpl: what stands behind the exported interface. It starts the
// engine's process-wide services in a fixed order, routes the host's per-channel calls
// to the channel manager, runs the monitor server when logging is on, sends its own two
// records to the log service, and stops everything in a fixed order. Owned by one
// vesk::VeskLibInterface.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "vesk/service.h"
#include "vesk/subscriber_interface.h"

namespace vesk {

class MonitorServer;

class VeskLibInterfaceImpl {
 public:
  VeskLibInterfaceImpl();
  VeskLibInterfaceImpl(const VeskLibInterfaceImpl&) = delete;
  VeskLibInterfaceImpl& operator=(const VeskLibInterfaceImpl&) = delete;
  ~VeskLibInterfaceImpl();

  // The start sequence. Throws std::system_error (resource unavailable) when a thread
  // cannot be started, after stopping what it had started.
  void Initialize(unsigned log_location, unsigned log_level);
  // The release sequence: turns every later call away, stops the monitor server, then
  // the services in order. A second call does nothing.
  void Release();

  std::unique_ptr<SubscriberInterface> Request(ServiceType type, ServiceID service, std::string_view channel_id,
                                               std::string_view location);
  void AddMetadata(std::string_view channel_id, std::string_view metadata, bool forward);
  void AddContext(std::string_view channel_id, unsigned index, std::string_view name, std::string_view checksum,
                  std::string_view origin, unsigned size, unsigned duration_us, bool server_download_only);
  void InitializeStartIndex(std::string_view channel_id, unsigned index);

 private:
  void StopServices();

  std::unique_ptr<MonitorServer> monitor_;
  bool released_ = false;
  bool services_stopped_ = false;
  std::shared_mutex lock_;
};

}  // namespace vesk
