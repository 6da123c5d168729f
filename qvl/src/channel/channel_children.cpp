// The channel's children: its peer listener hands every accepted connection to the
// children list, and the list's fan-out is the relay the gathering thread and the
// message handlers use.
#include <arpa/inet.h>

#include "channel/channel.h"
#include "channel/channel_messages.h"
#include "channel/listener.h"
#include "tree/child_admission.h"
#include "tree/peer_parents.h"
#include "tree/query_limits.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// The channel's own answers: the admission rules, and the queries capped per source.
class AdmissionAnswers : public ChildRequestAnswers {
 public:
  AdmissionAnswers(AdmissionChannel& channel, wex::SteadyClock clock) : channel_(channel), limits_(std::move(clock)) {}

  uint32_t AnswerQuery(const CQVLPeerChild& child, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                       std::vector<uint8_t>& answer) override {
    CQVLPeer requester(child);
    ChildAnswer reply = AnswerChildRequest(channel_, requester, child.IsAlreadyStopped(), header, body, &limits_);
    answer = std::move(reply.message);
    // A refused query is closed without an answer; the connection ends either way.
    return reply.result;
  }

  Admission Admit(const CQVLPeerChild& child, const SvcRequest& request) override {
    CQVLPeer requester(child);
    ChildAnswer reply;
    reply.request.code = request.extended ? QvlMsg::QVL_SVC_REQ_EX : QvlMsg::QVL_SVC_REQ;
    reply.request.param = request.param;
    reply.request.member_id = request.session_id;
    reply.request.stream_mask = request.stream_mask;
    reply.request.sequence = static_cast<int64_t>(request.start_sequence);
    reply.request.queue_seconds = request.queue_seconds;
    reply.request.key_frame = (request.param & kSvcParamKeyFrame) != 0;
    reply.request.audio_only = request.extended && (request.param & kSvcParamAudioOnly) != 0;
    reply.request.video_only = request.extended && (request.param & kSvcParamVideoOnly) != 0;
    AnswerServiceRequest(channel_, requester, child.IsAlreadyStopped(), reply);
    if (reply.decision.handler_result != kResultOk) return Admission{kSvcRefused, {}, reply.decision.handler_result};
    Admission admission{reply.decision.res_code, {}};
    // For a bandwidth refusal the answer is the redirection (or the plain result 4).
    if (admission.result == kSvcNoBandwidth) admission.redirect = std::move(reply.message);
    return admission;
  }

 private:
  AdmissionChannel& channel_;
  QueryLimits limits_;
};

}  // namespace

class CQVLChannel::ChildrenLink : public ListenerChannel, public ChildRelay, public RelayLinks {
 public:
  ChildrenLink(CQVLChannel& channel, CQVLPeerChilds& children) : channel_(channel), children_(children) {}

  uint16_t OwnListenPort() override { return channel_.ownPort_.load(); }
  void SetOwnListenPort(uint16_t port) override { channel_.ownPort_.store(port); }
  int64_t GetChID() override { return static_cast<int64_t>(channel_.GetChID()); }
  bool IsStopped() override { return channel_.stopped() || children_.IsAlreadyStopped(); }
  bool ProcessChild(AcceptedPeer& peer) override { return children_.ProcessChild(peer); }

  uint32_t BroadcastMsg(std::span<const uint8_t> message) override { return children_.BroadcastMsg(message); }
  uint32_t BroadcastData(const CQVLStreamData& unit) override { return children_.BroadcastData(&unit); }

  // The neighbours as the relay reports see them: these children and the channel's parents.
  int32_t ServingStreamCount() override { return children_.GetServingStreamCount(); }
  bool ChildStatusRows(std::vector<ChildStatusRow>& out) override {
    out.clear();
    return children_.StatusRows(out);
  }
  uint32_t SendToRandomChildren(std::span<const uint8_t> plain, std::span<const uint8_t> extended, int32_t count,
                                const std::vector<const CQVLPeer*>& excluded) override {
    if (count <= 0) return kResultOk;
    return children_.RandomBroadcastMsgEx(extended.empty() ? plain : extended, excluded, static_cast<size_t>(count),
                                          static_cast<uint32_t>(channel_.clock_()));
  }
  bool IsParent(const CQVLPeer& peer) override {
    CQVLPeerParents* parents = channel_.parents_.load();
    return parents != nullptr && parents->IsParent(peer);
  }
  uint32_t SendToRandomParents(std::span<const uint8_t> plain, std::span<const uint8_t> extended, int32_t count,
                               const std::vector<const CQVLPeer*>& excluded) override {
    CQVLPeerParents* parents = channel_.parents_.load();
    if (parents == nullptr || count <= 0) return kResultOk;
    return parents->RandomBroadcastMsgEx(extended.empty() ? plain : extended, &excluded, static_cast<size_t>(count));
  }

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
    ownAnswers_ = std::make_unique<AdmissionAnswers>(*this, clock_);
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

size_t CQVLChannel::ChildrenAt(const std::string& address) {
  CQVLPeerChilds* children = Children();
  return children == nullptr ? 0 : children->ChildrenAt(address);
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
