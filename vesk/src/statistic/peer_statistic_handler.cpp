/*
 * Update stores or collects documents in the shared record under the lock, and Report, called once
 * per tick, sends and empties it when the interval is due.
 */
#include "statistic/peer_statistic_handler.h"

#include <utility>

namespace vesk {

namespace {
constexpr uint8_t kAccumulate = 0x02;
}

PeerStatisticHandler::PeerStatisticHandler(StatisticAggregatorConfig::Peer* settings, ChannelConfig* channel,
                                           StatisticClock clock)
    : StatisticHandler(kPeer, channel, std::move(clock), nlohmann::json::array()), settings_(settings) {}

void PeerStatisticHandler::Update(const nlohmann::json& document) {
  if (!settings_->aggregate_flag) return;
  std::lock_guard guard(lock_);
  if ((settings_->report_flag & kAccumulate) == 0) {
    record_ = document;
    return;
  }
  // A non-array left from replace mode is discarded, because push_back on a JSON object throws.
  if (!record_.is_array()) record_ = nlohmann::json::array();
  if (document.is_array()) {
    for (const auto& element : document) record_.push_back(element);
  } else {
    record_.push_back(document);
  }
}

void PeerStatisticHandler::Report() {
  if (!settings_->aggregate_flag) return;
  std::lock_guard guard(lock_);
  const uint32_t tick = ticks_++;
  const uint32_t interval = settings_->report_interval;
  // Ticks count from 0, so interval 3 sends on ticks 0, 3 and 6. Testing 0 first avoids a division
  // by zero and sends on every tick.
  if (interval == 0 || tick % interval == 0) Send();
}

}  // namespace vesk
