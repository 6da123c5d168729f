// The time- and size-bounded store of the media units a channel has received. The
// gathering thread appends units in sequence order; three independent readers (video,
// audio, any type) take them out as host records; the peer tree copies runs of units
// out to serve children. The queue owns its units and deletes them when they leave.
//
// Locking: one re-entrant lock guards everything. A read copies the payload with the lock
// let go (unless its caller holds the lock itself) and the unit pinned: a pinned unit that
// leaves the queue is deleted by the read when its copy ends. Under the lock the queue
// takes only the log's lock and, in SupplementMediaQueue, the destination queue's: source
// before destination, never the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "wex/locks.h"
#include "wire/media_record.h"

namespace qvl {

// The queue's limits follow the opMode bits kOpModeRelay (shorter limits) and
// kOpModeNoFloors (limits may go below their floors).

inline constexpr int32_t kMediaTimeLimitCeiling = 1800;            // seconds
inline constexpr int64_t kMediaByteLimitDefault = 629'145'600;     // 600 MiB
inline constexpr int64_t kMediaByteLimitFloor = 62'914'560;        // 60 MiB
inline constexpr int64_t kMediaByteLimitRelayFloor = 31'457'280;   // 30 MiB
inline constexpr int64_t kMediaByteLimitCeiling = 1'887'436'800;   // 1800 MiB
inline constexpr uint32_t kMediaSupplyBound = 3600;                // units one queue feeds another

// AddData's answer for a unit that is not appended because its sequence is not after the
// newest one: the queue has deleted it, so the caller must not hand it on.
inline constexpr uint32_t kMediaUnitDropped = 1;

class CQVLMediaQueue {
 public:
  using UnitDeque = std::deque<CQVLStreamData*>;

  // `op_mode` is the engine settings' opMode word when the channel makes the queue.
  explicit CQVLMediaQueue(uint32_t op_mode = 0);
  ~CQVLMediaQueue();
  CQVLMediaQueue(const CQVLMediaQueue&) = delete;
  CQVLMediaQueue& operator=(const CQVLMediaQueue&) = delete;

  // Takes ownership of `unit`. 0 appended; kMediaUnitDropped (deleted: its sequence is
  // not after the newest); 0xE0000001 for a null unit.
  uint32_t AddData(CQVLStreamData* unit);

  // The next unit of `type` (1 video, 2 audio, 3 any) for that reader, as a host record
  // whose payload the host frees. 0 or an error code (0xE0000304 nothing to read).
  uint32_t GetData(uint32_t type, QVL_MEDIA_DATA_EX* out);
  // The same for a caller that holds the lock: the payload is copied under it, so the
  // unit needs no pin and the reader no second look.
  uint32_t _GetData(uint32_t type, QVL_MEDIA_DATA_EX* out);
  // The same without moving anything.
  uint32_t PeekVideoData(QVL_MEDIA_DATA_EX* out);
  uint32_t PeekAudioData(QVL_MEDIA_DATA_EX* out);
  uint32_t PeekAnyData(QVL_MEDIA_DATA_EX* out);

  // The lock the underscore operations expect their caller to hold. Re-entrant.
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

  // Media times (time 1, 100 ns) of the oldest, the current reader's and the newest unit
  // of `type` (1 or 2); null outs are not asked for. Updates the frame and sequence rates.
  uint32_t _GetTimeInfo(uint32_t type, int64_t* first, int64_t* current, int64_t* final);
  // Puts the video and audio readers `ms` milliseconds after the oldest video unit, on a
  // key frame.
  uint32_t _SetTimeBase(int32_t ms);
  // Removes the oldest real unit (with the placeholders in front of it).
  void _RemoveFront();

  void SetTimeLimit(int32_t seconds);
  void SetDataLimit(int64_t bytes);
  // Drops what every reader has passed.
  void ClearPast();

  uint32_t GetValidCount(uint32_t type);
  int64_t GetQueueTimeGap(uint32_t type);
  uint32_t GetFirstSeq(int64_t* sequence);
  uint32_t GetFinalSeq(int64_t* sequence);
  int64_t GetCurSeq(uint32_t type, int64_t* sequence, uint32_t attribute_mask);
  int64_t GetCurTime(uint32_t type);
  int64_t GetFinalTime(uint32_t type);

  // Copies of the units from `start_sequence` on whose sub-stream (sequence mod
  // `substreams`) is in `stream_mask`, to the front of `destination` (in queue order)
  // or to its back, at most `maximum` units there in all.
  bool AddHeadQueueList(int64_t start_sequence, uint32_t stream_mask, UnitDeque* destination, uint32_t maximum,
                        int32_t substreams, bool from_key_frame);
  bool SupplementQueueEx(int64_t start_sequence, uint32_t stream_mask, UnitDeque* destination, uint32_t maximum,
                         int32_t substreams, bool from_key_frame);
  // Copies into another queue through its AddData, at most kMediaSupplyBound units there.
  bool SupplementMediaQueue(int64_t start_sequence, CQVLMediaQueue* destination, int32_t substreams);

  // Read without the lock by other components (single 32-bit values).
  int32_t frame_rate() const { return frame_rate_.load(std::memory_order_relaxed); }
  int32_t sequence_rate() const { return sequence_rate_.load(std::memory_order_relaxed); }

  int32_t time_limit();
  int64_t byte_limit();
  int64_t byte_count();
  // Nodes in the queue, placeholders included.
  size_t size();
  // Per-type number and sequence of the unit a reader (1, 2 or 3) took last.
  int64_t last_number(uint32_t type);
  int64_t last_sequence(uint32_t type);
  // The reader of `type` goes on after a unit it took elsewhere (a switched channel's
  // queue): units at or below `sequence`, held now or appended later, are passed over
  // until it takes one above it.
  void ContinueAfter(uint32_t type, int64_t sequence, int64_t number);

 private:
  // Positions are absolute node numbers: the oldest node is base_, the newest
  // base_ + size - 1. Removing from the front raises base_, so a cursor below base_
  // stood on a removed node.
  static constexpr int64_t kUnset = -1;

  struct Reader {
    int64_t cursor = kUnset;
    int64_t last_number = 0;
    int64_t last_sequence = 0;
    int64_t floor = kUnset;  // see ContinueAfter
  };

  int64_t end() const { return base_ + static_cast<int64_t>(units_.size()); }
  bool valid(int64_t pos) const { return pos >= base_ && pos < end(); }
  CQVLStreamData* at(int64_t pos) const { return units_[static_cast<size_t>(pos - base_)]; }
  Reader& reader(uint32_t kind);
  static bool Matches(const CQVLStreamData* unit, uint32_t kind);
  static bool IsTimed(const CQVLStreamData* unit, uint32_t type);

  uint32_t Read(uint32_t kind, bool consume, QVL_MEDIA_DATA_EX* out);
  // The end of a read whose copy of the node at `match` gave `rc`: a consuming reader
  // moves past the node once the record is whole.
  uint32_t FinishRead(uint32_t kind, bool consume, int64_t match, uint32_t rc, QVL_MEDIA_DATA_EX* out);
  // The node the reader of `kind` reads next, or kUnset with the code in `rc` (a
  // consuming reader that found nothing then stands on the newest node).
  int64_t Locate(uint32_t kind, bool consume, uint32_t* rc);
  bool Pinned(const CQVLStreamData* unit) const;
  // Drops one pin of `unit`; deletes it when it already left the queue and no pin is left.
  void Unpin(CQVLStreamData* unit);
  // Deletes the oldest node; answers whether it was a placeholder.
  bool PopFront();
  CQVLStreamData* NewPlaceholder();
  // Moves `r` past the node at `pos`; false if its placeholder could not be made.
  bool StepPast(Reader& r, int64_t pos);
  // Moves every cursor that stood on a removed node; answers whether video or audio moved.
  bool FixCursors();
  int64_t FirstFrom(int64_t pos, uint32_t kind, bool timed) const;
  int64_t LastOf(uint32_t kind, bool timed) const;
  bool Supply(int64_t start_sequence, uint32_t stream_mask, bool from_key_frame, int64_t* start);
  bool Selected(const CQVLStreamData* unit, uint32_t stream_mask, int32_t substreams) const;
  bool _CopyQueue(UnitDeque* destination, int64_t start, uint32_t stream_mask, uint32_t maximum, int32_t substreams);
  bool _CopyQueueHead(UnitDeque* destination, int64_t start, uint32_t stream_mask, uint32_t maximum,
                      int32_t substreams);
  bool _CopyMediaQueue(CQVLMediaQueue* destination, int64_t start, int32_t substreams);

  std::deque<CQVLStreamData*> units_;
  int64_t base_ = 0;
  // Placeholders that left the front, kept for the next reader that reaches the newest
  // unit: a reader keeping up needs one per read.
  std::vector<CQVLStreamData*> spare_placeholders_;
  // Units being copied by reads (once per read), and those of them that left the queue.
  std::vector<const CQVLStreamData*> pins_;
  std::vector<CQVLStreamData*> removed_pinned_;
  CWexCritSec lock_;
  Reader video_;
  Reader audio_;
  Reader any_;
  const uint32_t op_mode_;
  int32_t time_limit_;
  std::atomic<int32_t> frame_rate_{30};
  std::atomic<int32_t> sequence_rate_{60};
  int64_t byte_limit_ = kMediaByteLimitDefault;
  int64_t byte_count_ = 0;
};

}  // namespace qvl
