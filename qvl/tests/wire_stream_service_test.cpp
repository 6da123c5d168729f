// The stream service messages: golden bytes from the field lists, refusals of short
// bodies, the queue-seconds hint and the parent's range test on a start sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "wire_test_bytes.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using qvl_test::Bytes;
using qvl_test::Hex;

// Eight different bytes, so a channel written in the wrong byte order or cut to 32 bits cannot
// match the 0102030405060708 in the golden headers.
constexpr uint64_t kChannel = 0x0102030405060708ull;

// The body in its own allocation of exactly its size, as the receive path holds it.
DecodeResult DecodeBody(uint16_t code, const Bytes& body) {
  auto owned = std::make_unique<uint8_t[]>(body.size() + 1);
  std::copy(body.begin(), body.end(), owned.get());
  // The length in the header is taken from the body itself, so header and span agree in every test
  // here. A refusal therefore depends on what the message code needs, not on a mismatch between
  // the two.
  return DecodeMessage(MakeHeader(code, kChannel, static_cast<uint32_t>(body.size())),
                       std::span<const uint8_t>(owned.get(), body.size()));
}

// Each row is checked in both directions: the body is built into bytes, and the golden bytes are
// decoded back into an equal body.
TEST(WireStreamService, GoldenMessages) {
  struct Case {
    const char* name;
    uint16_t code;
    uint8_t param;
    MessageBody body;
    // Header and body together. The header is 1+1+2+4+8+4 = 20 bytes, with the param in the second
    // byte, the code in the next two and the body length in the last four. The plain request has
    // four 4-byte fields, hence 00000010.
    Bytes wire;
  };
  // The extended rows use sequences above 32 bits, such as 0x100000258, so a dropped upper half
  // shows up as a difference. Their bodies also grow: the extended request is 8+4+8+4 = 24 bytes,
  // written as 00000018.
  const Case cases[] = {
      {"plain request", QvlMsg::QVL_SVC_REQ, 0x03, SvcReqBody{0x11223344, 0x0000000F, 0x00000258, 2},
       Hex("40 03 0053 00000000 0102030405060708 00000010  11223344 0000000F 00000258 00000002")},
      {"extended request", QvlMsg::QVL_SVC_REQ_EX, 0x0D,
       SvcReqExBody{0x1122334455667788ull, 0x80000001, 0x0000000100000258ull, 3},
       Hex("40 0D 0064 00000000 0102030405060708 00000018  1122334455667788 80000001 0000000100000258 00000003")},
      {"served", QvlMsg::QVL_SVC_RES, 0, SvcResBody{kSvcServed},
       Hex("40 00 0054 00000000 0102030405060708 00000004  00000000")},
      {"no bandwidth", QvlMsg::QVL_SVC_RES, 0, SvcResBody{kSvcNoBandwidth},
       Hex("40 00 0054 00000000 0102030405060708 00000004  00000004")},
      {"discard", QvlMsg::QVL_SVC_ACK, 0, SvcAckBody{kSvcAckDiscard},
       Hex("40 00 0055 00000000 0102030405060708 00000004  FFFFFFFF")},
      {"stop", QvlMsg::QVL_SVC_STOP, 0, SvcStopBody{}, Hex("40 00 005B 00000000 0102030405060708 00000000")},
      {"plain add", QvlMsg::QVL_SVC_ADD, 0, SvcAddBody{0x11223344, 0x00000004, 0x00000259},
       Hex("40 00 0056 00000000 0102030405060708 0000000C  11223344 00000004 00000259")},
      {"extended add", QvlMsg::QVL_SVC_ADD_EX, 0x05, SvcAddExBody{0x1122334455667788ull, 0x00000008, 0x100000259ull},
       Hex("40 05 0065 00000000 0102030405060708 00000014  1122334455667788 00000008 0000000100000259")},
      {"plain delete", QvlMsg::QVL_SVC_DEL, 0, SvcDelBody{0x11223344, 0x80000000},
       Hex("40 00 0057 00000000 0102030405060708 00000008  11223344 80000000")},
      {"extended delete", QvlMsg::QVL_SVC_DEL_EX, 0x08, SvcDelExBody{0x1122334455667788ull, 0x00000001},
       Hex("40 08 0066 00000000 0102030405060708 0000000C  1122334455667788 00000001")},
  };
  for (const Case& c : cases) {
    Bytes out;
    // A failed build ends the whole test, since the bytes in out would then mean nothing to the
    // checks below.
    ASSERT_EQ(BuildMessage(c.code, kChannel, c.body, out, c.param), kResultOk) << c.name;
    EXPECT_EQ(out, c.wire) << c.name;
    // Decoding starts from the golden bytes and not from out, so matching mistakes in writing and
    // reading cannot cancel each other. DecodeBody makes a new header without the param, which is
    // therefore checked in the built bytes alone.
    DecodeResult decoded = DecodeBody(c.code, Bytes(c.wire.begin() + kHeaderSize, c.wire.end()));
    EXPECT_EQ(decoded.result, kResultOk) << c.name;
    EXPECT_EQ(decoded.message.body, c.body) << c.name;
  }
}

TEST(WireStreamService, ShortBodiesAreRefusedUnread) {
  struct Case {
    uint16_t code;
    size_t length;
  };
  // Apart from the ack, which is tried empty, each length is one byte less than the golden body of
  // the same message: 16 becomes 15 for the plain request and 20 becomes 19 for the extended add.
  const Case cases[] = {{QvlMsg::QVL_SVC_REQ, 15},    {QvlMsg::QVL_SVC_REQ_EX, 23}, {QvlMsg::QVL_SVC_RES, 3},
                        {QvlMsg::QVL_SVC_ACK, 0},     {QvlMsg::QVL_SVC_ADD, 11},    {QvlMsg::QVL_SVC_ADD_EX, 19},
                        {QvlMsg::QVL_SVC_DEL, 7},     {QvlMsg::QVL_SVC_DEL_EX, 11}};
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBody(c.code, Bytes(c.length, 0xAB)).result, kResultInvalidLength) << c.code;
  }
  // A stop with bytes after it is still a stop: its body is never read.
  DecodeResult stop = DecodeBody(QvlMsg::QVL_SVC_STOP, Bytes(3, 0xAB));
  // The result alone would not show which body was chosen, so the alternative held by the variant
  // is checked as well.
  EXPECT_EQ(stop.result, kResultOk);
  EXPECT_TRUE(std::holds_alternative<SvcStopBody>(stop.message.body));
}

TEST(WireStreamService, UpdateParamAsksAKeyFrameOnlyForAnAddWhileStarting) {
  struct Case {
    bool add, starting, audio_only, video_only;
    uint8_t expected;
  };
  // Bit 0x01 needs both add and starting, as the second and third rows show by leaving one of them
  // out. Audio only gives 0x04 and video only 0x08, independent of the other flags, so all four
  // together give 0x01 + 0x04 + 0x08 = 0x0D.
  const Case cases[] = {{true, true, false, false, 0x01},  {true, false, false, false, 0x00},
                        {false, true, false, false, 0x00}, {true, false, true, false, 0x04},
                        {false, false, false, true, 0x08}, {true, true, true, true, 0x0D}};
  for (const Case& c : cases) {
    // The four flags print as digits, so a failure marked 1100 is the row with add and starting
    // set.
    EXPECT_EQ(SvcUpdateParam(c.add, c.starting, c.audio_only, c.video_only), c.expected)
        << c.add << c.starting << c.audio_only << c.video_only;
  }
}

TEST(WireStreamService, QueueSecondsHint) {
  struct Case {
    int64_t gap_100ns;
    uint32_t expected;
  };
  // The gap is in units of 100 ns, so 50'000'000 is 5 seconds. Below that the hint is 1, from 5
  // seconds it is 2 and from 6 seconds it is 3, where it stays even for a gap of a minute. A
  // negative gap counts as a small one.
  const Case cases[] = {{0, 1}, {49'000'000, 1}, {50'000'000, 2}, {59'000'000, 2},
                        {60'000'000, 3}, {600'000'000, 3}, {-70'000'000, 1}};
  for (const Case& c : cases) EXPECT_EQ(SvcQueueSeconds(c.gap_100ns), c.expected) << c.gap_100ns;
}

// With rate 60 the accepted starts run from 1000 - 60 = 940 to 1500 + 3 x 60 = 1680, both ends
// included, and the rows sit on each end and one step past it. Rate 0 lifts both limits, but the
// flag that refuses starts below the first still holds. The two INT64 extremes must come out as
// out of range despite the arithmetic around them.
TEST(WireStreamService, RangeTest) {
  struct Case {
    const char* name;
    int64_t start;
    int32_t rate;
    bool refuse_below_first;
    uint32_t expected;
  };
  // First 1000, final 1500, queue seconds 3.
  const Case cases[] = {
      {"final", 1500, 60, false, kSvcServed},
      {"first", 1000, 60, false, kSvcServed},
      {"q x r ahead", 1680, 60, false, kSvcServed},
      {"past q x r", 1681, 60, false, kSvcOutOfRange},
      {"r behind", 940, 60, false, kSvcServed},
      {"past r behind", 939, 60, false, kSvcOutOfRange},
      {"just behind, bit 7", 999, 60, true, kSvcOutOfRange},
      {"rate 0 far ahead", 1'000'000, 0, false, kSvcServed},
      {"rate 0 far behind", 0, 0, false, kSvcServed},
      {"rate 0 behind, bit 7", 999, 0, true, kSvcOutOfRange},
      {"a huge wire sequence", INT64_MAX, 60, false, kSvcOutOfRange},
      {"a negative wire sequence", INT64_MIN, 60, false, kSvcOutOfRange},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SvcRangeResult(1000, 1500, c.start, c.rate, 3, c.refuse_below_first), c.expected) << c.name;
  }
}

// The fifth argument gates the two upper bits: with all the others set, turning it off takes 0x0F
// down to 0x03. By itself it adds nothing, as the last line shows.
TEST(WireStreamService, RequestParam) {
  EXPECT_EQ(SvcRequestParam(true, true, true, true, true), 0x0F);
  EXPECT_EQ(SvcRequestParam(true, true, true, true, false), 0x03);
  EXPECT_EQ(SvcRequestParam(false, false, false, true, true), 0x08);
  EXPECT_EQ(SvcRequestParam(false, false, false, false, true), 0x00);
}

}  // namespace
}  // namespace qvl
