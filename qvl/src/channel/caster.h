// CQVLCaster: the broadcast side of one channel. It owns one connection to the channel
// server: it announces the broadcast (BROADCAST_START_EX, answered by CHANNEL_ON with the
// channel id), sends every unit the host hands in as 54/55 with one running sequence
// across both stream types, sends the description (BROADCAST_INFO) and listens for the
// server's messages. A casting thread drains the send queue and a listening thread reads
// the server. When the connection fails the casting thread reconnects to the same server
// for up to 10 s, sending the unit whose send failed first, before it reports the channel
// as failed. Both threads stop on the stop event and are joined by the caster's owner;
// none is ever killed.
//
// One writer: Open's caller connects and announces before the casting thread starts, and
// from then on only the casting thread connects and sends; a description from any other
// thread is queued and goes out between two units. So no lock guards the socket, and
// queueLock_ (the units and the queued descriptions) and threadLock_ (starting and
// joining the threads) are never held across a connect, a send or a receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"
#include "wex/locks.h"
#include "wex/socket.h"
#include "wire/media_record.h"
#include "wire/message_framing.h"

namespace qvl {

class CQVLChannel;

// Broadcast option bits the caster and the start of a broadcast use.
inline constexpr uint64_t kBroptReconnection = 0x200;
inline constexpr uint64_t kBroptBroadcastStart = 0x800;
inline constexpr uint64_t kBroptRootIdWanted = 0x4000;
inline constexpr uint64_t kBroptMultiSourceRows = 0x10000;
inline constexpr uint64_t kBroptSendInfo = 0x10000000;
inline constexpr uint64_t kBroptStreamerList = 0x20000000;

// Socket errors (the range of the socket layer's codes) make the caster skip the stop
// message and reconnect.
inline bool IsCastSocketError(uint32_t code) { return code >= 0xE1000000 && code <= 0xE10E0000; }

class CQVLCaster {
 public:
  static constexpr uint32_t kDefaultQueueSize = 102400;
  // Whatever the unit count limit, the queue holds at most this many bytes.
  static constexpr uint64_t kQueueByteLimit = 256ull << 20;
  static constexpr int kReconnectWindowMs = 10000;
  static constexpr int kReconnectPauseMs = 1000;
  // Descriptions waiting for the casting thread hold at most this many bytes.
  static constexpr uint64_t kInfoQueueByteLimit = 1ull << 20;

  explicit CQVLCaster(CQVLChannel* channel);
  // Stops and joins both threads (never from one of them), closes the socket, frees the queue.
  ~CQVLCaster();
  CQVLCaster(const CQVLCaster&) = delete;
  CQVLCaster& operator=(const CQVLCaster&) = delete;

  // Connects, announces the broadcast and, once the server accepted it, starts casting.
  // 0, or the failing step's code, or the server's alert code.
  uint32_t Open(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port);
  // Queues the channel's current description for the casting thread, which sends it
  // before the next unit; never waits. Failures are logged only; one whose send fails
  // ends the connection as a failed unit does.
  void UpdateBroadcastInfo();
  // Sets the stop event; both threads end at their next poll. Never waits.
  void Stop();
  // Numbers the record (its sequence field is written) and queues its wire form. 0,
  // kResultInvalidArgument for null, kResultNoMemory when the queue is full (nothing
  // numbered, the unit not taken) or the serializer's error (no number consumed).
  uint32_t AddData(QVL_MEDIA_DATA_EX* record);
  // The oldest queued unit, taken out of the queue, or null after a 100 ms wait.
  std::unique_ptr<CQVLStreamData> GetData();
  // Milliseconds between the first and the last queued unit of `type` with a media time.
  int32_t GetQueuingTime(uint32_t type);
  // False when the source has handed in nothing for too long.
  bool IsValidDataGenerating();

  uint32_t QueueSize() const { return queueSize_.load(); }
  // Values below 1 change nothing.
  void SetQueueSize(int32_t size);
  size_t QueuedUnits();
  uint64_t LastSeq();
  // Numbering goes on after `seq` (the hand-over of a replaced sub-channel).
  void SetLastSeq(uint64_t seq);
  void SetStopCode(uint32_t code) { stopCode_.store(code); }
  uint32_t StopCode() const { return stopCode_.load(); }
  uint32_t StopError() const { return stopError_.load(); }
  void SetForcedDown() { forcedDown_.store(true); }
  bool ForcedDown() const { return forcedDown_.load(); }
  // True once the casting thread has ended (or never started).
  bool Finished() const { return !running_.load(); }
  uint32_t BroadcastInfoCount() const { return brInfoCount_.load(); }

 private:
  // Connect, start message, reply. 0 once CHANNEL_ON arrived (the channel then has its id).
  uint32_t Handshake(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, int depth);
  uint32_t ReadReply(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, int depth);
  // On the casting thread (or Open's before it starts): one whole message.
  uint32_t Send(const std::vector<uint8_t>& message, int send_timeout_ms, bool cancellable);
  uint32_t SendUnit(const CQVLStreamData& unit);
  // The queued descriptions, oldest first: 0, or the code of the first that failed (the
  // rest stay queued).
  uint32_t SendQueuedInfos();
  void SendStopMessage();
  void SendHoldOn(uint64_t now, uint64_t last, uint64_t gap);
  void CastingThread();
  // One connection's casting; ends on the stop event.
  void CastLoop();
  void ListeningThread();
  void StartListening();
  void JoinListening();
  void CloseSocket();
  void RecordStopError(uint32_t code);
  uint64_t Tick() const;
  // The channel stopped or the caster is going away: waits and sends end early.
  bool Cancelled() const;
  static int CancelTest(void* context);

  CQVLChannel* const channel_;
  std::atomic<uint32_t> queueSize_{kDefaultQueueSize};
  CWexSocket socket_;  // the writer's alone (see the top)
  std::mutex queueLock_;
  std::deque<std::unique_ptr<CQVLStreamData>> sendQueue_;
  uint64_t queuedBytes_ = 0;
  uint64_t lastSeq_ = 0;
  std::deque<std::vector<uint8_t>> infoQueue_;  // whole BROADCAST_INFO messages
  uint64_t infoQueueBytes_ = 0;
  CWexEvent stopEvent_{1};
  CWexEvent notEmptyEvent_{0};
  std::atomic<uint32_t> stopError_{0};
  std::atomic<uint32_t> stopCode_{0};
  std::atomic<uint32_t> brInfoCount_{0};
  std::atomic<bool> forcedDown_{false};
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> lastSendCut_{false};
  std::atomic<uint64_t> lastDataTick_;
  std::atomic<bool> running_{false};  // set under threadLock_, cleared under queueLock_
  std::mutex threadLock_;  // around starting and joining the threads
  std::thread castingThread_;
  std::thread listeningThread_;
};

}  // namespace qvl
