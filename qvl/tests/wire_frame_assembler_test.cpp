// The push-fed message assembler: any split of a stream gives the same messages, a header
// is checked before its body is waited for, and a failed stream stays failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "wire/frame_assembler.h"

namespace qvl {
namespace {

// Drives the assembler through both of its inputs, Append with ready bytes and Room with Commit
// for a reader that fills the buffer itself, and takes messages out with Next. The helpers build
// wire bytes from a header and a predictable body, then cut the stream at chosen sizes. Next has
// to be called until it stops answering Ready, since one append can complete several messages. The
// tests then look at the state between pieces: the bytes still wanted, the pending header and the
// lasting error.
constexpr uint64_t kChannel = 0x0000000100000002ull;

// The version can be set wrongly on purpose, which is how the tests make a bad first byte while
// the rest of the message stays well formed.
std::vector<uint8_t> Message(uint16_t code, uint32_t body_length, uint64_t chid = kChannel,
                             uint8_t version = kProtocolVersion) {
  const auto head = EncodeHeader(MakeHeader(code, chid, body_length, 0, version));
  std::vector<uint8_t> wire(head.begin(), head.end());
  // Neighbouring bytes differ by 7 modulo 256, so a shifted or lost byte shows up. For code 89 the
  // body starts 89, 96, 103.
  for (uint32_t i = 0; i < body_length; ++i) wire.push_back(static_cast<uint8_t>(i * 7 + code));
  return wire;
}

// A header announcing `body_length` bytes that never follow.
std::vector<uint8_t> HeaderOnly(uint16_t code, uint32_t body_length) {
  const auto head = EncodeHeader(MakeHeader(code, kChannel, body_length));
  return std::vector<uint8_t>(head.begin(), head.end());
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Messages completed before a failure are kept beside the error. A stream that merely ends in the
// middle of a message leaves the error at kResultOk.
struct Outcome {
  std::vector<Frame> frames;
  uint32_t error = kResultOk;
};

// Feeds `stream` in pieces of `split` bytes (0: whole), taking messages out after each.
Outcome Feed(const std::vector<uint8_t>& stream, size_t split, HeaderCheck check) {
  FrameAssembler assembler(check);
  Outcome outcome;
  // A split of 0 becomes one step over the entire stream. The floor of 1 keeps the step nonzero
  // even for an empty stream, for which the loop does not run.
  const size_t step = split == 0 ? std::max<size_t>(stream.size(), 1) : split;
  for (size_t at = 0; at < stream.size(); at += step) {
    // The last piece is cut to what remains, since subspan must not reach past the end. A 24-byte
    // message split by 19 arrives as 19 and then 5 bytes.
    assembler.Append(std::span<const uint8_t>(stream).subspan(at, std::min(step, stream.size() - at)));
    Frame frame;
    FrameAssembler::Status status;
    while ((status = assembler.Next(frame)) == FrameAssembler::Status::Ready) outcome.frames.push_back(frame);
    // NeedMore just moves on to the next piece, while Invalid ends the feed because later bytes
    // could not change the result.
    if (status == FrameAssembler::Status::Invalid) {
      outcome.error = assembler.error();
      break;
    }
  }
  return outcome;
}

// Each row runs at every split size and must give the same codes and error each time, so the
// outcome depends on the bytes and not on how they arrive.
TEST(FrameAssembler, Table) {
  const HeaderCheck ordinary{kChannel, kProtocolVersion, kPayloadLimit};
  const HeaderCheck small{kChannel, kProtocolVersion, 64};
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    HeaderCheck check;
    std::vector<uint16_t> codes;  // the messages taken out, in order
    uint32_t error;
  };
  // Rows without codes cover two different outcomes: a refusal with its error, and an unfinished
  // message that is no error yet. In the last row the good message must still come out before the
  // bad one fails the stream.
  const Case cases[] = {
      {"one message", Message(QvlMsg::QVL_SVC_RES, 4), ordinary, {QvlMsg::QVL_SVC_RES}, kResultOk},
      {"empty body", Message(QvlMsg::QVL_SVC_STOP, 0), ordinary, {QvlMsg::QVL_SVC_STOP}, kResultOk},
      {"three in a row",
       Join({Message(QvlMsg::ALERT, 4), Message(QvlMsg::QVL_SVC_STOP, 0), Message(QvlMsg::QVL_VIDEO_DATA, 300)}),
       ordinary,
       {QvlMsg::ALERT, QvlMsg::QVL_SVC_STOP, QvlMsg::QVL_VIDEO_DATA},
       kResultOk},
      {"any channel passes", Message(QvlMsg::ALERT, 4, kAnyChannel), ordinary, {QvlMsg::ALERT}, kResultOk},
      {"length at the limit", Message(QvlMsg::QVL_INFO_RES, 64), small, {QvlMsg::QVL_INFO_RES}, kResultOk},
      {"bad magic", Message(QvlMsg::ALERT, 4, kChannel, '?'), ordinary, {}, kResultWrongVersion},
      {"code 0", Message(0, 4), ordinary, {}, kResultInvalidHeader},
      {"code 266", Message(266, 0), ordinary, {}, kResultInvalidHeader},
      {"other channel", Message(QvlMsg::ALERT, 4, kChannel + 1), ordinary, {}, kResultInvalidHeader},
      // Only the header is sent: the length is refused without its body.
      {"oversize body", HeaderOnly(QvlMsg::QVL_INFO_RES, 65), small, {}, kResultInvalidHeader},
      {"over the 1 MiB object", HeaderOnly(QvlMsg::QVL_VIDEO_DATA, kPayloadLimit + 1), ordinary, {},
       kResultInvalidHeader},
      {"split header, no body yet", HeaderOnly(QvlMsg::QVL_VIDEO_DATA, 100), ordinary, {}, kResultOk},
      {"good then bad", Join({Message(QvlMsg::ALERT, 4), Message(QvlMsg::ALERT, 4, kChannel, 0x41)}), ordinary,
       {QvlMsg::ALERT}, kResultWrongVersion},
  };
  for (const Case& c : cases) {
    // The sizes crowd around the 20-byte header: 19 leaves it one byte short, 20 ends exactly on
    // it, and 21 carries one byte of what follows.
    for (size_t split : {size_t{0}, size_t{1}, size_t{3}, size_t{19}, size_t{20}, size_t{21}}) {
      const Outcome outcome = Feed(c.stream, split, c.check);
      std::vector<uint16_t> codes;
      for (const Frame& frame : outcome.frames) codes.push_back(frame.header.code);
      EXPECT_EQ(codes, c.codes) << c.name << ", split " << split;
      EXPECT_EQ(outcome.error, c.error) << c.name << ", split " << split;
    }
  }
}

TEST(FrameAssembler, BodiesComeOutWhole) {
  const std::vector<uint8_t> first = Message(QvlMsg::QVL_AUDIO_DATA, 70);
  const std::vector<uint8_t> second = Message(QvlMsg::ALERT, 4);
  // The first message is 20 + 70 = 90 bytes, so the thirteenth 7-byte piece holds its last 6 bytes
  // and the first byte of the next header. Both bodies must survive that shared piece.
  const Outcome outcome = Feed(Join({first, second}), 7, {});
  ASSERT_EQ(outcome.frames.size(), 2u);
  EXPECT_EQ(outcome.frames[0].header, *DecodeHeader(first));
  EXPECT_EQ(outcome.frames[0].body, std::vector<uint8_t>(first.begin() + kHeaderSize, first.end()));
  EXPECT_EQ(outcome.frames[1].body, std::vector<uint8_t>(second.begin() + kHeaderSize, second.end()));
}

TEST(FrameAssembler, OversizeLengthRefusedFromTheHeaderAlone) {
  FrameAssembler assembler({kChannel, kProtocolVersion, 64});
  const std::vector<uint8_t> announced = HeaderOnly(QvlMsg::QVL_INFO_RES, 65);  // over a limit of 64
  // With 19 of 20 header bytes nothing can be judged yet, although the length field is already
  // partly there.
  assembler.Append(std::span<const uint8_t>(announced).first(19));
  EXPECT_FALSE(assembler.failed());
  EXPECT_EQ(assembler.BytesWanted(), 1u);
  assembler.Append(std::span<const uint8_t>(announced).subspan(19));
  // Next is not called in this test, so the refusal must show through the other accessors alone.
  EXPECT_EQ(assembler.header(), nullptr);
  EXPECT_TRUE(assembler.failed());
  EXPECT_EQ(assembler.error(), kResultInvalidHeader);
  EXPECT_EQ(assembler.BytesWanted(), 0u);
  // The refused header stays readable through last_header, while header() gives nothing once the
  // stream has failed.
  EXPECT_EQ(assembler.last_header().length, 65u);
}

TEST(FrameAssembler, FailureStays) {
  FrameAssembler assembler({kChannel, kProtocolVersion, kPayloadLimit});
  const std::vector<uint8_t> bad = Message(QvlMsg::ALERT, 4, kChannel, 0x41);
  assembler.Append(bad);
  Frame frame;
  EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::Invalid);
  // Neither good bytes nor a laxer check bring it back.
  assembler.set_check({kAnyChannel, 0x41, kPayloadLimit});
  assembler.Append(Message(QvlMsg::ALERT, 4));
  EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::Invalid);
  // The first error is kept, not replaced by a result from the newer check or the later bytes.
  EXPECT_EQ(assembler.error(), kResultWrongVersion);
  EXPECT_EQ(assembler.header(), nullptr);
  // An empty room leaves a reader nothing to fill, matching the zero BytesWanted of a failed
  // stream.
  EXPECT_TRUE(assembler.Room().empty());
}

// A reader asks for exactly the rest of the piece in progress and never past a message.
TEST(FrameAssembler, WantsExactlyTheRestOfEachPiece) {
  const std::vector<uint8_t> stream = Join({Message(QvlMsg::QVL_VIDEO_DATA, 100), Message(QvlMsg::ALERT, 4)});
  FrameAssembler assembler;
  EXPECT_EQ(assembler.BytesWanted(), kHeaderSize);
  size_t at = 0;
  std::vector<size_t> asked;
  std::vector<Frame> frames;
  // Each turn asks for room, fills at most 30 bytes of it, commits that count and drains the
  // finished messages. Room is asked for again each time because its size follows from what was
  // committed.
  while (at < stream.size()) {
    const std::span<uint8_t> room = assembler.Room();
    asked.push_back(room.size());
    // A short read fills part of the room.
    const size_t filled = std::min(room.size(), size_t{30});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), filled, room.begin());
    // Only the bytes really written are committed. Committing the full room after a short read
    // would count unwritten bytes as data.
    assembler.Commit(filled);
    at += filled;
    Frame frame;
    while (assembler.Next(frame) == FrameAssembler::Status::Ready) frames.push_back(frame);
  }
  // The header takes 20 in one read, the 100-byte body shrinks by 30 a read to 70, 40 and 10, and
  // then the second message asks for 20 and 4. No request reaches into the following piece.
  EXPECT_EQ(asked, (std::vector<size_t>{20, 100, 70, 40, 10, 20, 4}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body.size(), 100u);
  EXPECT_EQ(frames[1].header.code, QvlMsg::ALERT);
  EXPECT_EQ(assembler.BytesWanted(), kHeaderSize);
}

TEST(FrameAssembler, HeaderVisibleBeforeItsBody) {
  const std::vector<uint8_t> stream = Message(QvlMsg::QVL_VIDEO_DATA, 100);
  FrameAssembler assembler;
  assembler.Append(std::span<const uint8_t>(stream).first(kHeaderSize));
  ASSERT_NE(assembler.header(), nullptr);
  EXPECT_EQ(assembler.header()->length, 100u);
  EXPECT_EQ(assembler.BytesWanted(), 100u);
  Frame frame;
  // Asking too early does no harm: the pending header is kept and the same message completes once
  // its body arrives.
  EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::NeedMore);
  assembler.Append(std::span<const uint8_t>(stream).subspan(kHeaderSize));
  EXPECT_EQ(assembler.Next(frame), FrameAssembler::Status::Ready);
  // Taking the message out clears the pending header, as no bytes of another one have been
  // received.
  EXPECT_EQ(assembler.header(), nullptr);
}

}  // namespace
}  // namespace qvl
