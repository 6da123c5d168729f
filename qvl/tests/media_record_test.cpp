// The media record in wire form, the receiver's checks and the host record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "media_test_units.h"
#include "qvl/peloqvl.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using testunits::MakeUnit;
using testunits::UnitSpec;

// Checks the media record in both directions, from a host record to wire bytes and from received
// bytes back to a unit and a host record. One half serializes a fixed record and compares the
// bytes with literal hex. The other half has MakeUnit build a good body, alters single bytes or
// fields, wraps the result in a unit as if received, and runs ReadReceived before asking for hop
// count, CRC or fields. ReadReceived judges lengths and signs only, so a corrupted payload passes
// it and is caught by CrcHolds alone.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The numbers are mostly distinct, so two swapped fields would show in the hex, and time1 has
// eight different bytes, so a wrong byte order would too. The record only borrows the payload,
// which must outlive it.
QVL_MEDIA_DATA_EX GoldenRecord(uint8_t* payload) {
  QVL_MEDIA_DATA_EX record{};
  record.sequence = 1;
  record.number = 2;
  record.attributes = kMediaKeyFrame;
  record.time1 = 0x0102030405060708;
  record.time2 = 9;
  record.width = 640;
  record.height = 360;
  record.extra1 = 1;
  record.extra2 = 2;
  record.length = 3;
  record.data = payload;
  record.type = kMediaVideo;
  return record;
}

TEST(MediaRecord, GoldenBytesWithAndWithoutTheCrcTrailer) {
  // Fields run in wire order: 640 is 0280, 360 is 0168, and the length 3 comes directly before the
  // payload 616263. The type has no place in these bytes.
  const std::string head =
      "0000000000000001" "0000000000000002" "00010000" "0102030405060708" "0000000000000009"
      "0280" "0168" "0001" "0002" "00000003" "616263";
  struct Case {
    uint32_t p2p_mode;
    const char* trailer;
    uint32_t crc;
  };
  // The second mode clears just the CRC bit, so the trailer must still be there, as four zero
  // bytes.
  const Case cases[] = {{kP2PModeMediaCrc, "5eee8774", 0x5eee8774}, {kDefaultP2PMode & ~kP2PModeMediaCrc, "00000000", 0}};
  for (const Case& c : cases) {
    uint8_t payload[] = {'a', 'b', 'c'};
    QVL_MEDIA_DATA_EX record = GoldenRecord(payload);
    // The 0xEE fill makes an unwritten byte visible; without it a skipped zero trailer would look
    // correct.
    std::vector<uint8_t> wire(3 + kMediaRecordOverhead, 0xEE);
    ASSERT_EQ(CQVLStreamData::SerializeMediaData(wire, &record, c.p2p_mode), 0u);
    EXPECT_EQ(Hex(wire.data(), wire.size()), head + c.trailer) << c.p2p_mode;
    // Serializing also writes the CRC back into the caller's record.
    EXPECT_EQ(record.crc, c.crc);
  }
}

TEST(MediaRecord, EmptyPayloadIsFiftyTwoBytesWithTheTrailerAtFortyEight) {
  QVL_MEDIA_DATA_EX record{};
  record.sequence = 1;
  std::vector<uint8_t> wire(kMediaRecordOverhead);
  ASSERT_EQ(CQVLStreamData::SerializeMediaData(wire, &record, kP2PModeMediaCrc), 0u);
  EXPECT_EQ(Hex(wire.data(), 8), "0000000000000001");
  // Bytes 44 to 47 are the zero length and the trailer follows at once. An empty payload still has
  // a nonzero CRC, which keeps it apart from the 0 that stands for no CRC.
  EXPECT_EQ(Hex(wire.data() + 44, 8), "00000000" "1a9f2334");
  ASSERT_TRUE(ReadMediaRecordHead(wire).has_value());
  EXPECT_EQ(MediaRecordCrc(wire), 0x1a9f2334u);
}

TEST(MediaRecord, SerializeRefusesMissingArgumentsAndShortDestinations) {
  uint8_t payload[] = {'a', 'b', 'c'};
  QVL_MEDIA_DATA_EX record = GoldenRecord(payload);
  std::vector<uint8_t> wire(3 + kMediaRecordOverhead);
  EXPECT_EQ(CQVLStreamData::SerializeMediaData(wire, nullptr, 0), kResultInvalidArgument);
  EXPECT_EQ(CQVLStreamData::SerializeMediaData({}, &record, 0), kResultInvalidArgument);
  // The record needs 3 + 52 = 55 bytes, so 54 is one short.
  EXPECT_EQ(CQVLStreamData::SerializeMediaData(std::span(wire).first(54), &record, 0), kResultInvalidArgument);
  // The length stays 3, so what is refused is a payload that is announced but absent.
  record.data = nullptr;
  EXPECT_EQ(CQVLStreamData::SerializeMediaData(wire, &record, 0), kResultInvalidArgument);
}

// A received body as the parent receive loop has it: the unit is made with the body's
// length and the body is received into it whole.
std::unique_ptr<CQVLStreamData> Received(const std::vector<uint8_t>& body) {
  auto unit = std::make_unique<CQVLStreamData>(kMediaVideo, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(unit->buffer().data, body.data(), body.size());
  return unit;
}

// Copies the bytes out because the unit is gone on return, which lets each test corrupt its own
// body.
std::vector<uint8_t> Wire(const UnitSpec& spec) {
  auto unit = MakeUnit(spec);
  return std::vector<uint8_t>(unit->buffer().data, unit->buffer().data + unit->buffer().length);
}

// Writes the most significant byte first, as the wire does: 11 becomes 00 00 00 0B. The at() call
// throws if an offset falls outside the body.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
  Put32(bytes, at, static_cast<uint32_t>(v >> 32));
  Put32(bytes, at + 4, static_cast<uint32_t>(v));
}

TEST(MediaRecord, ReceiverRefusesWrongLengthsAndNegativeNumbers) {
  UnitSpec spec;
  spec.sequence = 41;
  spec.number = 7;
  spec.payload = 10;
  const std::vector<uint8_t> good = Wire(spec);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t expected;
  };
  std::vector<Case> cases;
  cases.push_back({"whole record", good, kResultOk});
  {
    std::vector<uint8_t> b = good;
    // Offset 44 is the length field. The body has 10 + 52 = 62 bytes, so 10 is the one value that
    // fits it.
    Put32(b, 44, 11);
    cases.push_back({"length field one too large", b, kResultInvalidLength});
    Put32(b, 44, 9);
    cases.push_back({"length field one too small", b, kResultInvalidLength});
    // In 32 bits, 0xFFFFFFFF + 52 wraps to 51, so the sum must not be trusted in that width.
    Put32(b, 44, 0xFFFFFFFF);
    cases.push_back({"length field wrapping 32 bits", b, kResultInvalidLength});
  }
  // 51 bytes is one less than the 48 byte head and 4 byte trailer need.
  cases.push_back({"body shorter than head and trailer", std::vector<uint8_t>(good.begin(), good.begin() + 51),
                   kResultInvalidLength});
  cases.push_back({"no body", {}, kResultInvalidLength});
  {
    std::vector<uint8_t> b = good;
    Put64(b, 0, static_cast<uint64_t>(-1));
    cases.push_back({"negative sequence", b, kResultInvalidLength});
    // Starts from the good body again; otherwise the negative sequence would remain and the next
    // case would be refused for the wrong reason.
    b = good;
    Put64(b, 8, 0x8000000000000000ull);
    cases.push_back({"negative per-type number", b, kResultInvalidLength});
    b = good;
    // Offsets 20 and 28 are time1 and time2, whose sign does not decide whether the record is
    // accepted.
    Put64(b, 20, static_cast<uint64_t>(-5));
    Put64(b, 28, static_cast<uint64_t>(-6));
    cases.push_back({"negative times are only logged", b, kResultOk});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Received(c.body)->ReadReceived(0), c.expected) << c.name;
  }

  auto unit = Received(good);
  ASSERT_EQ(unit->ReadReceived(0), 0u);
  EXPECT_EQ(unit->sequence(), 41);
  EXPECT_EQ(unit->number(), 7);
  EXPECT_EQ(unit->crc(), MediaRecordCrc(good));
}

TEST(MediaRecord, HopCountIsTheHeaderParamPlusOneUpTo128) {
  const std::vector<uint8_t> good = Wire(UnitSpec{});
  // The pairs sit around the limit: 127 gives 128, and 128 stays there. For 255 the plain sum is
  // 256, which would wrap to 0 in a byte.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 1}, {5, 6}, {126, 127}, {127, 128}, {128, 128}, {255, 128}};
  for (auto [param, hops] : cases) {
    auto unit = Received(good);
    ASSERT_EQ(unit->ReadReceived(param), 0u);
    EXPECT_EQ(unit->hop_count(), hops) << static_cast<int>(param);
  }
}

TEST(MediaRecord, CrcCheckRunsOnlyUnderTheP2PBitForNonZeroUnexemptTrailers) {
  struct Case {
    const char* name;
    uint32_t attributes;
    uint32_t made_with;  // P2P mode of the sender
    bool corrupt;
    uint32_t checked_with;
    bool holds;
    // Rows that leave this out get true. With false, neither a zero trailer nor kMediaNoCrcCheck
    // excuses a unit, but the receiver's own P2P bit still decides whether it checks at all.
    bool exemptions = true;  // false: a sub-stream that carried CRCs, from a peer
  };
  const Case cases[] = {
      {"intact", 0, kP2PModeMediaCrc, false, kP2PModeMediaCrc, true},
      {"payload corrupted", 0, kP2PModeMediaCrc, true, kP2PModeMediaCrc, false},
      {"corrupted, receiver does not check", 0, kP2PModeMediaCrc, true, 0, true},
      {"corrupted, trailer 0 is never checked", 0, 0, true, kP2PModeMediaCrc, true},
      {"corrupted, unit exempt from the check", kMediaNoCrcCheck, kP2PModeMediaCrc, true, kP2PModeMediaCrc, true},
      {"corrupted, trailer 0 where no exemption holds", 0, 0, true, kP2PModeMediaCrc, false, false},
      {"corrupted, exempt where no exemption holds", kMediaNoCrcCheck, kP2PModeMediaCrc, true, kP2PModeMediaCrc,
       false, false},
      {"intact, exempt where no exemption holds", kMediaNoCrcCheck, kP2PModeMediaCrc, false, kP2PModeMediaCrc, true,
       false},
      {"corrupted, no exemption, receiver does not check", 0, 0, true, 0, true, false},
  };
  for (const Case& c : cases) {
    UnitSpec spec;
    spec.attributes = c.attributes;
    spec.p2p_mode = c.made_with;
    std::vector<uint8_t> body = Wire(spec);
    // Flips one bit in the fourth payload byte and leaves the trailer as sent, so the two
    // disagree. The payload must have at least four bytes, or the flip lands in the trailer.
    if (c.corrupt) body[kMediaRecordHeadLength + 3] ^= 0x40;
    auto unit = Received(body);
    ASSERT_EQ(unit->ReadReceived(0), 0u) << c.name;
    EXPECT_EQ(unit->CrcHolds(c.checked_with, c.exemptions), c.holds) << c.name;
  }
}

TEST(MediaRecord, HostRecordCarriesEveryFieldAndItsOwnPayload) {
  uint8_t payload[] = {'a', 'b', 'c'};
  QVL_MEDIA_DATA_EX source = GoldenRecord(payload);
  // The unit is audio while the source record says video, which shows below that the host record
  // takes its type from the unit.
  CQVLStreamData unit(kMediaAudio, 3 + kMediaRecordOverhead);
  ASSERT_TRUE(unit.valid());
  ASSERT_EQ(CQVLStreamData::SerializeMediaData({unit.buffer().data, unit.buffer().length}, &source, kP2PModeMediaCrc),
            0u);

  QVL_MEDIA_DATA_EX out{};
  ASSERT_EQ(unit.ToMediaDataEx(&out), 0u);
  EXPECT_EQ(out.sequence, 1);
  EXPECT_EQ(out.number, 2);
  EXPECT_EQ(out.attributes, kMediaKeyFrame);
  EXPECT_EQ(int64_t{out.time1}, 0x0102030405060708);
  EXPECT_EQ(int64_t{out.time2}, 9);
  EXPECT_EQ(out.width, 640);
  EXPECT_EQ(out.height, 360);
  EXPECT_EQ(out.extra1, 1);
  EXPECT_EQ(out.extra2, 2);
  EXPECT_EQ(out.crc, 0x5eee8774u);
  EXPECT_EQ(out.type, kMediaAudio);
  ASSERT_EQ(out.length, 3u);
  // The host gets its own copy of the payload, so it can outlive the unit and has to be released
  // with QVL_FreeMediaDataEx.
  EXPECT_NE(out.data, unit.buffer().data + kMediaRecordHeadLength);
  EXPECT_EQ(std::memcmp(out.data, "abc", 3), 0);

  QVL_FreeMediaDataEx(&out);
  // Freeing clears the whole record, pointer and length included, so no stale pointer is left
  // behind.
  const QVL_MEDIA_DATA_EX zero{};
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
  QVL_FreeMediaDataEx(nullptr);

  // A placeholder of length 0 holds no record to convert.
  CQVLStreamData placeholder(kMediaPlaceholder, 0);
  EXPECT_EQ(placeholder.ToMediaDataEx(&out), kResultInvalidArgument);
}

TEST(MediaRecord, CopiesAreIndependent) {
  UnitSpec spec;
  spec.sequence = 9;
  auto original = MakeUnit(spec);
  CQVLStreamData copy(*original);
  ASSERT_TRUE(copy.valid());
  EXPECT_EQ(copy.sequence(), 9);
  EXPECT_NE(copy.buffer().data, original->buffer().data);
  ASSERT_EQ(copy.buffer().length, original->buffer().length);
  // Changes the original after the copy was made; a shared buffer would show the change in both.
  original->buffer().data[kMediaRecordHeadLength] ^= 0xFF;
  EXPECT_NE(copy.buffer().data[kMediaRecordHeadLength], original->buffer().data[kMediaRecordHeadLength]);

  // Starts with another type and no bytes, so assignment has to replace both the type and the
  // buffer.
  CQVLStreamData assigned(kMediaAudio, 0);
  assigned = copy;
  EXPECT_EQ(assigned.stream_type(), kMediaVideo);
  EXPECT_EQ(std::memcmp(assigned.buffer().data, copy.buffer().data, copy.buffer().length), 0);
}

TEST(MediaRecord, LengthsTheReceiverAcceptsBeforeAllocating) {
  // 52 is a record with an empty payload, the smallest there can be; both ends of the range are
  // tested on either side.
  EXPECT_FALSE(MediaRecordLengthAcceptable(51));
  EXPECT_TRUE(MediaRecordLengthAcceptable(52));
  EXPECT_TRUE(MediaRecordLengthAcceptable(kMediaRecordMaxLength));
  EXPECT_FALSE(MediaRecordLengthAcceptable(kMediaRecordMaxLength + 1));
}

}  // namespace
}  // namespace qvl
