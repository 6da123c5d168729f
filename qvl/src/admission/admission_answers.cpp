/*
 * Connects the children list to the shared answering code. A query goes through AnswerChildRequest
 * with limits_, which persists between calls, while a service request that is already decoded is
 * packed into a ChildRequest and goes straight to AnswerServiceRequest. Both use a local CQVLPeer
 * made from the child, since answering a service request writes the peer id into it.
 */
#include "admission/admission_answers.h"

namespace qvl {

uint32_t AdmissionAnswers::AnswerQuery(const CQVLPeerChild& child, const QVL_MSG_HEADER& header,
                                       std::span<const uint8_t> body, std::vector<uint8_t>& answer) {
  CQVLPeer requester(child);
  ChildAnswer reply = AnswerChildRequest(channel_, requester, child.IsAlreadyStopped(), header, body, &limits_);
  answer = std::move(reply.message);
  // A refused query is closed without an answer; the connection ends either way.
  return reply.result;
}

Admission AdmissionAnswers::Admit(const CQVLPeerChild& child, const SvcRequest& request) {
  CQVLPeer requester(child);
  ChildAnswer reply;
  reply.request.code = request.extended ? QvlMsg::QVL_SVC_REQ_EX : QvlMsg::QVL_SVC_REQ;
  reply.request.param = request.param;
  reply.request.member_id = request.session_id;
  reply.request.stream_mask = request.stream_mask;
  reply.request.sequence = static_cast<int64_t>(request.start_sequence);
  reply.request.queue_seconds = request.queue_seconds;
  reply.request.key_frame = (request.param & kSvcParamKeyFrame) != 0;
  // These two bits count in the extended form alone, as in DecodeChildRequest.
  reply.request.audio_only = request.extended && (request.param & kSvcParamAudioOnly) != 0;
  reply.request.video_only = request.extended && (request.param & kSvcParamVideoOnly) != 0;
  AnswerServiceRequest(channel_, requester, child.IsAlreadyStopped(), reply);
  // A non-zero handler result means no reply was built; the failure travels in the refusal.
  if (reply.decision.handler_result != kResultOk) return Admission{kSvcRefused, {}, reply.decision.handler_result};
  Admission admission{reply.decision.res_code, {}};
  // For a bandwidth refusal the answer is the redirection (or the plain result 4).
  if (admission.result == kSvcNoBandwidth) admission.redirect = std::move(reply.message);
  return admission;
}

}  // namespace qvl
