// vesk::EngineApi: the calls the bridge makes of the engine library, and nothing more.
// The program's one implementation sits over the exported vesk::VeskLibInterface
// (vesk_lib_engine.cpp, linked against the shared library); bridge tests use a fake.
// The bridge and its directors share one; every subscription it hands out keeps a share
// too, so the engine is destroyed only after the last subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine_link.h"
#include "vesk/service.h"

namespace vesk {

class EngineApi {
 public:
  virtual ~EngineApi() = default;
  // A subscription of the channel (created given `location` when new); null when the
  // engine refused.
  virtual std::unique_ptr<EngineSubscription> Request(ServiceType type, ServiceID service, std::string_view channel,
                                                      std::string_view location) = 0;
  virtual void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                          std::string_view origin, uint32_t size, uint32_t duration_us,
                          bool server_download_only) = 0;
  virtual void InitializeStartIndex(std::string_view channel, uint32_t index) = 0;
};

// Starts an engine: (log location, log level), as the library's constructor takes them.
using EngineFactory = std::function<std::shared_ptr<EngineApi>(unsigned log_location, unsigned log_level)>;

// The engine library itself.
std::shared_ptr<EngineApi> StartVeskLibEngine(unsigned log_location, unsigned log_level);

}  // namespace vesk
