// Media records as the host hands them in and takes them out: copies, the older record
// form, the split of large video units into pieces for broadcasting and their join when
// a viewer reads them back, and the queue operations behind the host's media exports.
// Pure functions over records and a queue; the channel (its piece mode, its caster) is
// the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvl/peloqvl.h"

namespace qvl {

class CQVLMediaQueue;

// The piece bits of a split unit, as the public header names them.
inline constexpr uint32_t kMediaPiece = QVL_MEDIA_ATTR_PIECE;
inline constexpr uint32_t kMediaPieceFirst = QVL_MEDIA_ATTR_PIECE_FIRST;
inline constexpr uint32_t kMediaPieceMiddle = QVL_MEDIA_ATTR_PIECE_MIDDLE;
inline constexpr uint32_t kMediaPieceLast = QVL_MEDIA_ATTR_PIECE_LAST;
inline constexpr uint32_t kPieceSizeMin = 4096;
inline constexpr uint32_t kPieceSizeMax = 262144;
// A join gives up after this many empty reads, each followed by a wait of this length.
inline constexpr int kPieceJoinWaits = 100;
inline constexpr int kPieceJoinWaitMs = 10;
// Pieces come from peers: a joined unit larger than this is dropped.
inline constexpr uint32_t kJoinedUnitLimit = 32u << 20;
// Payload copies refuse this length and more.
inline constexpr uint32_t kMediaCopyLimit = 0x40000000;

// Deep copy: every field, the payload into a new block (freed with QVL_FreeMediaDataEx).
// 0xE0000001 for a payload of kMediaCopyLimit or more or without bytes, 0xE0000002 when
// memory runs out; `dst` then has every field but an empty payload.
uint32_t CopyMediaData(const QVL_MEDIA_DATA_EX& src, QVL_MEDIA_DATA_EX* dst);

// The older record and the current one: sequence 0, CRC 0 and the number widened one way;
// sequence and CRC dropped and the number truncated to 32 bits the other.
QVL_MEDIA_DATA_EX WidenMediaData(const QVL_MEDIA_DATA& old);
QVL_MEDIA_DATA NarrowMediaData(const QVL_MEDIA_DATA_EX& record);

// The piece size of a channel: (qV / fps) x 128 bytes, 0 when the channel id is -1, the
// sub-stream count is not positive or fps is 0, then clamped to [4096, 262144].
uint32_t BroadcastPieceSize(int64_t channel_id, int32_t substreams, uint32_t qv, uint32_t fps);

// The records a write sends for `unit` in piece mode: the unit itself, or its pieces
// (payloads pointing into the unit's bytes, which must outlive them).
std::vector<QVL_MEDIA_DATA_EX> SplitIntoPieces(const QVL_MEDIA_DATA_EX& unit, uint32_t piece_size);

// The caster's write: numbers and copies a record; 0 or its error.
using CasterWrite = std::function<uint32_t(const QVL_MEDIA_DATA_EX&)>;

// Writes a unit through the caster (empty: kResultInvalidLength), split in piece mode. The
// first caster error ends the write and is returned.
uint32_t WriteMediaData(const QVL_MEDIA_DATA_EX& unit, bool piece_mode, uint32_t piece_size, const CasterWrite& caster);

// The wait between two empty reads of a join (10 ms; tests pass their own).
using JoinWait = std::function<void()>;
void SleepJoinSlice();

// The next unit of `type` (1 video, 2 audio, 3 any) for the host; in piece mode pieces
// are joined first. 0 with `out` filled (the host frees it), 0xE0000304 nothing to read
// (also when a join stalled), 0xE0000001 for a null out or another type (out untouched),
// else the queue's error.
uint32_t ReadMediaData(CQVLMediaQueue& queue, uint32_t type, bool piece_mode, QVL_MEDIA_DATA_EX* out,
                       const JoinWait& wait = SleepJoinSlice);
// The same without moving the reader and without joining; another type is refused.
uint32_t PeekMediaData(CQVLMediaQueue& queue, uint32_t type, QVL_MEDIA_DATA_EX* out);
// The attribute word of the next video unit, 0 when there is none.
uint32_t PeekVideoAttributes(CQVLMediaQueue& queue);

// The host's byte limit, saturated into the queue's range (the queue applies its bounds).
void SetQueueDataLimit(CQVLMediaQueue& queue, uint64_t bytes);

}  // namespace qvl
