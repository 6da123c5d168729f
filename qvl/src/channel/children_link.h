// The children list as the listener, the fan-out and the relay reports see it: the
// listener hands it accepted connections, the gathering thread and the message handlers
// relay through it, and the reports count these children and the channel's parents.
// Owned by the channel, made with its children list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "channel/channel.h"
#include "channel/listener.h"

namespace qvl {

class CQVLChannel::ChildrenLink final : public ListenerChannel, public ChildRelay, public RelayLinks {
 public:
  ChildrenLink(CQVLChannel& channel, CQVLPeerChilds& children) : channel_(channel), children_(children) {}

  uint16_t OwnListenPort() override { return channel_.ownPort_.load(); }
  void SetOwnListenPort(uint16_t port) override { channel_.ownPort_.store(port); }
  int64_t GetChID() override { return static_cast<int64_t>(channel_.GetChID()); }
  bool IsStopped() override { return channel_.stopped() || children_.IsAlreadyStopped(); }
  bool ProcessChild(AcceptedPeer& peer) override { return children_.ProcessChild(peer); }

  uint32_t BroadcastMsg(std::span<const uint8_t> message) override { return children_.BroadcastMsg(message); }
  uint32_t BroadcastData(const CQVLStreamData& unit) override { return children_.BroadcastData(&unit); }

  int32_t ServingStreamCount() override { return children_.GetServingStreamCount(); }
  bool ChildStatusRows(std::vector<ChildStatusRow>& out) override;
  uint32_t SendToRandomChildren(std::span<const uint8_t> plain, std::span<const uint8_t> extended, int32_t count,
                                const std::vector<const CQVLPeer*>& excluded) override;
  bool IsParent(const CQVLPeer& peer) override;
  uint32_t SendToRandomParents(std::span<const uint8_t> plain, std::span<const uint8_t> extended, int32_t count,
                               const std::vector<const CQVLPeer*>& excluded) override;

 private:
  CQVLChannel& channel_;
  CQVLPeerChilds& children_;
};

}  // namespace qvl
