// CQVLPeerParent: this viewer's link to one parent (a peer, a relay server or the channel
// server) that feeds one or more of the channel's sub-streams. It asks to be served, then
// runs a receive thread that checks every media record and hands it to the in-stream of
// its sub-stream, and a monitor thread that tells the in-streams fed by a server to move
// to a peer after a cooling time. A parent that sends a malformed record is dropped: the
// link ends dead, its in-streams are told to restore elsewhere and the channel is told.
// The parent set owns the links; the channel and the in-streams outlive them.
//
// What the link sends once served goes through its outbound queue: any thread queues a
// whole message and never waits on the network; one writer thread sends them in order,
// each with the time-out it was queued with. A send that fails, or a queue past its
// bound, ends the link as a dead parent. At a stop the writer sends what was queued,
// then ends; the receive thread then sends QVL_VIEWER_STOP_EX last.
//
// Lock order: the parent set's list lock, then updateLock_ (the request sequence and the
// queuing of an update in one step), then subStreamLock or the channel's candidate list,
// then the in-streams' own locks. sendLock_ (the queue) is taken last and alone. No lock is held across a send, a
// receive or a connect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/in_stream.h"
#include "settings/socket_timeouts.h"
#include "settings/system_parameters.h"
#include "tree/parent_bandwidth.h"
#include "tree/peer.h"
#include "wex/locks.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {

class CQVLPeerParent;

// What a parent link needs of its channel. The channel implements it; tests give the
// figures they need.
class ParentLinkChannel {
 public:
  virtual ~ParentLinkChannel() = default;
  virtual int32_t SubStreamCount() = 0;  // 1 to 32
  virtual uint32_t P2PMode() = 0;        // the engine settings' P2P-mode word
  virtual uint32_t OpMode() = 0;         // bit 0: server-relay operation
  virtual const CQVLSysParam& Params() = 0;
  virtual bool IsStopped() = 0;
  virtual uint64_t GetChID() = 0;
  virtual uint64_t SessionId() = 0;  // the member id the server gave this viewer
  virtual uint8_t ProtocolVersion() { return kProtocolVersion; }
  // The channel server as the channel knows it (address and port decide "own server").
  virtual const CQVLPeer& ServerRecord() = 0;
  virtual bool IsAudioOnly() { return false; }
  virtual bool IsVideoOnly() { return false; }
  virtual bool IsStarting() = 0;          // the start tick is still 0
  // The channel's video and audio quality (kbps) and its lateness, for the bandwidth check.
  virtual uint32_t VideoQuality() { return 0; }
  virtual uint32_t AudioQuality() { return 0; }
  virtual bool IsItTooLate() { return false; }
  virtual uint64_t OpenTick() = 0;        // ms when the open completed, 0 before
  virtual int64_t VideoQueueGap() = 0;    // queued video time of the media queue, 100 ns
  virtual uint64_t HoldOnTick() { return 0; }  // ms of the last hold-on notice, 0 for none
  // Sub-streams this node's children receive in total.
  virtual int32_t ChildrenServingStreamCount() { return 0; }
  // The channel's video and audio quality together, kbps (0: not known).
  virtual int32_t MediaQualityKbps() { return 0; }
  // The settings' bandwidth factor: what one sub-stream costs a parent over its quality.
  virtual float BwFactor() { return 1.5f; }
  // A charge (negative) or refund against the remaining-bandwidth estimate the candidate
  // list holds for `parent`; nothing without a candidate list.
  virtual void CalibrateParentBW(const CQVLPeer& /*parent*/, int32_t /*delta_kbps*/) {}
  // That estimate, kbps; -1 when the list holds none.
  virtual int32_t ParentRemainingBW(const CQVLPeer& /*parent*/) { return -1; }
  // The address to connect to of the two texts; empty when there is none.
  virtual std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string& ipv6) = 0;
  // Whether another link already carries this sub-stream (a restore start then discards
  // its connection); true also when that cannot be told.
  virtual bool IsAlreadyEstablished(int index) = 0;
  // A message from the parent that the link does not handle itself (an alert, a
  // redirection list, notices), with the body it was decoded from (relays pass it on
  // unchanged): 0, or the failure that ends the link.
  virtual uint32_t ProcessParentMessage(CQVLPeerParent& link, const DecodedMessage& message,
                                        std::span<const uint8_t> body) = 0;
  // The error an alert left; 0 when it left none.
  virtual uint32_t LastError() = 0;
  // The link failed after it was served: a lying, broken or silent parent.
  virtual void ParentDropped(CQVLPeerParent& link, uint32_t result) = 0;
};

// The server-connected notice of the monitor thread. Due once `cooling_s` (halved under
// P2P-mode bit 3) has passed since the last one; when the children take every sub-stream
// and this link carries them all, only under P2P-mode bit 4 and when the channel id and
// the session id fall apart under the modulus.
struct ServerNoticeInput {
  uint64_t elapsed_ms = 0;  // since the last notice (or the link's creation)
  int32_t cooling_s = 30;
  uint32_t p2p_mode = 0;
  int32_t children_streams = 0;
  int32_t substreams = 1;
  bool carries_all = false;
  uint64_t chid = 0;
  uint64_t sid = 0;
  int32_t modulus = 2;
};
bool ServerNoticeDue(const ServerNoticeInput& input);
// How many attached in-streams get it: 1 under 4 sub-streams, else a quarter.
int ServerNoticeCount(int substreams);

// The VIEWER_STOP_EX reason of a stop reason.
uint32_t ViewerStopReason(int stop_reason);

// Bytes of messages a parent link may have waiting to be sent: far more than a parent
// that takes what it is sent ever leaves waiting.
inline constexpr uint64_t kParentSendQueueByteLimit = 4ull << 20;

class CQVLPeerParent : public CQVLPeer {
 public:
  enum State : int32_t { kStarting = 0, kServing = 1, kDead = 2 };

  // A link to `parent` (its addresses, port and ids are copied; the link gets its own
  // socket) for `channel`, with one empty slot per sub-stream.
  CQVLPeerParent(const CQVLPeer& parent, ParentLinkChannel* channel);
  // Stops the link and joins its threads.
  ~CQVLPeerParent() override;

  // Asks the parent to serve the attached sub-streams from `reqSeq`. 0: served, the
  // receive thread runs. 4: a redirection list came instead; the parent's refusal code;
  // -1 (as u32) when the connection was discarded; an error code otherwise. On anything
  // but 0 the socket is closed, the slots are cleared and the link is dead.
  uint32_t Start(uint64_t request_sequence);

  // Puts an in-stream into its slot (no message); for a link that has not started.
  uint32_t AttachSubStream(CQVLInStream* in_stream);
  // Adds a sub-stream to a link that serves already, from `request_sequence`: after the
  // admission check (a peer parent must deliver what it carries now at 80 % of the
  // expected rate), the slot is set and the parent told with QVL_SVC_ADD_EX.
  uint32_t AttachSubStream(CQVLInStream* in_stream, uint64_t request_sequence);
  // Removes one sub-stream: the parent is told with QVL_SVC_DEL_EX, or, for the last one,
  // the link ends (dead, stopped with reason 3).
  void DetachSubStream(CQVLInStream* in_stream);
  void DetachAllSubStream();
  uint32_t GetStreamMask();
  // Tells a serving parent of one sub-stream added (from reqSeq) or removed: the message
  // is queued. 0; why nothing was queued; or the send failure of a full queue, which
  // ends the link.
  uint32_t UpdateInfo(CQVLInStream* in_stream, bool add);
  // Queues one whole built message (header and body) as a notice sent in passing: a
  // 500 ms send time-out, and sent also while the link stops. Results as UpdateInfo's.
  uint32_t QueueNotice(std::span<const uint8_t> message);
  // Asks again for every attached sub-stream from its next sequence, so that the parent
  // learns the channel's audio-only and video-only flags.
  void UpdateAllSubStream();

  // A unit of the parent: to the in-stream of its sub-stream (sequence mod n), which
  // then owns it. A unit of a sub-stream this link does not carry is freed; result 0.
  // Another result: the in-stream refused it and the caller still owns it.
  uint32_t PushData(CQVLStreamData* unit);

  // Whether a peer equal to `peer` (address, port, channel id and peer id) fed one of the
  // attached in-streams before.
  bool FindInStreamPeer(const CQVLPeer& peer);

  // The bandwidth check of a peer parent (parent_bandwidth.cpp): true when it gave a notice.
  bool MonitorCurBandwidth();

  bool IsOwnServer();
  bool IsServerParent();
  bool IsOtherServer();

  // Sets the link stopped and wakes its threads; never waits. The first reason stays.
  void Stop(int reason);
  bool stopped() const { return stopped_.load(); }
  // 0 for null or a link not stopped; -1 (logged) when stopped. Every blocking socket
  // operation of the link tests the same flag, quietly, every 50 ms.
  static int IsAlreadyStopped(CQVLPeerParent* link);

  // The receive step, fed what the parent sent in any split: every message the bytes
  // complete is handled in order (media to the in-streams, the rest to the channel). 0,
  // or why the link ends. The receive thread feeds it exactly what the next piece wants.
  uint32_t Received(std::span<const uint8_t> bytes);

  // Waits for the receive and monitor threads to end (they end after Stop or a failure).
  void Join();
  // The receive thread has ended (or never ran): the link may be deleted.
  bool ThreadsEnded() const { return !receiving_.load(); }

  int32_t state() const { return state_.load(); }
  uint32_t svc_result() const { return svcResult; }
  int32_t ack_code() const { return ackCode; }
  uint32_t stop_reason() const { return stopReason.load(); }
  // The first failure that ended the link, received or sent; 0 while it runs or after a
  // plain stop.
  uint32_t receive_result() const { return receiveResult_.load(); }
  // The socket receive time-out the receive thread uses from its next receive, ms.
  int32_t receive_timeout_ms() const { return recvTimeoutMs_.load(); }

  // Restore start: the in-stream whose sub-stream this start restores (cleared by Start).
  CQVLInStream* restoreStream = nullptr;
  uint64_t reqSeq = 0;  // set before Start, then under updateLock_
  std::atomic<int32_t> monitorPeriod{3};  // s
  std::atomic<bool> cutDown{false};

 private:
  uint32_t RequestService();
  // The admission check of a serving attach: 0, or why the link cannot take one more.
  uint32_t CheckServingQuality();
  // Admission's last step: a parent whose remaining estimate cannot carry one more
  // sub-stream is not asked for it.
  uint32_t CheckRemainingBW();
  // What one sub-stream costs the parent, kbps, truncated.
  int32_t NeedKbps();
  // A whole message waiting for the writer, with how it is to be sent.
  struct Outgoing {
    uint16_t code = 0;
    int timeout_ms = 0;
    bool with_cancel = true;  // a stop cuts a wait for the parent to take it short
    std::vector<uint8_t> wire;
  };

  void SetTimeouts(int send_ms, int recv_ms, int connect_ms, int extra_ms);
  uint32_t BuildFor(uint16_t code, const MessageBody& body, uint8_t param, std::vector<uint8_t>& wire);
  // Sends on the calling thread: the exchanges before the writer runs and after it ended.
  uint32_t SendMessage(uint16_t code, const MessageBody& body, uint8_t param = 0, bool with_cancel = true);
  // The add or delete message of one sub-stream, queued; under updateLock_.
  uint32_t QueueUpdate(CQVLInStream* in_stream, bool add, uint64_t from_sequence);
  uint32_t Queue(Outgoing message);
  void WriteLoop();
  // The link ends as a dead parent; the first failure is the one reported.
  void Fail(uint32_t result);
  HeaderCheck ReceiveCheck();
  uint64_t ExpectedChid();
  void UpdateInStreamParents();

  void ReceiveLoop();
  // Refuses a message from its header alone, before its body is read.
  uint32_t ScreenHeader(const QVL_MSG_HEADER& header);
  uint32_t ReceiveMedia(const Frame& message);
  uint32_t ReceiveControl(const Frame& message);
  bool UnwantedTooLong(uint32_t stream_type, uint32_t payload_length);
  uint32_t SendViewerStop();
  void EndReceiving();
  void MonitorLoop();
  void MonitorServerParent();

  ParentLinkChannel* const channel_;
  const int32_t substreams_;

  std::mutex updateLock_;
  CWexCritSec subStreamLock;
  std::vector<CQVLInStream*> subStreams;  // guarded by subStreamLock
  std::atomic<int32_t> state_{kStarting};
  CWexEvent stopEvent{1};
  std::atomic<uint64_t> serverNoticeTick{0};
  std::atomic<uint64_t> recvStartTick{0};
  uint32_t svcResult = 0;
  int32_t ackCode = 0;
  std::atomic<uint32_t> stopReason{0};
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> recvTimeoutMs_{kSocketTimeoutMs};
  std::atomic<uint32_t> receiveResult_{0};
  std::atomic<int32_t> sendTimeoutMs_{kSocketTimeoutMs};
  // Connected and not yet closed; the socket itself is the starting thread's, then the
  // receive and writer threads'.
  std::atomic<bool> socketOpen_{false};

  std::mutex sendLock_;  // the queue, its byte count and writerEnded_
  std::condition_variable sendWake_;
  std::deque<Outgoing> sendQueue_;
  uint64_t sendBytes_ = 0;
  bool writerEnded_ = false;  // nothing more is queued
  // A send failed part way: nothing more may be written. The writer's, read by the
  // receive thread after joining it.
  bool writeBroken_ = false;

  BandwidthCheckState bandwidthCheck_;  // under subStreamLock

  // The receive thread's own state.
  FrameAssembler frames_;
  bool headerScreened_ = false;  // the header in frames_ passed ScreenHeader
  std::unique_ptr<CQVLStreamData> unit_;  // made for the media record being received
  uint64_t unwantedSince_ = 0;
  bool firstUnit_ = true;

  std::mutex threadsLock_;  // around starting and joining the threads
  std::thread receiveThread_;
  std::thread monitorThread_;
  std::thread writerThread_;  // started and joined by the receive thread
  std::atomic<bool> receiving_{false};
};

}  // namespace qvl
