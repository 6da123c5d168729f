/*
 * Runs the request and reply cycle for a channel's settings. Start arms a periodic worker and
 * posts the first request; later ones come from the worker. A reply is merged into the record,
 * then the worker is restarted so that a changed interval counts at once. Pool setup and the
 * printout come last and use the record as the merge left it.
 */
#include "channel/channel_config_updater.h"

#include <string>
#include <utility>
#include <variant>

#include "channel/channel_config_print.h"
#include "core/message_router.h"
#include "memory/memory_pool.h"

namespace vesk {
namespace {
constexpr const char* kConfigServerName = "Config Server";
}  // namespace

ChannelConfigUpdater::ChannelConfigUpdater(ChannelConfig* config, MemoryPool* pool, const LiveText* client_id_md5,
                                           AllocatedSizeSink allocated_size)
    : config_(config),
      pool_(pool),
      client_id_md5_(client_id_md5),
      allocated_size_(std::move(allocated_size)),
      worker_([this] { RequestChannelConfig(); }, /*skip_final_run=*/true) {}

ChannelConfigUpdater::~ChannelConfigUpdater() { Stop(); }

void ChannelConfigUpdater::Start() {
  // Armed before the request goes out, so that the stop and restart done for its reply cannot come
  // ahead of this first arming.
  worker_.Start(RawWord(config_->base.config_update_interval));
  RequestChannelConfig();
}

void ChannelConfigUpdater::Stop() { worker_.Stop(); }

void ChannelConfigUpdater::RequestChannelConfig() {
  Message message(kGetChannelConfig);
  message.from = config_->channel_id;
  message.to = kConfigServerName;
  message.Append<uint8_t>(config_->service_id);
  MessageRouter::GetInstance()->Post(std::move(message));
}

ChannelConfigMerge ChannelConfigUpdater::OnConfigServerMessage(Message message) {
  ChannelConfigMerge result;
  if (message.id != kGetChannelConfig) {
    result.outcome = ChannelConfigMerge::Outcome::kIgnored;
    return result;
  }
  result.outcome = ChannelConfigMerge::Outcome::kNoDocument;
  if (!message.args.empty()) {
    // Only a text carries a document; any other kind reads as no document.
    if (auto* text = std::get_if<std::string>(&message.args.back())) {
      const std::string document = std::move(*text);
      message.args.pop_back();
      // Held in a local because the merge takes only a view of it.
      const std::string digest = client_id_md5_ != nullptr ? client_id_md5_->Get() : std::string();
      result = ProcessChannelConfig(*config_, document, digest);
      // Done after a failed merge too; an interval of 0 leaves the refresh stopped.
      worker_.Stop();
      if (config_->base.config_update_interval.load() > 0) worker_.Start(RawWord(config_->base.config_update_interval));
    }
  }
  // Reached even for a reply without a document, so the VOD default of 5242880 is enough to
  // initialize the pool.
  const uint32_t size = config_->memory_pool.size.load();
  if (size > 0) {
    if (pool_ != nullptr) pool_->Initialize();
    if (allocated_size_) allocated_size_(size);
  }
  PrintChannelConfig(*config_);
  return result;
}

}  // namespace vesk
