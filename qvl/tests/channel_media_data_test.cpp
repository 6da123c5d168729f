// Media records through the host's side of a channel: copies, the older record, piece
// split on writing and the join on reading, peeks and the byte limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "channel/media_data.h"
#include "channel/media_queue.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "wire/media_record.h"
#include "wire/payload_blocks.h"

namespace qvl {
namespace {

// Field order of the older record, natural layout.
static_assert(offsetof(QVL_MEDIA_DATA, number) == 0);
// Only the first field has a fixed offset. The rest compare neighbours, so the chain proves the
// order of the whole record while leaving room for padding that differs between platforms.
static_assert(offsetof(QVL_MEDIA_DATA, attributes) < offsetof(QVL_MEDIA_DATA, time1));
static_assert(offsetof(QVL_MEDIA_DATA, time1) < offsetof(QVL_MEDIA_DATA, time2));
static_assert(offsetof(QVL_MEDIA_DATA, time2) < offsetof(QVL_MEDIA_DATA, width));
static_assert(offsetof(QVL_MEDIA_DATA, width) < offsetof(QVL_MEDIA_DATA, height));
static_assert(offsetof(QVL_MEDIA_DATA, height) < offsetof(QVL_MEDIA_DATA, extra1));
static_assert(offsetof(QVL_MEDIA_DATA, extra1) < offsetof(QVL_MEDIA_DATA, extra2));
static_assert(offsetof(QVL_MEDIA_DATA, extra2) < offsetof(QVL_MEDIA_DATA, length));
static_assert(offsetof(QVL_MEDIA_DATA, length) < offsetof(QVL_MEDIA_DATA, data));
static_assert(offsetof(QVL_MEDIA_DATA, data) < offsetof(QVL_MEDIA_DATA, type));

// The step of 31 runs through all 256 byte values before it repeats, and the i >> 8 term shifts
// each following block of 256 by one. A piece starting at 4096 therefore begins 16 higher than the
// one at 0, so a join that swaps or repeats 4096-byte pieces fails the byte comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

// The record borrows the payload: data points into the vector, which must outlive the record and
// not be resized. Sequence and crc stay zero. The times follow from the number, so number 9 gives
// time1 2999997 and time2 2999998.
QVL_MEDIA_DATA_EX Record(uint32_t type, int64_t number, uint32_t attributes, std::vector<uint8_t>& payload) {
  QVL_MEDIA_DATA_EX record{};
  record.number = number;
  record.attributes = attributes;
  record.time1 = number * 333'333;
  record.time2 = record.time1 + 1;
  record.width = 1280;
  record.height = 720;
  record.extra1 = 3;
  record.extra2 = 4;
  record.length = static_cast<uint32_t>(payload.size());
  record.data = payload.data();
  record.type = type;
  return record;
}

// What the caster does with a written record, ending in the viewer's queue: numbered by
// sequence, stored in wire form.
class QueueCaster {
 public:
  explicit QueueCaster(CQVLMediaQueue& queue) : queue_(queue) {}
  uint32_t operator()(const QVL_MEDIA_DATA_EX& record) {
    // The record comes in as const, so the sequence goes into a copy. The counter moves on even
    // when the record is refused below.
    QVL_MEDIA_DATA_EX numbered = record;
    numbered.sequence = next_++;
    // The buffer has to hold the payload plus the fixed overhead of the wire form. The unit is
    // deleted here only if filling or parsing it fails; once given to AddData it is not touched
    // again.
    auto* unit = new CQVLStreamData(record.type, record.length + kMediaRecordOverhead);
    if (CQVLStreamData::SerializeMediaData({unit->buffer().data, unit->buffer().length}, &numbered, 0) != 0 ||
        unit->ReadReceived(0) != 0) {
      delete unit;
      return kResultInvalidArgument;
    }
    return queue_.AddData(unit);
  }

 private:
  CQVLMediaQueue& queue_;
  // Starting at 1 keeps queued records apart from the zero sequence that a split leaves in its
  // pieces.
  int64_t next_ = 1;
};

// The expected size is qv / fps x 128, held between 4096 and 262144. For example, 31 x 128 = 3968
// is raised to 4096, and 2049 x 128 = 262272 is cut to 262144. Missing inputs give the minimum
// instead of an error, which also avoids a division by a zero frame rate.
TEST(MediaDataTest, PieceSizeFollowsTheChannelAndItsBounds) {
  struct Case {
    int64_t channel_id;
    int32_t substreams;
    uint32_t qv, fps, expected;
  };
  const Case cases[] = {
      {-1, 4, 3000, 30, kPieceSizeMin},       // no channel id
      {5, 0, 3000, 30, kPieceSizeMin},        // no sub-streams
      {5, 4, 3000, 0, kPieceSizeMin},         // no frame rate
      {5, 4, 3000, 30, 12800},                // 100 x 128
      {5, 4, 32 * 30, 30, 4096},              // exactly the floor
      {5, 4, 31 * 30, 30, 4096},              // below it
      {5, 4, 2048, 1, 262144},                // exactly the ceiling
      {5, 4, 2049, 1, 262144},                // above it
      {5, 4, 65535, 1, kPieceSizeMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BroadcastPieceSize(c.channel_id, c.substreams, c.qv, c.fps), c.expected)
        << c.channel_id << " " << c.substreams << " " << c.qv << "/" << c.fps;
  }
}

TEST(MediaDataTest, SplitTable) {
  constexpr uint32_t kFirst = kMediaPiece | kMediaPieceFirst;
  constexpr uint32_t kMiddle = kMediaPiece | kMediaPieceMiddle;
  constexpr uint32_t kLast = kMediaPiece | kMediaPieceLast;
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t attributes;
    size_t length;
    uint32_t piece;
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> marks;  // attribute words of the records sent
  };
  // The extra bit beside the key frame bit shows that the first piece keeps the unit's whole
  // attribute word, while later pieces carry piece marks alone.
  const uint32_t key = kMediaKeyFrame | 0x20;
  // A unit goes whole up to a piece and a quarter: with 4096 that is 5120 bytes, and 5121 splits
  // into 4096 and 1025. The allowance applies to the whole unit and not to the tail, so 8193 bytes
  // still end in a one-byte piece. An exact multiple produces no empty last piece.
  const Case cases[] = {
      {"key frame, a quarter piece beyond", kMediaVideo, key, 5000, 4096, {5000}, {key}},
      {"key frame, more than a quarter beyond", kMediaVideo, key, 6000, 4096, {4096, 1904}, {key | kFirst, kLast}},
      {"small key frame", kMediaVideo, key, 100, 4096, {100}, {key}},
      {"frame of exactly a quarter beyond", kMediaVideo, 0, 5120, 4096, {5120}, {0}},
      {"frame a byte more", kMediaVideo, 0, 5121, 4096, {4096, 1025}, {kFirst, kLast}},
      {"three full pieces at the ceiling", kMediaVideo, 0, 3 * 262144, 262144, {262144, 262144, 262144},
       {kFirst, kMiddle, kLast}},
      {"a one-byte last piece", kMediaVideo, 0, 2 * 4096 + 1, 4096, {4096, 4096, 1}, {kFirst, kMiddle, kLast}},
      {"piece size below the floor counts as the floor", kMediaVideo, 0, 6000, 100, {4096, 1904}, {kFirst, kLast}},
      {"audio is never split", kMediaAudio, 0, 100000, 4096, {100000}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = Bytes(c.length, 1);
    QVL_MEDIA_DATA_EX unit = Record(c.type, 9, c.attributes, payload);
    // Nonzero values, so that the check below can tell a cleared sequence and crc from ones that
    // were never set.
    unit.sequence = 77;
    unit.crc = 0x1234;
    std::vector<QVL_MEDIA_DATA_EX> sent = SplitIntoPieces(unit, c.piece);
    std::vector<uint32_t> lengths, marks;
    size_t offset = 0;
    for (const QVL_MEDIA_DATA_EX& part : sent) {
      lengths.push_back(part.length);
      marks.push_back(part.attributes);
      // Pieces point into the caller's payload instead of copying it, so the payload must outlive
      // them. The unary plus hands the test macro a temporary value, since a reference cannot bind
      // to a packed field.
      EXPECT_EQ(+part.data, payload.data() + offset) << c.name;
      EXPECT_EQ(+part.number, 9) << c.name;
      EXPECT_EQ(int64_t{part.time1}, int64_t{unit.time1}) << c.name;
      EXPECT_EQ(part.width, 1280) << c.name;
      // A checksum of the whole unit would not fit a part of it, and the caster numbers each piece
      // itself, so both fields are cleared on a split.
      if (sent.size() > 1) {
        EXPECT_EQ(+part.sequence, 0) << c.name;
        EXPECT_EQ(+part.crc, 0u) << c.name;
      }
      offset += part.length;
    }
    EXPECT_EQ(offset, c.length) << c.name;
    EXPECT_EQ(lengths, c.lengths) << c.name;
    EXPECT_EQ(marks, c.marks) << c.name;
  }
}

TEST(MediaDataTest, PiecesWrittenThroughTheCasterAreJoinedBackByteIdentical) {
  // The lengths cover a short tail (4096 + 1904), an exact multiple, seven pieces with a 13-byte
  // tail, and two pieces of the largest size followed by 70000 bytes.
  for (size_t length : {size_t{6000}, size_t{4096 * 3}, size_t{4096 * 7 + 13}, size_t{262144 * 2 + 70000}}) {
    CQVLMediaQueue queue;
    QueueCaster caster(queue);
    std::vector<uint8_t> frame = Bytes(length, static_cast<uint8_t>(length));
    std::vector<uint8_t> audio = Bytes(300, 7);
    std::vector<uint8_t> small = Bytes(1000, 9);
    const uint32_t piece = length > 100000 ? 262144 : 4096;
    // Passing the caster by reference keeps one counter across the three writes; a copy would
    // count on its own and repeat sequence numbers.
    ASSERT_EQ(WriteMediaData(Record(kMediaVideo, 1, kMediaKeyFrame, frame), true, piece, std::ref(caster)), 0u);
    ASSERT_EQ(WriteMediaData(Record(kMediaVideo, 2, 0, small), true, piece, std::ref(caster)), 0u);
    ASSERT_EQ(WriteMediaData(Record(kMediaAudio, 1, 0, audio), true, piece, std::ref(caster)), 0u);
    // Two pieces at the least, plus the small frame and the audio, make four or more; an unsplit
    // frame would leave exactly three.
    ASSERT_GT(queue.size(), 3u);  // the frame went as pieces

    QVL_MEDIA_DATA_EX out{};
    ASSERT_EQ(ReadMediaData(queue, kMediaAny, true, &out), 0u) << length;
    EXPECT_EQ(+out.number, 1);
    // The joined unit keeps the first piece's attributes, marks included, so the first-piece mark
    // on a record that was read does not mean that data is still to come.
    EXPECT_EQ(+out.attributes, kMediaKeyFrame | kMediaPiece | kMediaPieceFirst);
    ASSERT_EQ(+out.length, length);
    EXPECT_EQ(std::memcmp(+out.data, frame.data(), length), 0);
    // The caller owns the payload it read. It must be freed before the record is reused, or the
    // next read overwrites the only pointer to it.
    QVL_FreeMediaDataEx(&out);

    ASSERT_EQ(ReadMediaData(queue, kMediaAny, true, &out), 0u);
    EXPECT_EQ(+out.number, 2);
    EXPECT_EQ(+out.attributes, 0u);
    ASSERT_EQ(+out.length, small.size());
    EXPECT_EQ(std::memcmp(+out.data, small.data(), small.size()), 0);
    QVL_FreeMediaDataEx(&out);

    ASSERT_EQ(ReadMediaData(queue, kMediaAny, true, &out), 0u);
    EXPECT_EQ(+out.type, kMediaAudio);
    QVL_FreeMediaDataEx(&out);
    EXPECT_EQ(ReadMediaData(queue, kMediaAny, true, &out), kResultQueueEmpty);
  }
}

// Writes the pieces of one frame but holds back the ones from `held` on.
std::vector<QVL_MEDIA_DATA_EX> WriteFrame(QueueCaster& caster, std::vector<uint8_t>& frame, int64_t number,
                                          size_t held) {
  std::vector<QVL_MEDIA_DATA_EX> pieces = SplitIntoPieces(Record(kMediaVideo, number, 0, frame), 4096);
  for (size_t i = 0; i < held && i < pieces.size(); ++i) caster(pieces[i]);
  // The held pieces still point into the frame, so the caller must keep it alive until they are
  // written. Taking the smaller count keeps the start iterator within the vector when more is
  // asked for than there are pieces.
  return {pieces.begin() + static_cast<std::ptrdiff_t>(std::min(held, pieces.size())), pieces.end()};
}

TEST(MediaDataTest, AMissingPieceEndsTheJoinAfterItsWaits) {
  CQVLMediaQueue queue;
  QueueCaster caster(queue);
  std::vector<uint8_t> frame = Bytes(4096 * 3, 2);
  WriteFrame(caster, frame, 1, 2);  // the last piece never comes
  int waits = 0;
  QVL_MEDIA_DATA_EX out{};
  out.number = 55;
  EXPECT_EQ(ReadMediaData(queue, kMediaVideo, true, &out, [&] { ++waits; }), kResultQueueEmpty);
  EXPECT_EQ(waits, kPieceJoinWaits);
  EXPECT_EQ(+out.number, 55);  // untouched
  // Nothing waits when no join is in progress.
  waits = 0;
  // The failed join has already taken its pieces off the queue, so this read finds nothing to
  // start from and returns at once.
  EXPECT_EQ(ReadMediaData(queue, kMediaVideo, true, &out, [&] { ++waits; }), kResultQueueEmpty);
  EXPECT_EQ(waits, 0);
}

TEST(MediaDataTest, APieceThatArrivesDuringTheWaitCompletesTheJoin) {
  CQVLMediaQueue queue;
  QueueCaster caster(queue);
  std::vector<uint8_t> frame = Bytes(4096 * 2 + 2000, 3);
  // 10192 bytes make pieces of 4096, 4096 and 2000. One is queued now and two are held, delivered
  // at waits 5 and 10, hence the ten waits expected below.
  std::vector<QVL_MEDIA_DATA_EX> held = WriteFrame(caster, frame, 1, 1);
  int waits = 0;
  QVL_MEDIA_DATA_EX out{};
  ASSERT_EQ(ReadMediaData(queue, kMediaVideo, true, &out,
                          [&] {
                            // One piece per few waits, as a slow parent delivers them.
                            if (++waits % 5 == 0 && !held.empty()) {
                              // This adds to the queue from inside the read that is waiting on it,
                              // so the read has to look at the queue again after each wait.
                              caster(held.front());
                              held.erase(held.begin());
                            }
                          }),
            0u);
  EXPECT_EQ(waits, 10);
  ASSERT_EQ(+out.length, frame.size());
  EXPECT_EQ(std::memcmp(+out.data, frame.data(), frame.size()), 0);
  QVL_FreeMediaDataEx(&out);
}

TEST(MediaDataTest, PiecesThatDoNotMatchAreDropped) {
  constexpr uint32_t kMiddle = kMediaPiece | kMediaPieceMiddle;
  constexpr uint32_t kLast = kMediaPiece | kMediaPieceLast;
  CQVLMediaQueue queue;
  QueueCaster caster(queue);
  std::vector<uint8_t> bytes = Bytes(500, 4);
  caster(Record(kMediaVideo, 1, kLast, bytes));                                // last without a first
  caster(Record(kMediaVideo, 2, kMediaPiece, bytes));                          // no mark at all
  caster(Record(kMediaVideo, 3, kMediaPiece | kMediaPieceFirst, bytes));       // a first ...
  caster(Record(kMediaVideo, 4, kMiddle, bytes));                              // ... followed by another unit's middle
  caster(Record(kMediaVideo, 4, kLast, bytes));                                // and last: no partial unit left
  caster(Record(kMediaVideo, 5, kMediaPiece | kMediaPieceFirst, bytes));       // a first ...
  caster(Record(kMediaVideo, 6, kMediaKeyFrame, bytes));                       // ... cut by a whole unit
  QVL_MEDIA_DATA_EX out{};
  // A single read works through all seven records and reports no error for the six it drops. The
  // length of 500 checked below shows that nothing from unit 5 was put in front of unit 6.
  ASSERT_EQ(ReadMediaData(queue, kMediaVideo, true, &out), 0u);
  EXPECT_EQ(+out.number, 6);
  EXPECT_EQ(+out.attributes, kMediaKeyFrame);
  EXPECT_EQ(+out.length, bytes.size());
  QVL_FreeMediaDataEx(&out);
  EXPECT_EQ(ReadMediaData(queue, kMediaVideo, true, &out), kResultQueueEmpty);
}

TEST(MediaDataTest, AJoinThatGrowsPastItsBoundIsDropped) {
  CQVLMediaQueue queue;
  QueueCaster caster(queue);
  std::vector<uint8_t> piece = Bytes(262144, 5);
  caster(Record(kMediaVideo, 1, kMediaPiece | kMediaPieceFirst, piece));
  // The counter holds the bytes queued so far, so the loop ends only once the first piece and the
  // middles together exceed the limit.
  for (uint32_t sent = 262144; sent <= kJoinedUnitLimit; sent += 262144) {
    caster(Record(kMediaVideo, 1, kMediaPiece | kMediaPieceMiddle, piece));
  }
  // By now the join has been given up, so this piece has no first to belong to and must be dropped
  // too.
  caster(Record(kMediaVideo, 1, kMediaPiece | kMediaPieceLast, piece));
  std::vector<uint8_t> next = Bytes(10, 6);
  caster(Record(kMediaVideo, 2, 0, next));
  QVL_MEDIA_DATA_EX out{};
  ASSERT_EQ(ReadMediaData(queue, kMediaVideo, true, &out), 0u);
  EXPECT_EQ(+out.number, 2);
  QVL_FreeMediaDataEx(&out);
}

TEST(MediaDataTest, WritesNeedACasterAndStopAtItsFirstError) {
  std::vector<uint8_t> frame = Bytes(4096 * 4, 7);
  const QVL_MEDIA_DATA_EX unit = Record(kMediaVideo, 1, 0, frame);
  EXPECT_EQ(WriteMediaData(unit, false, 4096, nullptr), kResultInvalidLength);
  EXPECT_EQ(WriteMediaData(unit, true, 4096, nullptr), kResultInvalidLength);
  int calls = 0;
  auto failing_second = [&](const QVL_MEDIA_DATA_EX&) -> uint32_t { return ++calls == 2 ? 0xE0000123u : 0u; };
  // The frame makes four pieces, so stopping at two calls shows that the rest were never offered.
  // The caster's own error code comes back unchanged.
  EXPECT_EQ(WriteMediaData(unit, true, 4096, failing_second), 0xE0000123u);
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_EQ(WriteMediaData(unit, false, 4096, failing_second), 0u);  // whole, one call
  EXPECT_EQ(calls, 1);
}

TEST(MediaDataTest, ReadsAndPeeksRefuseOtherTypesAndLeaveTheRecord) {
  CQVLMediaQueue queue;
  QueueCaster caster(queue);
  std::vector<uint8_t> bytes = Bytes(64, 8);
  caster(Record(kMediaVideo, 1, kMediaKeyFrame, bytes));
  for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) {
    for (bool piece_mode : {false, true}) {
      QVL_MEDIA_DATA_EX out{};
      out.number = 42;
      EXPECT_EQ(ReadMediaData(queue, type, piece_mode, &out), kResultInvalidArgument) << type;
      EXPECT_EQ(+out.number, 42);
    }
    QVL_MEDIA_DATA_EX out{};
    out.number = 42;
    EXPECT_EQ(PeekMediaData(queue, type, &out), kResultInvalidArgument) << type;
    EXPECT_EQ(+out.number, 42);
  }
  EXPECT_EQ(ReadMediaData(queue, kMediaVideo, false, nullptr), kResultInvalidArgument);
  EXPECT_EQ(PeekMediaData(queue, kMediaVideo, nullptr), kResultInvalidArgument);

  // The result is the waiting video record's attribute word, and zero once the queue is empty, so
  // zero alone does not tell an empty queue from a record without attributes.
  EXPECT_EQ(PeekVideoAttributes(queue), kMediaKeyFrame);
  QVL_MEDIA_DATA_EX peeked{};
  ASSERT_EQ(PeekMediaData(queue, kMediaVideo, &peeked), 0u);
  EXPECT_EQ(peeked.number, 1);
  QVL_FreeMediaDataEx(&peeked);
  QVL_MEDIA_DATA_EX read{};
  ASSERT_EQ(ReadMediaData(queue, kMediaVideo, false, &read), 0u);  // the peek did not move it
  EXPECT_EQ(read.number, 1);
  QVL_FreeMediaDataEx(&read);
  EXPECT_EQ(PeekVideoAttributes(queue), 0u);
}

TEST(MediaDataTest, ByteLimitIsSaturatedIntoTheQueueBounds) {
  struct Case {
    uint32_t op_mode;
    uint64_t bytes;
    int64_t expected;
  };
  // The limit must be clamped before it becomes signed: the largest 64-bit value would otherwise
  // turn into -1. The mode given to the queue picks the floor, and a value between the bounds
  // passes unchanged.
  const Case cases[] = {
      {0, 1, kMediaByteLimitFloor},
      {kOpModeRelay, 1, kMediaByteLimitRelayFloor},
      {0, 4ull << 30, kMediaByteLimitCeiling},
      {0, std::numeric_limits<uint64_t>::max(), kMediaByteLimitCeiling},
      {kOpModeNoFloors, 1, 1},
      {0, 100'000'000, 100'000'000},
  };
  for (const Case& c : cases) {
    CQVLMediaQueue queue(c.op_mode);
    SetQueueDataLimit(queue, c.bytes);
    EXPECT_EQ(queue.byte_limit(), c.expected) << c.op_mode << " " << c.bytes;
  }
}

TEST(MediaDataTest, CopiesAndConversions) {
  std::vector<uint8_t> bytes = Bytes(300, 9);
  // The number needs more than 32 bits, so the narrowing further down visibly cuts it to 5.
  QVL_MEDIA_DATA_EX source = Record(kMediaVideo, 0x1'0000'0005, kMediaKeyFrame, bytes);
  source.sequence = 12;
  source.crc = 0xABCD;

  QVL_MEDIA_DATA_EX copy{};
  QVL_CopyMediaDataEx(&source, &copy);
  ASSERT_NE(+copy.data, nullptr);
  EXPECT_NE(+copy.data, +source.data);
  EXPECT_EQ(std::memcmp(+copy.data, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(+copy.sequence, 12);
  EXPECT_EQ(+copy.crc, 0xABCDu);
  EXPECT_EQ(+copy.length, 300u);

  QVL_MEDIA_DATA_EX clone{};
  QVL_CloneMediaDataEx(&copy, &clone);
  EXPECT_EQ(+clone.data, +copy.data);  // shared: freed once
  // This releases the block that the clone shares with the copy, whose data pointer now dangles.
  // The copy must not be read or freed until a later call overwrites it.
  QVL_FreeMediaDataEx(&clone);
  EXPECT_EQ(+clone.data, nullptr);
  EXPECT_EQ(+clone.length, 0u);

  QVL_MEDIA_DATA_EX empty = source;
  empty.length = 0;
  empty.data = nullptr;
  EXPECT_EQ(CopyMediaData(empty, &copy), 0u);
  EXPECT_EQ(+copy.data, nullptr);
  QVL_MEDIA_DATA_EX huge = source;
  // The limit itself is already refused. The check has to come before any copying, because the
  // payload behind this length holds only 300 bytes.
  huge.length = kMediaCopyLimit;
  EXPECT_EQ(CopyMediaData(huge, &copy), kResultInvalidArgument);
  EXPECT_EQ(+copy.data, nullptr);
  EXPECT_EQ(+copy.length, 0u);
  QVL_CopyMediaDataEx(nullptr, &copy);
  QVL_CopyMediaDataEx(&source, nullptr);
  QVL_CloneMediaDataEx(nullptr, &copy);

  QVL_MEDIA_DATA old = NarrowMediaData(source);
  EXPECT_EQ(+old.number, 5u);
  EXPECT_EQ(+old.attributes, kMediaKeyFrame);
  EXPECT_EQ(+old.length, 300u);
  EXPECT_EQ(+old.data, +source.data);
  // Widening cannot bring back what narrowing dropped: sequence and crc are zero and the number
  // stays 5. Both records still point at the test's vector, so neither may be freed.
  QVL_MEDIA_DATA_EX back = WidenMediaData(old);
  EXPECT_EQ(+back.sequence, 0);
  EXPECT_EQ(+back.number, 5);
  EXPECT_EQ(+back.crc, 0u);
  EXPECT_EQ(int64_t{back.time1}, int64_t{source.time1});
  EXPECT_EQ(+back.extra2, +source.extra2);
  EXPECT_EQ(+back.type, kMediaVideo);
}

TEST(MediaDataTest, AttributeHelpers) {
  QVL_MEDIA_DATA old{};
  QVL_SetMediaDataAttr(&old, 0x00010001);
  EXPECT_EQ(QVL_GetMediaDataAttr(&old, 0x00010001), 1);
  QVL_ResetMediaDataAttr(&old, 0x1);
  // A query succeeds only if all the bits asked for are set. After the reset 0x00010000 remains,
  // so asking for 0x00010001 fails while the upper bit alone still succeeds.
  EXPECT_EQ(QVL_GetMediaDataAttr(&old, 0x00010001), 0);
  EXPECT_EQ(QVL_GetMediaDataAttr(&old, 0x00010000), 1);
  QVL_MEDIA_DATA_EX record{};
  QVL_SetMediaDataAttrEx(&record, 0x00040004);
  EXPECT_EQ(QVL_GetMediaDataAttrEx(&record, 0x00040000), 1);
  EXPECT_EQ(QVL_GetMediaDataAttrEx(&record, 0x00040001), 0);
  EXPECT_EQ(QVL_GetMediaDataAttr(nullptr, 0), 0);
  EXPECT_EQ(QVL_GetMediaDataAttrEx(nullptr, 0), 0);
  QVL_SetMediaDataAttr(nullptr, 1);
  QVL_ResetMediaDataAttr(nullptr, 1);
  QVL_SetMediaDataAttrEx(nullptr, 1);
  QVL_FreeMediaData(nullptr);
  EXPECT_EQ(QVL_IsQueueEmpty(), 0);

  // The payload is taken from the block allocator because the free call below releases it; a
  // pointer into a vector, as used in the other tests, would not do here.
  old.data = TakePayloadBlock(10);
  old.length = 10;
  QVL_FreeMediaData(&old);
  EXPECT_EQ(+old.data, nullptr);
  EXPECT_EQ(+old.attributes, 0u);
}

}  // namespace
}  // namespace qvl
