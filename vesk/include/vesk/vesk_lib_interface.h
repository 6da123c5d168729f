// vesk::VeskLibInterface: the engine as its host sees it. One per process: construction
// starts the engine's services, destruction stops them. Everything else of the engine is
// hidden inside the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vesk/chunk.h"
#include "vesk/service.h"
#include "vesk/subscriber_interface.h"

#if defined(VESK_BUILDING_LIBRARY)
#define VESK_EXPORT __attribute__((visibility("default")))
#else
#define VESK_EXPORT
#endif

namespace vesk {

class VeskLibInterfaceImpl;

class VESK_EXPORT VeskLibInterface {
 public:
  // `log_location`: 0 the folder "log" under the current directory, 1 "vesk/log" under
  // the user's application-data folder. `log_level` other than 0 turns on the log file
  // and the monitor server.
  VeskLibInterface(unsigned log_location, unsigned log_level);
  VeskLibInterface(VeskLibInterface&& other) noexcept;
  VeskLibInterface& operator=(VeskLibInterface&& other) noexcept;
  VeskLibInterface(const VeskLibInterface&) = delete;
  VeskLibInterface& operator=(const VeskLibInterface&) = delete;
  ~VeskLibInterface();

  // A reader of the channel, creating the channel (given `location`) when it is new;
  // null when the engine is stopping or the type is unknown.
  std::unique_ptr<SubscriberInterface> Request(ServiceType type, ServiceID service, std::string_view channel_id,
                                               std::string_view location);
  void AddMetadata(std::string_view channel_id, std::string_view metadata, bool forward);
  // Announces one segment of a live channel.
  void AddContext(std::string_view channel_id, unsigned index, std::string_view name, std::string_view checksum,
                  std::string_view origin, unsigned size, unsigned duration_us, bool server_download_only);
  // Where playback of the channel starts; only the first call per channel counts.
  void InitializeStartIndex(std::string_view channel_id, unsigned index);

 private:
  VeskLibInterfaceImpl* impl_;
};

}  // namespace vesk
