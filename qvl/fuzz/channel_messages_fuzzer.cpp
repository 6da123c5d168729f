// What a channel does with a message from its server or a parent: the decoder, then the
// handler of the code (notices, description updates, redirections, alerts), the way the
// receive path calls them. The first byte picks the code, the second who sent it (the
// server, or a parent before or after the start-up). Candidates are refused by the relay
// operation mode and the channel knows no server, so nothing leaves the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/channel_messages.h"

namespace {

struct Relay : qvl::ChildRelay {
  uint32_t BroadcastMsg(std::span<const uint8_t> message) override { return message.empty() ? 1 : 0; }
  uint32_t BroadcastData(const qvl::CQVLStreamData&) override { return 0; }
};

struct Parent : qvl::ParentLink {
  bool IsAlreadyStopped() override { return false; }
  bool FindInStreamPeer(const qvl::CQVLPeer& peer) override { return peer.port % 2 == 0; }
  bool IsServerParent() override { return server = !server; }
  bool server = false;
};

struct World {
  World() : params(settings) { settings.SetOpMode(qvl::kOpModeRelay); }
  qvl::CQVLChannel& Channel() {
    if (!channel || channel->IsStopped()) {
      channel = std::make_unique<qvl::CQVLChannel>(true, qvl::CQVLChannel::Environment{&settings, &params});
      channel->SetChannelIds(77);
      channel->SetChildRelay(&relay);
      // The wait after admitting redirected candidates ends at once (the channel runs no
      // threads that the event would end).
      channel->StopEvent().Set();
    }
    return *channel;
  }
  qvl::CQVLSettings settings;
  qvl::CQVLSysParam params;
  Relay relay;
  Parent parent;
  std::unique_ptr<qvl::CQVLChannel> channel;
};

constexpr uint16_t kCodes[] = {qvl::QvlMsg::QVL_SYS_NOTIFY, qvl::QvlMsg::QVL_BROADCAST_INFO,
                               qvl::QvlMsg::QVL_REDIRECT_INFO, qvl::QvlMsg::QVL_REDIRECT_INFO_EX, qvl::QvlMsg::ALERT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size < 2) return 0;
  const uint16_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const int sender = data[1] % 3;  // 0 the server, 1 a parent during the start-up, 2 after it
  // The body in an allocation of exactly its size, so that any read past it is caught.
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
  for (size_t i = 0; i < length; ++i) body[i] = data[2 + i];
  qvl::QVL_MSG_HEADER header = qvl::MakeHeader(code, 77, static_cast<uint32_t>(length));
  if (qvl::CheckMsg(77, &header) != 0) return 0;

  qvl::CQVLChannel& channel = world->Channel();
  channel.SetStartTick(sender == 2 ? 1 : 0);
  qvl::RedirectStartUp refuse = [](qvl::CQVLChannel&, const qvl::RedirectTarget&) -> uint32_t {
    return qvl::kResultUnexpectedMessage;
  };
  qvl::ProcessChannelMessage(channel, header, std::span<const uint8_t>(body.get(), length),
                             sender == 0 ? nullptr : &world->parent, refuse);
  return 0;
}
