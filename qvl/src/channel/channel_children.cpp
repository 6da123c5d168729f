// The channel's children: its peer listener hands every accepted connection to the
// children list, and the list's fan-out is the relay the gathering thread and the
// message handlers use.
#include <arpa/inet.h>

#include "admission/admission_answers.h"
#include "channel/channel.h"
#include "channel/channel_messages.h"
#include "channel/children_link.h"
#include "channel/listener.h"
#include "wex/file_log.h"

namespace qvl {

void CQVLChannel::DeleteChildrenLink(ChildrenLink* link) { delete link; }

uint32_t CQVLChannel::StartChildren(bool relay) {
  std::lock_guard hold(childrenLock_);
  if (!full_ || stopped()) return kResultAlreadyStopped;
  if (!children_) {
    // Made before any child can ask for it, and never replaced.
    ownAnswers_ = std::make_unique<AdmissionAnswers>(Relay(), clock_);
    children_ = std::make_unique<CQVLPeerChilds>(this);
    childrenLink_.reset(new ChildrenLink(*this, *children_));
    SetChildRelay(childrenLink_.get());
    SetRelayLinks(childrenLink_.get());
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

uint32_t CQVLChannel::RestartListener() {
  std::lock_guard hold(childrenLock_);
  if (!listener_ || stopped()) return kResultOk;
  listener_->Stop();  // the own port goes back to 0: the start searches afresh
  const uint32_t result = params_->Get(SysParam::QVL_SUPPORT_IPV6) != 0 ? listener_->StartEx() : listener_->StartV4();
  if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:restart listener", result);
  WEX_LOG_INFO("listening port=%d", ownPort_.load());
  return result;
}

void CQVLChannel::StopChildren(uint32_t reason) {
  CQVLPeerChilds* children = nullptr;
  {
    std::lock_guard hold(childrenLock_);
    if (listener_) listener_->Stop();
    if (!children_) return;
    children_->Stop(static_cast<int>(reason));
    children = children_.get();  // never replaced: it outlives the lock
  }
  // A child may take a while to end; admission and the list's readers go on meanwhile.
  children->Join();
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
  return *ownAnswers_;
}

void CQVLChannel::ChargeServedStreams(int32_t streams) { CorrectBandwidth(streams); }

uint32_t CQVLChannel::ProcessChildMessage(CQVLPeerChild& child, const DecodedMessage& message) {
  if (IsMemberInfo(message.header.code)) {
    return ProcessChannelMessage(*this, message, {}, nullptr, RedirectStartUp(),
                                 SenderOfConnection(child, child.socket->m_socket));
  }
  WEX_LOG_INFO("ignored msg(0x%X) from %s", message.header.code, child.ToString().c_str());
  return kResultOk;
}

}  // namespace qvl
