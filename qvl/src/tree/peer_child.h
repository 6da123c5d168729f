// CQVLPeerChild: one connection another peer opened to this node's listener. It carries
// exactly one request: a query (probe, monitor, member list), answered and closed, or a
// service request which, once granted and acknowledged, makes the connection a child
// link: this node sends the child every unit of the sub-streams it asked for, and the
// control messages the channel passes down, while a second thread reads the child's
// later requests (sub-streams added or removed, audio-only or video-only changes, its
// stop). The children list owns every child and deletes it once it has ended.
//
// A slow child never slows anyone else: units wait in the child's own bounded queue and
// go out on the child's own thread with a send time-out; a child that falls behind past
// the bound, or cannot take a unit within the time-out, is stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/listener.h"
#include "channel/media_queue.h"
#include "settings/socket_timeouts.h"
#include "tree/peer.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"
#include "wire/stream_service_messages.h"

namespace qvl {

class CQVLPeerChild;
class CQVLPeerChilds;

inline constexpr int kChildDataWaitMs = 100;
inline constexpr uint32_t kChildFillLimit = 102400;  // units one fill may leave queued
// Bytes of units a child may have waiting before it counts as fallen behind: about two
// minutes of a 2 Mbit/s channel, far more than a child that keeps up ever holds.
inline constexpr uint64_t kChildQueueByteLimit = 32ull << 20;
// The same for control messages, which parents and servers may send at any rate.
inline constexpr uint64_t kChildMessageQueueByteLimit = 4ull << 20;
// The only request of a new connection is small; a larger body is refused unread.
inline constexpr uint32_t kChildRequestBodyLimit = 64 * 1024;
inline constexpr uint64_t kChildRateWindowMs = 3000;

// Child stop reasons that send a message before QVL_SVC_STOP.
inline constexpr int kChildStopChannelStopped = 1;
inline constexpr int kChildStopFailure = 3;
inline constexpr int kChildStopAsked = 4;
inline constexpr int kChildStopBlocked = 6;
inline constexpr int kChildStopAlert = 11;
inline constexpr int kChildStopStopError = 22;

// A service request as the admission reads it (both forms; the plain form's 32-bit
// values widened).
struct SvcRequest {
  bool extended = false;
  uint8_t param = 0;
  uint64_t session_id = 0;
  uint32_t stream_mask = 0;
  uint64_t start_sequence = 0;
  uint32_t queue_seconds = 0;
};

struct Admission {
  uint32_t result = kSvcRefused;  // kSvcServed, kSvcRefused, kSvcOutOfRange, kSvcNoBandwidth
  // With kSvcNoBandwidth: a whole redirection message to send instead of QVL_SVC_RES.
  std::vector<uint8_t> redirect;
  // Not 0: no decision was made (a stopped channel or child, an empty media queue); the
  // request gets no answer and the connection ends with this code.
  uint32_t failure = 0;
};

// The answers to the requests of a new connection and the admission decision.
class ChildRequestAnswers {
 public:
  virtual ~ChildRequestAnswers() = default;
  // A probe, monitor or member-list query: the whole answer message (empty: none is
  // sent). 0, or the failure that ends the connection.
  virtual uint32_t AnswerQuery(const CQVLPeerChild& child, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                               std::vector<uint8_t>& answer) = 0;
  virtual Admission Admit(const CQVLPeerChild& child, const SvcRequest& request) = 0;
};

// What the children need of their channel.
class ChildListChannel {
 public:
  virtual ~ChildListChannel() = default;
  virtual int32_t SubStreamCount() = 0;  // 1 to 32
  virtual uint64_t GetChID() = 0;
  virtual uint8_t ProtocolVersion() = 0;
  virtual bool IsStopped() = 0;
  virtual bool IsAudioOnly() = 0;
  virtual bool IsVideoOnly() = 0;
  // The last alert code, sent to the children when an alert stops the channel.
  virtual uint32_t LastError() = 0;
  virtual CQVLMediaQueue& MediaQueue() = 0;
  virtual ChildRequestAnswers& ChildAnswers() = 0;
  // The upload estimate carries `streams` more sub-stream loads (fewer when negative).
  virtual void ChargeServedStreams(int32_t streams) = 0;
  // A message of a served child that the link does not handle itself: 0, or the failure
  // that stops the child.
  virtual uint32_t ProcessChildMessage(CQVLPeerChild& child, const DecodedMessage& message) = 0;
};

// A video unit made empty for an audio-only child (or an audio unit for a video-only
// one): the record keeps its head, with payload length 0 and a zero trailer, 52 bytes.
void HollowUnit(CQVLStreamData& unit);

class CQVLPeerChild : public CQVLPeer {
 public:
  enum State : int32_t { kRequest = 0, kServing = 1, kEnded = 2 };

  // Takes the accepted connection: its socket, address and port, and its pending ticket,
  // given back once the request has been answered.
  CQVLPeerChild(ChildListChannel* channel, CQVLPeerChilds* list, AcceptedPeer&& accepted);
  // Stops the child and joins both threads.
  ~CQVLPeerChild() override;

  // Starts the serving thread. False when it cannot be created.
  bool Start();
  // Stops the child once: the message the reason calls for, then QVL_SVC_STOP, are sent
  // by the serving thread. Never waits.
  void Stop(int reason);
  bool IsAlreadyStopped() const { return stopped_.load(); }
  // The serving thread has ended: the child may be deleted.
  bool Ended() const { return state_.load() == kEnded; }
  int32_t state() const { return state_.load(); }
  // Served and its connection open: gets units and messages.
  bool IsAlive() const { return state_.load() == kServing && !stopped_.load(); }

  // Queues one whole control message (header and body); a child past its bound is
  // stopped instead.
  uint32_t PushMsg(std::span<const uint8_t> message);
  // Whether the sub-stream of `sequence` is asked for.
  bool IsRequested(int64_t sequence) const;
  uint32_t RequestedStreams() const { return reqStreams.load(); }
  // The fan-out of the children list, under its lock. The first call after admission
  // fills the queue from the media queue (the unit, already queued, is in that fill);
  // later calls append a copy of a requested unit. A child that falls behind its bound
  // is stopped.
  void TakeUnit(const CQVLStreamData* unit);
  // Drops queued units of sub-streams no longer asked for.
  void FilterData();
  bool IsNew() const { return isNew.load(); }
  bool AudioOnly() const { return audioOnly.load(); }
  bool VideoOnly() const { return videoOnly.load(); }
  uint64_t RequestedSequence() const { return reqSeq; }
  uint32_t QueuedUnits();
  // Wake-ups the fan-out sent the serving thread: one per call that queued something.
  uint64_t DataWakeUps() const { return dataWakeUps_.load(); }
  uint32_t CurrentBandwidth() const { return curBW.load(); }
  uint64_t TotalSent() const { return totalSent.load(); }
  uint32_t AdmissionResult() const { return resCode; }
  // The child's own stop (QVL_VIEWER_STOP or _EX): its session id and reason are logged
  // and the child is stopped with reason 4. kResultAlreadyStopped for a child or channel
  // stopped already, kResultInvalidLength for a short body; neither stops anything.
  uint32_t ProcessViewerStop(uint16_t code, std::span<const uint8_t> body);
  int stop_reason() const { return stopReason_.load(); }

 private:
  void ServeProc();
  // 0 and `served` once a service request was granted and acknowledged.
  uint32_t AnswerRequest(bool& served);
  uint32_t AnswerServiceRequest(const QVL_MSG_HEADER& header, std::span<const uint8_t> body);
  uint32_t ReceiveAck();
  void ServeLoop();
  void SendStopMessages();
  void ReceiveProc();
  uint32_t ReceiveOne();
  uint32_t ProcessSubStreamChange(const QVL_MSG_HEADER& header, std::span<const uint8_t> body);
  // The oldest queued unit, hollowed for an audio-only or video-only child; null after
  // up to 100 ms without one.
  std::unique_ptr<CQVLStreamData> PopData();
  void DrainMessages();
  uint32_t SendMedia(const CQVLStreamData& unit);
  uint32_t SendWhole(const void* data, size_t length, int timeout_ms);
  // Receives end early once the child is stopped; `deadline_ms` 0: no overall limit.
  // Each takes exactly what the next piece of the message in progress wants.
  uint32_t ReceiveWanted(uint64_t deadline_ms);
  uint32_t ReceiveHeader(QVL_MSG_HEADER& header, uint32_t payload_limit, uint64_t deadline_ms);
  uint32_t ReceiveBody(std::vector<uint8_t>& body, uint64_t deadline_ms);
  // Appends `units` to the queue (front or back), leaving out what this child already
  // has of each sub-stream. Under dataLock.
  void QueueUnits(std::deque<CQVLStreamData*>& units, bool at_front);
  int SubStreamOf(int64_t sequence) const;
  void UpdateRate();
  // Charges the channel's upload for the sub-streams served now and refunds those no
  // longer served, against what this child was charged so far.
  void ChargeServed(uint32_t served);

  ChildListChannel* const channel_;
  CQVLPeerChilds* const list_;
  const int32_t substreams_;
  PendingTicket pending_;

 public:
  // The Part's record, read by the answers and the children status.
  uint64_t reqSeq = 0;
  std::atomic<uint32_t> reqStreams{0};
  std::atomic<bool> isNew{true};
  std::atomic<bool> keyFrameWanted{false};
  uint32_t fillLimit = kChildFillLimit;
  uint32_t resCode = 0;
  uint32_t ackCode = 0;
  std::atomic<bool> audioOnly{false};
  std::atomic<bool> videoOnly{false};
  QVL_MSG_HEADER lastHeader{};
  std::atomic<uint64_t> totalSent{0};
  std::atomic<uint32_t> curBW{0};  // kbit/s

 private:
  std::atomic<int32_t> state_{kRequest};
  std::atomic<bool> stopped_{false};
  std::atomic<int> stopReason_{0};

  std::mutex chargeLock_;
  uint32_t charged_ = 0;  // the sub-streams whose load the channel's upload carries

  std::mutex dataLock;  // dataQueue, its byte count, lastQueued_, reqStreams changes
  std::condition_variable dataEvent;
  std::atomic<uint64_t> dataWakeUps_{0};
  std::deque<CQVLStreamData*> dataQueue;
  uint64_t queueBytes_ = 0;
  // Highest sequence of each sub-stream put into the queue since it was asked for:
  // what a fill, a re-added sub-stream or the fan-out repeats is left out.
  std::vector<int64_t> lastQueued_;

  std::mutex msgLock;
  std::deque<std::vector<uint8_t>> msgQueue;
  uint64_t msgBytes_ = 0;

  // What the child sends: read by the serving thread until it starts the receive thread,
  // then by that thread alone.
  FrameAssembler frames_;

  // The serving thread's own state.
  bool linkBroken_ = false;  // a send failed part way: nothing more may be written
  uint64_t rateTick_ = 0;
  uint64_t rateBytes_ = 0;

  std::thread serveThread_;
  std::thread recvThread_;
};

}  // namespace qvl
