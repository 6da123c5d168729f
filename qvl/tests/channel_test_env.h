// What the channel tests share: settings and parameters of their own (not the process's),
// a manual clock, a recording host callback and a recording child relay.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "wex/steady_clock.h"

namespace qvl::testing_channel {

struct ChannelEnv {
  explicit ChannelEnv(const std::string& parameters = "") : params(settings) {
    if (!parameters.empty()) params.Parse("<QVL_PARAM>" + parameters + "</QVL_PARAM>");
  }
  std::unique_ptr<CQVLChannel> Make(bool full = true) {
    return std::make_unique<CQVLChannel>(full, CQVLChannel::Environment{&settings, &params, clock.clock()});
  }
  CQVLSettings settings;
  CQVLSysParam params;
  wex::ManualSteadyClock clock;
};

// Every host event, with the channel the cell held and the data copied out.
struct HostEvents {
  struct Event {
    CQVLChannel* channel;
    uint16_t event;
    uint32_t word = 0;      // the reason or notice code
    bool has_text = false;  // a notice's text pointer was set
    std::string text;
  };
  static uint32_t Callback(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data) {
    auto* self = static_cast<HostEvents*>(context);
    Event e{static_cast<CQVLChannel*>(static_cast<QVL_CHANNEL_CELL*>(handle)->target), event, 0, false, {}};
    if (event == QVL_EVENT_STOPPED) e.word = *static_cast<uint32_t*>(data);
    if (event == QVL_EVENT_SYS_NOTICE) {
      auto* notice = static_cast<QVL_SYS_NOTICE_DATA*>(data);
      e.word = notice->code;
      e.has_text = notice->message != nullptr;
      if (notice->message) e.text = notice->message;
    }
    std::lock_guard<std::mutex> hold(self->lock);
    self->events.push_back(e);
    return 0;
  }
  void Attach(CQVLChannel& channel) { channel.SetHostCallback(&HostEvents::Callback, this); }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::move(events);
  }
  std::mutex lock;
  std::vector<Event> events;
};

struct RecordingRelay : ChildRelay {
  uint32_t BroadcastMsg(std::span<const uint8_t> message) override {
    messages.emplace_back(message.begin(), message.end());
    return 0;
  }
  uint32_t BroadcastData(const CQVLStreamData&) override { return 0; }
  std::vector<std::vector<uint8_t>> messages;
};

}  // namespace qvl::testing_channel
