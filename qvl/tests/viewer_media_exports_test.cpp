// The viewer's media exports on a registered channel whose queue holds a broadcast in
// pieces: the read joins them, the peek and the older record do not need to, the queue's
// figures and limits answer, and a bad handle gets each export's invalid answer. The
// channel's own start-up helpers: a time in the video converted by the server, and the
// statistics cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "channel/media_data.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kChannel = 0x0000000100000abcull;
// Goes into the channel's `bropt` in SetUp, before the first record is queued.
constexpr uint32_t kPieceMode = 0x2000;
// The largest payload of one record here. The key frame exceeds it and is split; the audio and the
// small frames fit in one record each.
constexpr uint32_t kPiece = 4096;

// The step of 13 is odd, so 256 consecutive bytes take every value once; the seed makes payloads
// of different tests' records start differently.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// A record as a broadcaster hands it in, numbered and stored as the viewer's queue holds it.
class QueueWriter {
 public:
  // Keeps a reference, so the queue must outlive the writer.
  explicit QueueWriter(CQVLMediaQueue& queue) : queue_(queue) {}
  // Called for each record that WriteMediaData hands out. A nonzero result reports a record that
  // could not be serialized or parsed back; otherwise the queue's own answer is passed on.
  uint32_t operator()(const QVL_MEDIA_DATA_EX& record) {
    QVL_MEDIA_DATA_EX numbered = record;
    // One counter runs over video and audio alike, so pieces and whole units share a single
    // sequence: the key frame's four pieces take 1 to 4, the audio 5, the small frames 6 to 8.
    numbered.sequence = next_++;
    auto unit = std::make_unique<CQVLStreamData>(record.type, record.length + kMediaRecordOverhead);
    // Writes the record in its wire form into the unit's buffer, then has the unit parse that
    // buffer as if it had been received.
    if (CQVLStreamData::SerializeMediaData({unit->buffer().data, unit->buffer().length}, &numbered, 0) != 0 ||
        unit->ReadReceived(0) != 0) {
      return kResultInvalidArgument;
    }
    // The queue takes over ownership of the unit here.
    return queue_.AddData(unit.release());
  }

 private:
  CQVLMediaQueue& queue_;
  int64_t next_ = 1;
};

// The record only borrows the payload's memory, so the vector must stay alive and unresized while
// the record is in use. Times follow from the number: frame 4 gets 4 * 333'333 = 1'333'332.
QVL_MEDIA_DATA_EX Record(uint32_t type, int64_t number, uint32_t attributes, std::vector<uint8_t>& payload) {
  QVL_MEDIA_DATA_EX record{};
  record.number = number;
  record.attributes = attributes;
  record.time1 = number * 333'333;
  record.time2 = record.time1;
  record.length = static_cast<uint32_t>(payload.size());
  record.data = payload.data();
  record.type = type;
  return record;
}

class ViewerMediaExports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = std::make_unique<CQVLChannel>();
    channel->SetChannelIds(kChannel);
    QVL_CHANNEL_INFO info{};
    info.bropt = kPieceMode;
    ASSERT_EQ(channel->Info().CopyChannelInfo(&info), kResultOk);
    // Passed below through std::ref, so that every call advances this one writer; a copy per call
    // would start again at sequence 1.
    QueueWriter writer(channel->MediaQueue());
    ASSERT_EQ(WriteMediaData(Record(kMediaVideo, 1, kMediaKeyFrame, frame), true, kPiece, std::ref(writer)), 0u);
    ASSERT_EQ(WriteMediaData(Record(kMediaAudio, 1, 0, audio), true, kPiece, std::ref(writer)), 0u);
    for (int64_t number = 2; number <= 4; ++number) {
      ASSERT_EQ(WriteMediaData(Record(kMediaVideo, number, 0, small), true, kPiece, std::ref(writer)), 0u);
    }
    // The registry takes the channel over; from here on the tests reach it only through the
    // handle.
    handle = ChannelHandles::GetInstance().Register(std::move(channel));
  }
  // The zero result also shows that the test left the handle registered, since releasing one twice
  // is an error.
  void TearDown() override { EXPECT_EQ(QVL_ReleaseChannel(handle), 0u); }

  // 12388 bytes: three full pieces and a last one of 100 bytes.
  std::vector<uint8_t> frame = Bytes(3 * kPiece + 100, 1);
  std::vector<uint8_t> audio = Bytes(300, 2);
  std::vector<uint8_t> small = Bytes(900, 3);
  QVL_CHANNEL_HANDLE handle = nullptr;
};

TEST_F(ViewerMediaExports, AReadJoinsThePiecesAndTheOtherReadsAndFiguresAnswer) {
  // The key frame went in four pieces.
  EXPECT_EQ(QVL_PeekMediaDataAttr(handle), kMediaKeyFrame | kMediaPiece | kMediaPieceFirst);
  QVL_MEDIA_DATA_EX peeked{};
  ASSERT_EQ(QVL_PeekMediaDataEx(handle, 1, &peeked), 0u);
  // The unary plus passes a copy of the field, so the assertion binds no reference to the record's
  // member.
  EXPECT_EQ(+peeked.length, kPiece) << "a peek does not join";
  QVL_FreeMediaDataEx(&peeked);

  QVL_MEDIA_DATA_EX unit{};
  // The 3 admits video and audio, so units come in queue order. The peeks removed nothing: this
  // read still gets the key frame from its first piece.
  ASSERT_EQ(QVL_GetMediaDataEx(handle, 3, &unit), 0u);
  EXPECT_EQ(+unit.number, 1);
  ASSERT_EQ(+unit.length, frame.size());
  EXPECT_EQ(std::memcmp(+unit.data, frame.data(), frame.size()), 0);
  QVL_FreeMediaDataEx(&unit);

  // Frames 2 to 4 lie ahead of the reader: two numbers after the next one.
  EXPECT_EQ(QVL_GetQueueCount(handle, 0, 1), 2u);
  int64_t first = -1, current = -1, final = -1;
  ASSERT_EQ(QVL_GetTimeInfo(handle, 1, &first, &current, &final), 0u);
  // Still the time of frame 1, although that frame has already been read.
  EXPECT_EQ(first, 333'333);
  EXPECT_EQ(final, 4 * 333'333);

  ASSERT_EQ(QVL_GetMediaDataEx(handle, 3, &unit), 0u);
  EXPECT_EQ(+unit.type, kMediaAudio);
  QVL_FreeMediaDataEx(&unit);

  QVL_MEDIA_DATA old{};
  ASSERT_EQ(QVL_GetMediaData(handle, 3, &old), 0u);
  EXPECT_EQ(+old.number, 2u);
  ASSERT_EQ(+old.length, small.size());
  EXPECT_EQ(std::memcmp(+old.data, small.data(), small.size()), 0);
  QVL_FreeMediaData(&old);
  // Takes frames 3 and 4, which leaves nothing unread.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QVL_GetMediaData(handle, 3, &old), 0u);
    QVL_FreeMediaData(&old);
  }
  EXPECT_EQ(QVL_GetMediaData(handle, 3, &old), kResultQueueEmpty);
  // Null because the last free reset the pointer and the failed read wrote nothing over it.
  EXPECT_EQ(+old.data, nullptr) << "untouched on error";

  EXPECT_EQ(QVL_ClearPastQueue(handle), 0u);
  EXPECT_EQ(QVL_GetQueueCount(handle, 0, 1), 0u);
}

TEST_F(ViewerMediaExports, TheQueueLimitsStayWithinTheQueuesBounds) {
  // An out-of-range limit is accepted and clamped, so only reading it back shows the value in
  // force: 60 MiB at the low end, 1800 MiB at the high end.
  EXPECT_EQ(QVL_SetQueueDataLimit(handle, 1), 0u);
  EXPECT_EQ(QVL_GetQueueDataLimit(handle), 62914560u);
  EXPECT_EQ(QVL_SetQueueDataLimit(handle, ~uint64_t{0}), 0u);
  EXPECT_EQ(QVL_GetQueueDataLimit(handle), 1887436800u);
  EXPECT_EQ(QVL_SetQueueTimeLimit(handle, 0, 100), 0u);
  EXPECT_EQ(QVL_SetTimeBase(handle, 0), 0u);
}

// Exports that return a result code answer kResultInvalidArgument; those that return a figure
// answer 0, which a caller cannot tell from an empty queue's count.
TEST(ViewerMediaExportsInvalid, ABadHandleGetsEachExportsInvalidAnswer) {
  QVL_MEDIA_DATA_EX unit{};
  QVL_MEDIA_DATA old{};
  int64_t time = 0;
  EXPECT_EQ(QVL_GetMediaData(nullptr, 3, &old), kResultInvalidArgument);
  EXPECT_EQ(QVL_PeekMediaDataEx(nullptr, 3, &unit), kResultInvalidArgument);
  EXPECT_EQ(QVL_PeekMediaDataAttr(nullptr), 0u);
  EXPECT_EQ(QVL_GetQueueCount(nullptr, 0, 3), 0u);
  EXPECT_EQ(QVL_GetQueueTimeGap(nullptr, 0, 1), 0);
  EXPECT_EQ(QVL_GetTimeInfo(nullptr, 1, &time, &time, &time), kResultInvalidArgument);
  EXPECT_EQ(QVL_SetTimeBase(nullptr, 0), kResultInvalidArgument);
  EXPECT_EQ(QVL_GetAveFPS(nullptr), 0);
  EXPECT_EQ(QVL_SetQueueTimeLimit(nullptr, 0, 60), kResultInvalidArgument);
  EXPECT_EQ(QVL_SetQueueDataLimit(nullptr, 1), kResultInvalidArgument);
  EXPECT_EQ(QVL_GetQueueDataLimit(nullptr), 0u);
  EXPECT_EQ(QVL_ClearPastQueue(nullptr), kResultInvalidArgument);
}

TEST(ViewerChannelHelpers, TheServerConvertsAVideoTimeIntoASequence) {
  testsupport::qvl::QvlServerImitation imitation;
  imitation.SetConvertedSequence(123456);
  ASSERT_TRUE(imitation.Start("127.0.0.1"));
  CQVLChannel channel;
  channel.SetChannelIds(kChannel);
  CQVLPeer server(&channel);
  server.ipv4 = u"127.0.0.1";
  // Known only once the imitation has started.
  server.port = imitation.port();
  uint64_t sequence = 0;
  ASSERT_EQ(channel.ConvertVideoTimeToSeq(server, 90'000'000, &sequence), kResultOk);
  EXPECT_EQ(sequence, 123456u);
  auto requests = imitation.Messages(QvlMsg::QVL_CONV_REQ);
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request went out, carrying the conversion's kind and the unchanged time.
  EXPECT_EQ(std::get<ConvReqBody>(requests[0].message), (ConvReqBody{ConvReqBody::kVideoTimeToSequence, 90'000'000}));
  EXPECT_EQ(requests[0].header.chid, kChannel);

  // Has neither address nor port, so the conversion is refused with an error code; the overload
  // below returns the sequence itself and answers 0 instead.
  CQVLPeer nowhere(&channel);
  EXPECT_EQ(channel.ConvertVideoTimeToSeq(nowhere, 1, &sequence), kResultInvalidArgument);
  EXPECT_EQ(channel.ConvertVideoTimeToSeq(1), 0) << "the channel's own server entry is empty";
}

TEST(ViewerChannelHelpers, ClearingTheStatisticsDropsEveryRecord) {
  CQVLChannel channel;
  channel.Statistics().AddBuffering(500);
  channel.Statistics().AddDiscontinue();
  channel.Statistics().AddLatency(40);
  // Makes sure the records count for something first; otherwise the zero below would prove
  // nothing.
  ASSERT_NE(channel.Statistics().GetQualityQuotient(), 0u);
  channel.ClearStatistics();
  EXPECT_EQ(channel.Statistics().GetQualityQuotient(), 0u);
}

}  // namespace
}  // namespace qvl
