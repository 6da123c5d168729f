/*
 * Turns one request from a connecting peer into a ChildAnswer. AnswerChildRequest decodes it
 * first; a service request then goes to AnswerServiceRequest, which applies DecideAdmission and
 * builds the result or a redirection, while a query passes the stop check and its source's cap
 * before its own answer function runs. The functions keep no state: they read the channel and
 * carry the outcome in the answer. When a step fails the message is left empty, so nothing half
 * built goes out. TakeChildAck finishes an admission once the requester has acknowledged.
 */
#include "admission/child_admission.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>

#include "admission/admission_line.h"
#include "settings/text_codec.h"
#include "tree/peer_candidates.h"
#include "tree/query_limits.h"
#include "wex/file_log.h"
#include "wire/member_list_messages.h"
#include "wire/message_dispatch.h"
#include "wire/redirection.h"
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

// For rules whose outcome is sent to the requester: handler_result 0 tells AnswerServiceRequest to
// build a reply from res_code.
AdmissionDecision Decided(uint32_t res_code, std::string reason) { return {kResultOk, res_code, std::move(reason)}; }

// A redirection's entries carry flags and attributes 0: at the receiver bit 0 of the flags
// (in a plain entry the attribute field) means "migrate".
QVL_PEER_ENTRY PlainEntry(const CQVLPeer& peer) {
  in_addr binary{};
  std::string narrow = WideToUTF8(peer.ipv4);
  uint32_t ipv4 = inet_pton(AF_INET, narrow.c_str(), &binary) == 1 ? ntohl(binary.s_addr) : 0xFFFFFFFFu;
  // The plain entry has room for just the low 32 bits of the peer id.
  return {ipv4, peer.port, 0, static_cast<uint32_t>(peer.peerId)};
}

QVL_PEER_ENTRY_EX ExEntry(const CQVLPeer& peer) {
  return {WideToUTF8(peer.ipv4), WideToUTF8(peer.ipv6), peer.port, 0, 0, peer.peerId};
}

// The last line takes whatever is left. That is right for both member list forms, because
// AnswerChildRequest handles service requests before it asks for a query kind.
QueryLimits::Query QueryOf(uint16_t code) {
  if (code == QvlMsg::QVL_INFO_REQ) return QueryLimits::Query::kProbe;
  if (code == QvlMsg::QVL_MONITOR_REQ) return QueryLimits::Query::kMonitor;
  return QueryLimits::Query::kMemberList;
}

// Channel id and version come from the channel, so the answers built here agree on both.
uint32_t Build(AdmissionChannel& channel, uint16_t code, const MessageBody& body, std::vector<uint8_t>& out) {
  return BuildMessage(code, channel.GetChID(), body, out, 0, channel.ProtocolVersion());
}

// For a body that was already encoded into a writer, as the monitor answer is.
uint32_t BuildRaw(AdmissionChannel& channel, uint16_t code, BodyWriter& writer, std::vector<uint8_t>& out) {
  return Build(channel, code, RawBody{writer.Take()}, out);
}

void AnswerProbe(AdmissionChannel& channel, ChildAnswer& answer) {
  answer.probe_length = ChooseProbeLength(answer.request.probe, channel.ProbePayloadParam());
  CQVLString text = MakeInfoStateText(channel.ProbeState());
  WEX_LOG_INFO("%s,payloadLen=%u", text.text().c_str(), answer.probe_length);
  InfoResBody body = MakeInfoRes(text.text(), answer.probe_length);
  // The answer records the length the built body really holds, which replaces the one chosen
  // above.
  answer.probe_length = body.probe_length;
  answer.result = Build(channel, QvlMsg::QVL_INFO_RES, body, answer.message);
}

// An option that is neither parents nor children still gets a reply, with the session id and an
// empty text. The same happens when the channel has no children list to report.
void AnswerMonitor(AdmissionChannel& channel, ChildAnswer& answer) {
  MonitorResBody body;
  body.session_id = channel.SessionId();
  if (answer.request.monitor_option == kMonitorParents) {
    body.text = MonitorParentsText(channel.ServerEntryText(), channel.ParentStatusRows());
  } else if (answer.request.monitor_option == kMonitorChildren) {
    std::vector<ChildStatusRow> children;
    if (channel.ChildStatusRows(children)) body.text = MonitorChildrenText(channel.GetChID(), children);
  }
  WEX_LOG_INFO("monitor=%s", body.text.c_str());
  BodyWriter writer;
  EncodeBody(body, writer);
  answer.result = BuildRaw(channel, QvlMsg::QVL_MONITOR_RES, writer, answer.message);
}

void AnswerMemberList(AdmissionChannel& channel, ChildAnswer& answer) {
  std::vector<std::unique_ptr<CQVLMemberInfo>> members = channel.MemberList();
  // The reply takes the form of the request; both are made from the same member list.
  if (answer.request.code == QvlMsg::QVL_MEMBER_LIST_REQ) {
    answer.result = Build(channel, QvlMsg::QVL_MEMBER_LIST_RES, MakeMemberListRes(members), answer.message);
  } else {
    answer.result = Build(channel, QvlMsg::QVL_MEMBER_LIST_RES_EX, MakeMemberListResEx(members), answer.message);
  }
}


}  // namespace

// Works on a local request and copies it to `out` at the end, so a failed decode leaves the
// caller's record as it was.
uint32_t DecodeChildRequest(const QVL_MSG_HEADER& header, std::span<const uint8_t> body, ChildRequest& out) {
  ChildRequest request;
  request.code = header.code;
  request.param = header.param;
  uint32_t result = kResultOk;
  switch (header.code) {
    case QvlMsg::QVL_INFO_REQ:
      result = ParseBody(body, request.probe);
      break;
    case QvlMsg::QVL_MONITOR_REQ: {
      MonitorReqBody monitor;
      result = ParseBody(body, monitor);
      request.monitor_option = monitor.option;
      break;
    }
    case QvlMsg::QVL_MEMBER_LIST_REQ: {
      MemberListReqBody list;
      result = ParseBody(body, list);
      request.member_id = list.session_id;
      break;
    }
    case QvlMsg::QVL_MEMBER_LIST_REQ_EX: {
      MemberListReqExBody list;
      result = ParseBody(body, list);
      request.member_id = list.session_id;
      break;
    }
    case QvlMsg::QVL_SVC_REQ: {
      SvcReqBody service;
      result = ParseBody(body, service);
      request.member_id = service.session_id;
      request.stream_mask = service.stream_mask;
      request.sequence = service.start_sequence;
      request.queue_seconds = service.queue_seconds;
      // The flags travel in the header's param, not in the body.
      request.key_frame = (header.param & kSvcParamKeyFrame) != 0;
      break;
    }
    case QvlMsg::QVL_SVC_REQ_EX: {
      SvcReqExBody service;
      result = ParseBody(body, service);
      request.member_id = service.session_id;
      request.stream_mask = service.stream_mask;
      request.sequence = static_cast<int64_t>(service.start_sequence);
      request.queue_seconds = service.queue_seconds;
      request.key_frame = (header.param & kSvcParamKeyFrame) != 0;
      // Set for this form alone. A plain request leaves both false, and DecideAdmission does not
      // test them for it.
      request.audio_only = (header.param & kSvcParamAudioOnly) != 0;
      request.video_only = (header.param & kSvcParamVideoOnly) != 0;
      break;
    }
    default:
      return kResultUnexpectedMessage;
  }
  if (result != kResultOk) return result;
  out = request;
  return kResultOk;
}

// The requester must already carry its member id as peer id, since it is compared with parents and
// children. Two outcomes are kept apart: a non-zero handler_result ends the request in silence,
// while Decided gives a code to send.
AdmissionDecision DecideAdmission(AdmissionChannel& channel, const CQVLPeer& requester, bool child_stopped,
                                  const ChildRequest& request) {
  const std::string& who = requester.ToString();
  if (channel.IsAlreadyStopped() || child_stopped) return {kResultAlreadyStopped, 0, "error:maybe already stopped"};
  if (!channel.HasPeerContainers()) return Decided(kSvcRefused, "error:maybe already stopped");
  if (channel.IsParent(requester)) return Decided(kSvcRefused, AdmissionLine("error:already parent(%s)", who.c_str()));
  if (channel.IsChild(requester)) return Decided(kSvcRefused, AdmissionLine("error:already child(%s)", who.c_str()));
  if (channel.ChildrenAt(ConnectionAddress(requester)) >= kMaxChildrenPerAddress) {
    return Decided(kSvcRefused, AdmissionLine("error:too many children at one address(%s)", who.c_str()));
  }
  // A request bearing this node's own session id would make the node its own child.
  if (request.member_id == channel.SessionId()) {
    return Decided(kSvcRefused, AdmissionLine("error:illegal request(%s->%" PRId64 ")", who.c_str(),
                                     static_cast<int64_t>(request.member_id)));
  }
  if (request.code == QvlMsg::QVL_SVC_REQ_EX) {
    if (channel.IsAudioOnly() && !request.audio_only) {
      return Decided(kSvcRefused,
                     AdmissionLine("error:can't support because parent is audio only but child is not(%s)", who.c_str()));
    }
    if (channel.IsVideoOnly() && !request.video_only) {
      return Decided(kSvcRefused,
                     AdmissionLine("error:can't support because parent is video only but child is not(%s)", who.c_str()));
    }
  }
  // Asked after the refusals above, so a requester they turn away is not offered other peers, as
  // code 4 would do.
  if (!channel.IsBWAvailable()) return Decided(kSvcNoBandwidth, "error:bandwidth shortage");
  int64_t first = 0;
  int64_t last = 0;
  uint32_t failure = channel.QueueFirstSeq(&first);
  if (failure == kResultOk) failure = channel.QueueFinalSeq(&last);
  // The failure goes into handler_result, so AnswerServiceRequest returns before it builds
  // anything and the refusal code beside it is not sent.
  if (failure != kResultOk) return {failure, kSvcRefused, AdmissionLine("error[0x%08X]:media queue", failure)};
  // The requested start is judged against the queue's first and last sequence. The rate is passed
  // too because the request gives its queue length in seconds while the queue counts sequences.
  uint32_t result = SvcRangeResult(first, last, request.sequence, channel.SequenceRate(), request.queue_seconds,
                                   (channel.P2PMode() & kP2PModeRefuseBelowFirst) != 0);
  return Decided(result, AdmissionLine("[%" PRId64 ",%" PRId64 "]:%" PRId64 ",resCode=0x%08X", first, last, request.sequence,
                              result));
}

void AnswerServiceRequest(AdmissionChannel& channel, CQVLPeer& requester, bool child_stopped, ChildAnswer& answer) {
  const ChildRequest& request = answer.request;
  // Must come before the decision and the redirection: both compare peers with the requester, and
  // the connection itself does not supply this id.
  requester.peerId = request.member_id;
  answer.decision = DecideAdmission(channel, requester, child_stopped, request);
  const AdmissionDecision& decision = answer.decision;
  if (!decision.reason.empty()) WEX_LOG_INFO("%s", decision.reason.c_str());
  if (decision.handler_result != kResultOk) {
    answer.result = decision.handler_result;
    return;
  }
  bool extended = request.code == QvlMsg::QVL_SVC_REQ_EX;
  uint32_t built = kResultOk;
  if (decision.res_code == kSvcNoBandwidth) {
    std::vector<std::unique_ptr<CQVLPeer>> peers =
        channel.RedirectAlternatives(request.sequence, request.queue_seconds, requester, kMaxRedirectPeers);
    // Null entries must go because the loops below dereference each peer. The requester is removed
    // by id and by IsEqual, so that it is not sent back to itself.
    std::erase_if(peers, [&](const auto& peer) {
      return peer == nullptr || peer->peerId == requester.peerId || peer->IsEqual(requester);
    });
    // Caps the list again whatever the channel returned: five peers left after filtering become
    // the first three.
    if (peers.size() > static_cast<size_t>(kMaxRedirectPeers)) peers.resize(kMaxRedirectPeers);
    if (!peers.empty()) {
      WEX_LOG_INFO("now redirecting(%d)...", static_cast<int>(peers.size()));
      // The redirection follows the form of the request. Extended entries carry both addresses as
      // text and the peer id uncut; plain ones carry a 32-bit IPv4 address.
      if (extended) {
        RedirectInfoExBody body;
        for (const auto& peer : peers) body.entries.push_back(ExEntry(*peer));
        built = Build(channel, QvlMsg::QVL_REDIRECT_INFO_EX, body, answer.message);
      } else {
        RedirectInfoBody body;
        for (const auto& peer : peers) body.entries.push_back(PlainEntry(*peer));
        built = Build(channel, QvlMsg::QVL_REDIRECT_INFO, body, answer.message);
      }
    }
  }
  // Reached with an empty message when the request is served, refused or out of range, and also
  // for a bandwidth shortage with no alternatives, which then sends the plain code 4. A
  // redirection that failed to build skips this and is reported below.
  if (answer.message.empty() && built == kResultOk) {
    built = Build(channel, QvlMsg::QVL_SVC_RES, SvcResBody{decision.res_code}, answer.message);
  }
  WEX_LOG_INFO("retCode=0x%08X", decision.res_code);
  // A reply that can't be built also cancels a granted admission: `admitted` stays false, so the
  // caller does not wait for an acknowledgement.
  if (built != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:creating answer", built);
    answer.message.clear();
    answer.result = built;
    return;
  }
  answer.result = decision.res_code;
  answer.admitted = decision.res_code == kSvcServed;
}

// Service requests leave before the query caps; their limit is the number of children per address
// in DecideAdmission.
ChildAnswer AnswerChildRequest(AdmissionChannel& channel, CQVLPeer& requester, bool child_stopped,
                               const QVL_MSG_HEADER& header, std::span<const uint8_t> body, QueryLimits* limits) {
  ChildAnswer answer;
  answer.result = DecodeChildRequest(header, body, answer.request);
  if (answer.result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:processing msg(0x%X)", answer.result, header.code);
    return answer;
  }
  uint16_t code = answer.request.code;
  if (code == QvlMsg::QVL_SVC_REQ || code == QvlMsg::QVL_SVC_REQ_EX) {
    AnswerServiceRequest(channel, requester, child_stopped, answer);
    return answer;
  }
  // The service path makes this check inside DecideAdmission, so it is needed here for the queries
  // alone.
  if (channel.IsAlreadyStopped() || child_stopped) {
    answer.result = kResultAlreadyStopped;
    return answer;
  }
  if (limits != nullptr) {
    // The same choice that AnswerProbe makes later, done early so that the cap can count the bytes
    // before a reply is built. Other queries count as 0 bytes.
    uint32_t probe_bytes = code == QvlMsg::QVL_INFO_REQ
                               ? ChooseProbeLength(answer.request.probe, channel.ProbePayloadParam())
                               : 0;
    if (!limits->Admit(ConnectionAddress(requester), QueryOf(code), probe_bytes)) {
      WEX_LOG_WARN("error:too many queries(0x%X,%s)", code, requester.ToString().c_str());
      answer.refused = true;
      return answer;
    }
  }
  if (code == QvlMsg::QVL_INFO_REQ) {
    AnswerProbe(channel, answer);
  } else if (code == QvlMsg::QVL_MONITOR_REQ) {
    AnswerMonitor(channel, answer);
  } else {
    WEX_LOG_INFO("sid=%" PRId64, static_cast<int64_t>(answer.request.member_id));
    AnswerMemberList(channel, answer);
  }
  if (answer.result != kResultOk) answer.message.clear();
  return answer;
}

// Checks run from header to code to body, and `ack` is written once they have all passed. A
// non-zero return is therefore either a local failure, with `ack` untouched, or the requester's
// own code, with `ack` equal to it.
uint32_t TakeChildAck(uint64_t chid, uint8_t version, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                      uint32_t& ack) {
  uint32_t result = CheckMsgEx(chid, &header, version);
  if (result != kResultOk) return result;
  if (header.code != QvlMsg::QVL_SVC_ACK) return kResultUnexpectedMessage;
  SvcAckBody body_record;
  result = ParseBody(body, body_record);
  if (result != kResultOk) return result;
  ack = body_record.ack_code;
  WEX_LOG_INFO("ackCode=0x%08X", ack);
  return ack;
}

}  // namespace qvl
