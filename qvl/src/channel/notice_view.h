// The self notice's view of its channel: the figures the notification reports, the
// time-outs of its socket, when it gives up, and the public addresses the server
// answers. Owned by the channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/channel.h"
#include "channel/peer_notify.h"

namespace qvl {

class CQVLChannel::NoticeView final : public PeerNotifyChannel {
 public:
  explicit NoticeView(CQVLChannel& channel) : channel_(channel) {}

  bool IsStopped() override { return channel_.stopped(); }
  uint64_t GetChID() override { return channel_.GetChID(); }
  uint64_t SessionId() override { return channel_.SessionId(); }
  const CQVLSysParam& Params() override { return *channel_.params_; }
  const CQVLPeer& ServerRecord() override { return channel_.server_; }
  PeerNotifyFields NotifyFields() override;
  bool Ipv6Enabled() override;
  bool NoticeCancelled() override { return channel_.stopped() || channel_.gossipClosing_.load(); }
  void ApplyNoticeTimeouts(CWexSocket& socket, int mode) override { channel_.SetSocketTimeouts(socket, mode); }
  void SetPublicAddresses(const std::u16string& ipv4, const std::u16string& ipv6) override;

 private:
  CQVLChannel& channel_;
};

}  // namespace qvl
