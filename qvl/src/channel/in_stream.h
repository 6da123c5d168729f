// CQVLInStream: one incoming sub-stream of a viewer channel. It holds the units of its
// sub-stream (sequences s with s mod n = index) between the parent connection that
// delivers them and the gathering thread that merges the sub-streams, refuses what does
// not belong there (out of order, another sub-stream, a CRC mismatch, an impossible
// jump from a peer, a peer's unit without the CRC the sub-stream's units carry), measures the receive quality, keeps the identity of its parent
// and carries the notification codes for its monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel_statistics.h"
#include "tree/peer.h"
#include "wex/locks.h"
#include "wex/steady_clock.h"
#include "wire/media_record.h"

namespace qvl {

// Notification codes for the sub-stream's monitor.
enum InStreamNotification : int {
  kNotifyStop = 0,
  kNotifyRestore = 1,
  kNotifyLowBandwidth = 2,
  kNotifyZeroBandwidth = 3,
  kNotifyNoData = 4,
  kNotifyServerConnected = 5,
  kNotifyDistributePeer = 6,
  kNotifySequenceJump = 7,
};

// What an in-stream needs of its channel. The channel implements it; tests give the
// figures they need.
class InStreamChannel {
 public:
  virtual ~InStreamChannel() = default;
  virtual int32_t SubStreamCount() = 0;  // 1 to 32
  // The engine settings' P2P-mode word (bit 6: records carry a CRC-32 to check).
  virtual uint32_t P2PMode() = 0;
  // The peer tree's plausibility test of a sequence a peer sent: false when no server
  // can have produced it yet.
  virtual bool IsPossibleSequence(int64_t sequence) = 0;
  // The address to name a parent by (the network capacity's choice between its texts);
  // empty when there is none.
  virtual std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string& ipv6) = 0;
  virtual int32_t DownloadBandwidthKbps() = 0;
  // Hands a statistic line to the HTTP log (sent only while send_status is set).
  virtual void SendLogLine(std::u16string_view line) = 0;
  // A unit was queued for the gathering thread (called under the in-stream's unit lock).
  virtual void OnUnitQueued() {}
};

class CQVLInStream {
 public:
  CQVLInStream(InStreamChannel* channel, int index, wex::SteadyClock clock = wex::SteadyNowNs);
  ~CQVLInStream();
  CQVLInStream(const CQVLInStream&) = delete;
  CQVLInStream& operator=(const CQVLInStream&) = delete;

  // A unit from the parent receive path; `from_server` when the parent is the channel
  // server. On 0 the in-stream owns the unit (also when it dropped it as out of order);
  // on any other result the caller keeps it: 0xE0000001 for null, 0xE0000309 for a unit
  // of another sub-stream, a CRC mismatch or an impossible jump. Once a unit's CRC has
  // held, a peer's unit is checked even with a CRC of 0 or the exemption bit.
  uint32_t AddData(CQVLStreamData* unit, bool from_server);

  // Event 0 to 6 queues code event + 1 and wakes the monitor; others are ignored.
  void NotifyFromPeer(const CQVLPeer* peer, int event);
  // Queues the stop code and wakes the monitor.
  void Stop();
  // Removes every queued occurrence of `code`; an emptied queue resets the event.
  void RemoveNotifications(int code);
  bool HasRestorePending();
  // Takes the oldest code; false when none is queued (the event is then reset).
  bool TakeNotification(int* code);
  // Set while codes are queued.
  CWexEvent& notification_event() { return notification_event_; }

  // The parent that feeds the sub-stream from now on: its identity is copied and its
  // description formed afresh.
  void SetParent(const CQVLPeer& parent);
  struct ParentIdentity {
    std::u16string ipv4;
    std::u16string ipv6;
    uint16_t port = 0;
    uint64_t channel_id = kUnsetId;
    uint64_t session_id = kUnsetId;
    std::string description;  // "%lld@[%s(%s)]:%d"
  };
  ParentIdentity Parent();
  // Records a parent attached lately, once per party.
  void AddPrevParent(const CQVLPeer& peer);
  size_t PrevParentCount();
  // Forgets the parents recorded more than 30 s ago (or, by the clock, in the future).
  void PrunePrevParents();
  // Whether a parent attached lately is the same party as `peer`.
  bool HasPrevParent(const CQVLPeer& peer);
  void ClearLastPeerList();
  void AddLastPeer(const CQVLPeer& peer);
  // Copies of the parents a restore avoids: the recent ones and, with `with_last`, the
  // peers the last restore tried.
  std::vector<std::unique_ptr<CQVLPeer>> ExcludedPeers(bool with_last);

  void ClearSampling();
  // The quality-sampling time of both samplings, s (at least 3).
  void SetQualitySamplingTime(int32_t seconds);
  // Nominal and arrival rate (kbps) of the sub-stream: 0, kResultNotReady, or
  // kResultTooFewSamples; the outputs are untouched unless a sampling answers.
  uint32_t GetCurQuality(double* nominal_kbps, double* arrival_kbps);

  // The gathering thread's side: a look at the oldest unit, the oldest unit itself.
  struct FrontInfo {
    int64_t sequence = 0;
    uint32_t attributes = 0;
    uint32_t stream_type = 0;
  };
  bool PeekFront(FrontInfo* info);
  std::unique_ptr<CQVLStreamData> PopFront();
  int64_t final_sequence();
  size_t waiting_count();  // units queued for the gathering thread
  // Moves the final sequence to `wanted` when it is below `threshold`; answers whether
  // it moved and gives the sequence it had.
  bool MoveFinalSequenceAhead(int64_t threshold, int64_t wanted, int64_t* previous);

  int index() const { return index_; }
  uint8_t hop_count();
  uint64_t last_add_tick() const { return last_add_tick_.load(std::memory_order_relaxed); }
  uint64_t ready_since_tick();

 private:
  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  void Notify(int code);
  void SendCorruptSequenceLine(int64_t sequence, int64_t final_sequence);
  void SendCrcLine(uint32_t field, uint32_t computed);

  InStreamChannel* const channel_;
  const int index_;
  const wex::SteadyClock clock_;

  std::mutex unit_lock_;
  std::deque<std::unique_ptr<CQVLStreamData>> units_;
  int64_t final_sequence_ = 0;
  uint8_t hop_count_ = kMaxHopCount;
  uint64_t ready_since_tick_ = 0;
  bool waiting_first_ = true;
  bool in_order_ = true;
  bool crc_seen_ = false;  // a unit with a CRC that held came in
  std::atomic<uint64_t> last_add_tick_;

  CWexEvent notification_event_{1};
  std::mutex notification_lock_;
  std::deque<int> notifications_;

  std::mutex parent_lock_;
  ParentIdentity parent_;

  std::mutex prev_parent_lock_;
  std::vector<std::unique_ptr<CQVLPeer>> prev_parents_;
  std::mutex last_peer_lock_;
  std::vector<std::unique_ptr<CQVLPeer>> last_peers_;

  std::atomic<uint64_t> reset_tick_;
  CQVLStreamSampling in_order_sampling_;
  CQVLStreamSampling out_of_order_sampling_;
};

}  // namespace qvl
