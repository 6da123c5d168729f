// The channel's children: its peer listener hands every accepted connection to the
// children list, and the list's fan-out is the relay the gathering thread and the
// message handlers use.
#include <arpa/inet.h>

#include "channel/channel.h"
#include "channel/channel_messages.h"
#include "channel/listener.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// Until the admission is joined in, nothing is served and no query is answered.
class RefuseAll : public ChildRequestAnswers {
 public:
  uint32_t AnswerQuery(const CQVLPeerChild&, const QVL_MSG_HEADER&, std::span<const uint8_t>,
                       std::vector<uint8_t>& answer) override {
    answer.clear();
    return kResultOk;
  }
  Admission Admit(const CQVLPeerChild&, const SvcRequest&) override { return Admission{kSvcRefused, {}}; }
};

}  // namespace

class CQVLChannel::ChildrenLink : public ListenerChannel, public ChildRelay {
 public:
  ChildrenLink(CQVLChannel& channel, CQVLPeerChilds& children) : channel_(channel), children_(children) {}

  uint16_t OwnListenPort() override { return channel_.ownPort_.load(); }
  void SetOwnListenPort(uint16_t port) override { channel_.ownPort_.store(port); }
  int64_t GetChID() override { return static_cast<int64_t>(channel_.GetChID()); }
  bool IsStopped() override { return channel_.stopped() || children_.IsAlreadyStopped(); }
  bool ProcessChild(AcceptedPeer& peer) override { return children_.ProcessChild(peer); }

  uint32_t BroadcastMsg(std::span<const uint8_t> message) override { return children_.BroadcastMsg(message); }
  uint32_t BroadcastData(const CQVLStreamData& unit) override { return children_.BroadcastData(&unit); }

 private:
  CQVLChannel& channel_;
  CQVLPeerChilds& children_;
};

void CQVLChannel::DeleteChildrenLink(ChildrenLink* link) { delete link; }

uint32_t CQVLChannel::StartChildren(bool relay) {
  std::lock_guard hold(childrenLock_);
  if (!full_ || stopped()) return kResultAlreadyStopped;
  if (!children_) {
    // Made before any child can ask for it, and never replaced.
    refuseAll_ = std::make_unique<RefuseAll>();
    children_ = std::make_unique<CQVLPeerChilds>(this);
    childrenLink_.reset(new ChildrenLink(*this, *children_));
    SetChildRelay(childrenLink_.get());
  }
  uint32_t result = kResultOk;
  if (!relay) {
    if (!listener_) {
      const bool dual = params_->Get(SysParam::QVL_SUPPORT_IPV6) != 0;
      listener_ = std::make_unique<CQVLListener>(childrenLink_.get(), dual, listenAddress_.load());
    }
    if (!listener_->running()) {
      result = params_->Get(SysParam::QVL_SUPPORT_IPV6) != 0 ? listener_->StartEx() : listener_->StartV4();
      if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:start listener", result);
    }
    children_->Start();
  }
  return result;
}

void CQVLChannel::StopChildren(uint32_t reason) {
  std::lock_guard hold(childrenLock_);
  if (listener_) listener_->Stop();
  if (!children_) return;
  children_->Stop(static_cast<int>(reason));
  children_->Join();
}

CQVLPeerChilds* CQVLChannel::Children() {
  std::lock_guard hold(childrenLock_);
  return children_.get();
}

bool CQVLChannel::IsChild(const CQVLPeer& peer) {
  CQVLPeerChilds* children = Children();
  return children != nullptr && children->FindChild(peer);
}

int32_t CQVLChannel::ChildrenServingStreamCount() {
  CQVLPeerChilds* children = Children();
  return children == nullptr ? 0 : children->GetServingStreamCount();
}

void CQVLChannel::SetChildAnswers(ChildRequestAnswers* answers) { childAnswers_.store(answers); }

ChildRequestAnswers& CQVLChannel::ChildAnswers() {
  if (ChildRequestAnswers* answers = childAnswers_.load()) return *answers;
  return *refuseAll_;
}

void CQVLChannel::ChargeServedStreams(int32_t streams) {
  // The upload estimate's correction joins here once the relay admission exists.
  WEX_LOG_INFO("served streams %+d", static_cast<int>(streams));
}

uint32_t CQVLChannel::ProcessChildMessage(CQVLPeerChild& child, const DecodedMessage& message) {
  if (IsMemberInfo(message.header.code)) {
    return ProcessChannelMessage(*this, message, {}, nullptr, RedirectStartUp(),
                                 SenderOfConnection(child, child.socket->m_socket));
  }
  WEX_LOG_INFO("ignored msg(0x%X) from %s", message.header.code, child.ToString().c_str());
  return kResultOk;
}

}  // namespace qvl
