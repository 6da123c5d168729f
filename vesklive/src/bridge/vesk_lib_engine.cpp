// The bridge's engine: the exported interface of the shared engine library. This file
// alone sees vesk::VeskLibInterface, so the rest of the program keeps its own static
// runtime without ever touching the library's.
#include <utility>

#include "bridge/engine_api.h"
#include "vesk/vesk_lib_interface.h"

namespace vesk {
namespace {

class VeskLibEngine : public EngineApi, public std::enable_shared_from_this<VeskLibEngine> {
 public:
  VeskLibEngine(unsigned log_location, unsigned log_level) : library_(log_location, log_level) {}

  std::unique_ptr<EngineSubscription> Request(ServiceType type, ServiceID service, std::string_view channel,
                                              std::string_view location) override {
    std::unique_ptr<SubscriberInterface> subscriber = library_.Request(type, service, channel, location);
    if (!subscriber) return nullptr;
    return std::make_unique<Subscription>(shared_from_this(), std::move(subscriber));
  }
  void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                  std::string_view origin, uint32_t size, uint32_t duration_us, bool server_download_only) override {
    library_.AddContext(channel, index, name, checksum, origin, size, duration_us, server_download_only);
  }
  void InitializeStartIndex(std::string_view channel, uint32_t index) override {
    library_.InitializeStartIndex(channel, index);
  }

 private:
  // The engine's subscriber; it keeps the engine alive and goes before it.
  class Subscription : public EngineSubscription {
   public:
    Subscription(std::shared_ptr<VeskLibEngine> engine, std::unique_ptr<SubscriberInterface> subscriber)
        : engine_(std::move(engine)), subscriber_(std::move(subscriber)) {}
    ~Subscription() override { subscriber_.reset(); }
    std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) override {
      return subscriber_->GetSegment(index, timeout_ms);
    }

   private:
    std::shared_ptr<VeskLibEngine> engine_;
    std::unique_ptr<SubscriberInterface> subscriber_;
  };

  VeskLibInterface library_;
};

}  // namespace

std::shared_ptr<EngineApi> StartVeskLibEngine(unsigned log_location, unsigned log_level) {
  return std::make_shared<VeskLibEngine>(log_location, log_level);
}

}  // namespace vesk
