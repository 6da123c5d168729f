/*
 * Copies and converts media records, cuts large video units into pieces for writing and puts them
 * together again for reading. WriteMediaData passes the output of SplitIntoPieces to the caster in
 * order; ReadMediaData takes records from the queue and, in piece mode, gathers them in a Join
 * until the last piece arrives. Split pieces borrow the unit's bytes, while records read from the
 * queue own theirs and are freed here or handed to the caller. A join lasts for one call, so
 * pieces gathered by a read that gives up are lost.
 */
#include "channel/media_data.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "channel/media_queue.h"
#include "result_codes.h"
#include "wex/bin.h"
#include "wex/file_log.h"
#include "wire/media_record.h"
#include "wire/payload_blocks.h"

namespace qvl {

// The result is built with an empty payload that is filled in only on success, so a failed copy
// never leaves dst pointing at the source's bytes. Length 5 with null data, for example, is
// refused and gives dst length 0 and null data.
uint32_t CopyMediaData(const QVL_MEDIA_DATA_EX& src, QVL_MEDIA_DATA_EX* dst) {
  if (dst == nullptr) return kResultInvalidArgument;
  QVL_MEDIA_DATA_EX copy = src;
  copy.length = 0;
  copy.data = nullptr;
  uint32_t rc = kResultOk;
  if (src.length >= kMediaCopyLimit || (src.length > 0 && src.data == nullptr)) {
    WEX_LOG_ERROR("error:invalid argument(%u)", src.length);
    rc = kResultInvalidArgument;
  } else {
    uint8_t* payload = nullptr;
    if (CopyToPayloadBlock(src.data, src.length, &payload) == 0) {
      copy.length = src.length;
      copy.data = payload;
    } else {
      WEX_LOG_ERROR("error:memory allocation(%u)", src.length);
      rc = kResultNoMemory;
    }
  }
  *dst = copy;
  return rc;
}

// The payload pointer is carried over without copying, so both records refer to the same block and
// only one of them may free it. The same holds for NarrowMediaData.
QVL_MEDIA_DATA_EX WidenMediaData(const QVL_MEDIA_DATA& old) {
  QVL_MEDIA_DATA_EX record{};
  record.sequence = 0;
  record.number = old.number;
  record.attributes = old.attributes;
  record.time1 = old.time1;
  record.time2 = old.time2;
  record.width = old.width;
  record.height = old.height;
  record.extra1 = old.extra1;
  record.extra2 = old.extra2;
  record.length = old.length;
  record.data = old.data;
  record.crc = 0;
  record.type = old.type;
  return record;
}

QVL_MEDIA_DATA NarrowMediaData(const QVL_MEDIA_DATA_EX& record) {
  QVL_MEDIA_DATA old{};
  old.number = static_cast<uint32_t>(record.number);
  old.attributes = record.attributes;
  old.time1 = record.time1;
  old.time2 = record.time2;
  old.width = record.width;
  old.height = record.height;
  old.extra1 = record.extra1;
  old.extra2 = record.extra2;
  old.length = record.length;
  old.data = record.data;
  old.type = record.type;
  return old;
}

// The division drops its remainder before the multiplication: qv 2000 at 30 fps gives 66 x 128 =
// 8448, and 500 at 25 gives 2560, raised to 4096. The 64-bit product cannot wrap before the clamp,
// and refused inputs end up at the minimum too.
uint32_t BroadcastPieceSize(int64_t channel_id, int32_t substreams, uint32_t qv, uint32_t fps) {
  uint64_t size = 0;
  if (channel_id != -1 && substreams > 0 && fps != 0) size = uint64_t{qv} / fps * 128;
  return static_cast<uint32_t>(std::clamp<uint64_t>(size, kPieceSizeMin, kPieceSizeMax));
}

std::vector<QVL_MEDIA_DATA_EX> SplitIntoPieces(const QVL_MEDIA_DATA_EX& unit, uint32_t piece_size) {
  // Signed 64-bit values let length - piece go negative for a short unit; unsigned arithmetic
  // would wrap and split it.
  const int64_t length = unit.length;
  const int64_t piece = std::clamp<uint32_t>(piece_size, kPieceSizeMin, kPieceSizeMax);
  const bool key_frame = (unit.attributes & kMediaKeyFrame) != 0;
  // A cut needs more than a quarter piece left over after the first. With pieces of 4096, a unit
  // of 5120 bytes stays whole and one of 5121 becomes 4096 and 1025.
  const bool split = unit.type == kMediaVideo && unit.data != nullptr && (key_frame || length > piece) &&
                     piece / 4 < length - piece;
  if (!split) return {unit};
  std::vector<QVL_MEDIA_DATA_EX> pieces;
  // Rounded up: 10000 bytes in pieces of 4096 make three, of 4096, 4096 and 1808.
  pieces.reserve(static_cast<size_t>((length + piece - 1) / piece));
  for (int64_t offset = 0; offset < length; offset += piece) {
    QVL_MEDIA_DATA_EX part = unit;
    part.sequence = 0;
    part.crc = 0;
    part.type = kMediaVideo;
    part.data = unit.data + offset;
    part.length = static_cast<uint32_t>(std::min(piece, length - offset));
    // Only the first piece carries the unit's own attributes, which the join takes from there. A
    // split unit has at least two pieces, so the first is never also the last.
    if (offset == 0) {
      part.attributes = unit.attributes | kMediaPiece | kMediaPieceFirst;
    } else if (offset + piece >= length) {
      part.attributes = kMediaPiece | kMediaPieceLast;
    } else {
      part.attributes = kMediaPiece | kMediaPieceMiddle;
    }
    pieces.push_back(part);
  }
  return pieces;
}

uint32_t WriteMediaData(const QVL_MEDIA_DATA_EX& unit, bool piece_mode, uint32_t piece_size, const CasterWrite& caster) {
  if (!caster) return kResultInvalidLength;
  if (!piece_mode) return caster(unit);
  for (const QVL_MEDIA_DATA_EX& part : SplitIntoPieces(unit, piece_size)) {
    // Pieces sent before an error are not taken back; a reader drops such an unfinished unit when
    // the next first piece or whole unit arrives.
    if (uint32_t rc = caster(part); rc != 0) return rc;
  }
  return kResultOk;
}

void SleepJoinSlice() { std::this_thread::sleep_for(std::chrono::milliseconds(kPieceJoinWaitMs)); }

namespace {

bool ValidType(uint32_t type) { return type == kMediaVideo || type == kMediaAudio || type == kMediaAny; }

// The unit being joined from its pieces.
class Join {
 public:
  // Frees the gathered pieces on the early returns of JoinPieces; after Hand there is nothing left
  // to free.
  ~Join() { Drop(); }
  bool active() const { return active_; }
  void Drop() {
    QVL_FreeMediaDataEx(&unit_);
    capacity_ = 0;
    active_ = false;
  }
  // Takes over the first piece (its payload becomes the join's).
  void Start(QVL_MEDIA_DATA_EX& first) {
    Drop();
    unit_ = first;
    capacity_ = first.length;
    // Leaves the join as the payload's one owner, so the block is not freed twice.
    first = {};
    active_ = true;
  }
  // Appends a later piece (the caller frees it); false when the append fails. The block
  // grows by doubling, so a unit of many pieces is not copied once per piece.
  bool Append(const QVL_MEDIA_DATA_EX& piece) {
    // Summed in 64 bits, since a 32-bit sum could wrap and pass the limit check.
    const uint64_t length = uint64_t{unit_.length} + piece.length;
    if (length > kJoinedUnitLimit || (piece.length > 0 && piece.data == nullptr)) return false;
    if (length > capacity_) {
      // Two pieces of 4096 give a capacity of 8192; a third of 1808 needs 10000 and doubles it to
      // 16384. The limit caps the doubling, so 20 MiB grows to 32 and not 40.
      const uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(length, uint64_t{capacity_} * 2), kJoinedUnitLimit);
      uint8_t* grown = ResizePayloadBlock(unit_.data, capacity);
      if (grown == nullptr) return false;
      unit_.data = grown;
      capacity_ = static_cast<uint32_t>(capacity);
    }
    if (piece.length > 0) std::memcpy(unit_.data + unit_.length, piece.data, piece.length);
    unit_.length = static_cast<uint32_t>(length);
    return true;
  }
  int64_t number() const { return unit_.number; }
  void Hand(QVL_MEDIA_DATA_EX* out) {
    *out = unit_;
    unit_ = {};
    capacity_ = 0;
    active_ = false;
  }

 private:
  QVL_MEDIA_DATA_EX unit_{};
  uint32_t capacity_ = 0;
  bool active_ = false;
};

// The wait count covers the whole call and does not restart when a piece arrives, so a slow
// trickle cannot hold the host beyond 100 waits. An empty queue with no join begun returns at
// once.
uint32_t JoinPieces(CQVLMediaQueue& queue, uint32_t type, QVL_MEDIA_DATA_EX* out, const JoinWait& wait) {
  Join join;
  int waits = 0;
  for (;;) {
    QVL_MEDIA_DATA_EX unit{};
    uint32_t rc = queue.GetData(type, &unit);
    if (rc == kResultQueueEmpty) {
      if (!join.active()) return rc;
      if (++waits > kPieceJoinWaits) {
        WEX_LOG_ERROR("error:waiting for getting media data too long");
        return kResultQueueEmpty;
      }
      wait();
      continue;
    }
    if (rc != 0) {
      WEX_LOG_ERROR("error[0x%08X]:get media data", rc);
      return rc;
    }
    if ((unit.attributes & kMediaPiece) == 0) {
      // A whole unit ends any unfinished join and is delivered in its place.
      join.Drop();
      *out = unit;
      return kResultOk;
    }
    if ((unit.attributes & kMediaPieceFirst) != 0) {
      join.Start(unit);
      continue;
    }
    const bool middle = (unit.attributes & kMediaPieceMiddle) != 0;
    const bool last = (unit.attributes & kMediaPieceLast) != 0;
    if (middle || last) {
      // A later piece must follow its first piece and share its number. If the join holds number 7
      // and a piece of 8 comes, both are discarded and reading goes on.
      if (!join.active() || unit.number != join.number()) {
        WEX_LOG_ERROR("error:invalid packet(%lld,%lld)", static_cast<long long>(unit.number),
                      static_cast<long long>(join.active() ? join.number() : -1));
        join.Drop();
      } else if (!join.Append(unit)) {
        WEX_LOG_ERROR("error[0x%08X]:append data", kResultNoMemory);
        join.Drop();
      } else if (last) {
        // Append copied the bytes, so the piece's own block is freed before the joined unit goes
        // out.
        QVL_FreeMediaDataEx(&unit);
        join.Hand(out);
        return kResultOk;
      }
    }
    QVL_FreeMediaDataEx(&unit);  // a piece without a mark is discarded
  }
}

}  // namespace

// Arguments are checked before the queue is touched, so a refused call consumes no unit.
uint32_t ReadMediaData(CQVLMediaQueue& queue, uint32_t type, bool piece_mode, QVL_MEDIA_DATA_EX* out,
                       const JoinWait& wait) {
  if (out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kResultInvalidArgument;
  }
  if (!ValidType(type)) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return kResultInvalidArgument;
  }
  return piece_mode ? JoinPieces(queue, type, out, wait) : queue.GetData(type, out);
}

uint32_t PeekMediaData(CQVLMediaQueue& queue, uint32_t type, QVL_MEDIA_DATA_EX* out) {
  if (out == nullptr) return kResultInvalidArgument;
  switch (type) {
    case kMediaVideo: return queue.PeekVideoData(out);
    case kMediaAudio: return queue.PeekAudioData(out);
    case kMediaAny: return queue.PeekAnyData(out);
    default:
      // A success that delivered nothing would leave the host reading an empty record.
      WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
      return kResultInvalidArgument;
  }
}

// The peeked record has its own payload to free, so the attributes are saved first. A unit whose
// attribute word is 0 gives the same answer as no unit.
uint32_t PeekVideoAttributes(CQVLMediaQueue& queue) {
  QVL_MEDIA_DATA_EX unit{};
  if (queue.PeekVideoData(&unit) != 0) return 0;
  const uint32_t attributes = unit.attributes;
  QVL_FreeMediaDataEx(&unit);
  return attributes;
}

// A plain cast would turn the largest 64-bit value into -1; the minimum makes it the largest
// signed value.
void SetQueueDataLimit(CQVLMediaQueue& queue, uint64_t bytes) {
  queue.SetDataLimit(static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())));
}

}  // namespace qvl
