// What a node answers on a connection another peer opened to it: the three queries that
// are answered and closed (probe, member list, monitor) and the service request, which
// makes the requester a child, refuses it with a result or redirects it to other peers.
// Pure of sockets and threads: the serving thread of the child link receives the header
// and body, calls AnswerChildRequest, sends what it answers, and for an admitted request
// reads the acknowledgement and hands it to TakeChildAck.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "channel/member_info.h"
#include "tree/peer.h"
#include "wire/info_messages.h"
#include "wire/message_framing.h"
#include "wire/monitor_messages.h"

namespace qvl {

class QueryLimits;

// Redirects offer at most this many alternatives.
inline constexpr int32_t kMaxRedirectPeers = 3;
inline constexpr int32_t kRedirectDepthLimitOfAlternatives = 128;
// Children one address may have at once: a few viewers behind one router, never one
// party holding every child place.
inline constexpr size_t kMaxChildrenPerAddress = 2;

// The channel as the admission rules and the answers read it.
class AdmissionChannel {
 public:
  virtual ~AdmissionChannel() = default;
  virtual bool IsAlreadyStopped() = 0;
  virtual uint64_t GetChID() = 0;
  virtual uint64_t SessionId() = 0;
  virtual uint8_t ProtocolVersion() = 0;

  // Service requests.
  virtual bool HasPeerContainers() = 0;  // both the parent set and the children list exist
  virtual bool IsParent(const CQVLPeer& peer) = 0;
  virtual bool IsChild(const CQVLPeer& peer) = 0;
  // Served children whose connection comes from `address` (ConnectionAddress).
  virtual size_t ChildrenAt(const std::string& /*address*/) { return 0; }
  virtual bool IsAudioOnly() = 0;
  virtual bool IsVideoOnly() = 0;
  virtual bool IsBWAvailable() = 0;
  virtual uint32_t QueueFirstSeq(int64_t* sequence) = 0;
  virtual uint32_t QueueFinalSeq(int64_t* sequence) = 0;
  virtual int32_t SequenceRate() = 0;
  virtual uint32_t P2PMode() = 0;
  // Peers to offer a child refused for bandwidth: none of them the requester, no channel
  // server, at most `max_count`.
  virtual std::vector<std::unique_ptr<CQVLPeer>> RedirectAlternatives(int64_t sequence, uint32_t queue_seconds,
                                                                      const CQVLPeer& requester, int32_t max_count) = 0;

  // Queries.
  virtual InfoState ProbeState() = 0;
  virtual int32_t ProbePayloadParam() = 0;  // QVL_INFO_PAYLOAD_LEN
  virtual std::vector<std::unique_ptr<CQVLMemberInfo>> MemberList() = 0;
  virtual std::string ServerEntryText() = 0;
  virtual std::vector<ParentStatusRow> ParentStatusRows() = 0;
  // False when the children list is missing or stopped.
  virtual bool ChildStatusRows(std::vector<ChildStatusRow>& out) = 0;
};

// One request as its header and body carry it.
struct ChildRequest {
  uint16_t code = 0;
  uint8_t param = 0;
  // Service requests (the plain form's fields zero-extended).
  uint64_t member_id = 0;
  uint32_t stream_mask = 0;
  int64_t sequence = 0;
  uint32_t queue_seconds = 0;
  bool key_frame = false;
  bool audio_only = false;  // the extended form only
  bool video_only = false;  // the extended form only
  // Probe.
  InfoReqBody probe;
  // Monitor.
  uint32_t monitor_option = 0;
};

// The codes answered: QVL_INFO_REQ, QVL_MONITOR_REQ, QVL_MEMBER_LIST_REQ(_EX),
// QVL_SVC_REQ(_EX). Another code gives kResultUnexpectedMessage, a body shorter than the
// request's layout kResultInvalidLength (bytes after it are not read).
uint32_t DecodeChildRequest(const QVL_MSG_HEADER& header, std::span<const uint8_t> body, ChildRequest& out);

struct AdmissionDecision {
  uint32_t handler_result = 0;  // not 0: the request is dropped without a reply
  uint32_t res_code = 0;        // kSvcServed, kSvcRefused, kSvcOutOfRange or kSvcNoBandwidth
  std::string reason;           // the deciding rule's log line
};

// The admission rules, first that applies decides: stopped (no reply); no peer
// containers, a parent, a child already, kMaxChildrenPerAddress children at the
// requester's address already, this node's own id, (_EX) an audio-only or
// video-only channel and a child that is not: 1; no relay bandwidth: 4; then the range
// test of the start sequence against the media queue: 0 or 2.
AdmissionDecision DecideAdmission(AdmissionChannel& channel, const CQVLPeer& requester, bool child_stopped,
                                  const ChildRequest& request);

// What the child record takes from an answer: on admission its requested sequence and
// stream mask (request.sequence, request.stream_mask) and the key-frame, audio-only and
// video-only flags; on a bandwidth refusal its refused sequence and queue seconds
// (request.sequence, request.queue_seconds).
struct ChildAnswer {
  // 0, the admission result of a refused service request, or the failure that ends the
  // connection.
  uint32_t result = 0;
  std::vector<uint8_t> message;  // header and body to send; empty: nothing is sent
  bool admitted = false;         // a service request granted: wait for QVL_SVC_ACK
  bool refused = false;          // a query over its cap: no answer, the result stays 0
  ChildRequest request;
  AdmissionDecision decision;
  uint32_t probe_length = 0;  // the probe block granted
};

// Answers one request. `requester` is the connecting peer (its address; the service
// request's member id is filled in as its peer id). `limits` (may be null) caps the
// queries per source address: a refused query gets no reply and `refused`.
ChildAnswer AnswerChildRequest(AdmissionChannel& channel, CQVLPeer& requester, bool child_stopped,
                               const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                               QueryLimits* limits = nullptr);

// The service request of `answer.request` (decoded already) answered into `answer`.
void AnswerServiceRequest(AdmissionChannel& channel, CQVLPeer& requester, bool child_stopped, ChildAnswer& answer);

// The acknowledgement that must follow an admission: its header checked against the
// channel id and version, code QVL_SVC_ACK, its code stored in `ack`. 0 when the
// requester takes the connection; its non-zero code otherwise.
uint32_t TakeChildAck(uint64_t chid, uint8_t version, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                      uint32_t& ack);

}  // namespace qvl
