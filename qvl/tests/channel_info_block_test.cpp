// The channel information block in both forms, checked against bytes laid out by hand
// from the block's field table, and its refusals of short or lying bodies. Bodies are
// exact-size heap copies, so a read past the end is an AddressSanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wire/channel_info_block.h"

namespace {

// The record is packed: its numbers are compared as copies, since a reference to one
// may be misaligned.

using qvl::BodyReader;
using qvl::wire::BlockForm;
using qvl::kResultInvalidLength;
using qvl::wire::ParseChannelInfoBlock;
using qvl::wire::ParsedBlock;
using Bytes = std::vector<uint8_t>;

// Writes big-endian: value 0x1234 with width 2 is shifted by 8 and then by 0, giving 0x12, 0x34.
// The bytes are overwritten in place, so offset plus width must lie inside the vector, and width
// may not exceed 8.
void Put(Bytes& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

void PutText(Bytes& bytes, size_t offset, const std::string& text) {
  // Copies no terminator. The zero-filled block supplies it as long as the text is shorter than
  // its field.
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// One serialized media type laid out by hand: GUIDs, the flag words as given, sample size,
// the reserved word and the format block.
Bytes MediaTypeBytes(uint8_t tag, const Bytes& fixedFlag, const Bytes& temporalFlag, uint32_t sampleSize,
                     uint32_t reserved, const Bytes& format) {
  // The fixed 68 bytes are three GUIDs of 16 at 0, 16 and 44, and five words of 4 at 32, 36, 40,
  // 60 and 64. The format bytes follow directly.
  Bytes bytes(68 + format.size(), 0);
  for (size_t i = 0; i < 16; ++i) {
    // Each GUID gets its own run of values. Tag 0xA0 gives runs from 0xA0, 0xC0 and 0xE0, so a
    // swapped GUID or a reordered byte shows up in the comparison.
    bytes[i] = static_cast<uint8_t>(tag + i);
    bytes[16 + i] = static_cast<uint8_t>(tag + 0x20 + i);
    bytes[44 + i] = static_cast<uint8_t>(tag + 0x40 + i);
  }
  // The flag words are copied as raw bytes instead of going through Put, because a set flag sits
  // in the first byte of its word, where a big-endian 1 would have a zero.
  std::memcpy(bytes.data() + 32, fixedFlag.data(), 4);
  std::memcpy(bytes.data() + 36, temporalFlag.data(), 4);
  Put(bytes, 40, sampleSize, 4);
  Put(bytes, 60, reserved, 4);
  Put(bytes, 64, format.size(), 4);
  std::copy(format.begin(), format.end(), bytes.begin() + 68);
  return bytes;
}

// The odd length puts the second media type at an unaligned offset. It starts 68 + 9 = 77 bytes
// after the first, and the two together take 77 + 70 = 147 bytes.
const Bytes kVideoFormat = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
const Bytes kAudioFormat = {0x11, 0x90};

Bytes TwoMediaTypes() {
  Bytes types = MediaTypeBytes(0xA0, {1, 0, 0, 0}, {0, 0, 0, 0}, 0, 0x01020304, kVideoFormat);
  const Bytes audio = MediaTypeBytes(0x10, {1, 0, 0, 0}, {1, 0, 0, 0}, 4096, 0, kAudioFormat);
  types.insert(types.end(), audio.begin(), audio.end());
  return types;
}

const std::string kStreamers = "10.0.0.1|10.0.0.2|";

// The current form, laid out from its table; bropt bit 29 announces the streamer list.
Bytes CurrentBlock() {
  Bytes block(920, 0);
  PutText(block, 0, "uniq-0042");
  PutText(block, 128, "live");
  PutText(block, 144, "r1");
  PutText(block, 160, "r2");
  PutText(block, 176, "r3");
  // Bit 29 (0x20000000) announces the streamer list. Bit 32 is set as well, to show that this form
  // carries the upper half of the 64-bit word.
  Put(block, 192, 0x00000001'20002008, 8);
  Put(block, 200, 7, 2);
  Put(block, 202, 500, 2);
  // The title field runs from 204 to 395 and the description from 396 to 899, so they are 192 and
  // 504 bytes wide.
  PutText(block, 204, "Evening news");
  PutText(block, 396, "Ten o'clock edition");
  Put(block, 900, 0x12345678, 4);
  Put(block, 904, 1280, 2);
  Put(block, 906, 720, 2);
  Put(block, 908, 2500, 2);
  Put(block, 910, 30, 2);
  block[912] = 2;
  block[913] = 44;
  Put(block, 914, 128, 2);
  // The count of media types closes the fixed part of 920 bytes. With 147 bytes of types, a length
  // word of 4 and 18 bytes of streamers the block comes to 1089.
  Put(block, 916, 2, 4);
  const Bytes types = TwoMediaTypes();
  block.insert(block.end(), types.begin(), types.end());
  Bytes extension(4, 0);
  Put(extension, 0, kStreamers.size(), 4);
  block.insert(block.end(), extension.begin(), extension.end());
  block.insert(block.end(), kStreamers.begin(), kStreamers.end());
  return block;
}

// The older form, laid out from its table, with profile byte 0x2A and no streamer list.
Bytes OlderBlock() {
  Bytes block(724, 0);
  // The option word has 4 bytes here and bit 29 is clear, so the block ends with its media types,
  // at 724 + 147 = 871 bytes.
  Put(block, 0, 0x00002008, 4);
  Put(block, 4, 3, 2);
  Put(block, 6, 100, 2);
  Put(block, 8, 0xBEEF, 2);
  block[10] = 0x2A;
  block[11] = 5;
  PutText(block, 12, "Old title");
  PutText(block, 204, "Old description");
  Put(block, 708, 640, 2);
  Put(block, 710, 480, 2);
  Put(block, 712, 800, 2);
  Put(block, 714, 25, 2);
  block[716] = 1;
  block[717] = 22;
  Put(block, 718, 64, 2);
  Put(block, 720, 2, 4);
  const Bytes types = TwoMediaTypes();
  block.insert(block.end(), types.begin(), types.end());
  return block;
}

uint32_t Parse(const Bytes& body, BlockForm form, ParsedBlock& out) {
  BodyReader cursor(body);
  return ParseChannelInfoBlock(cursor, form, out);
}

Bytes WriteBack(const ParsedBlock& block, BlockForm form) {
  qvl::BodyWriter out;
  // A block without a streamer list is written with an empty text. With bit 29 clear the writer
  // adds nothing for it, not even a length word, or the older golden bytes would not match.
  qvl::wire::WriteChannelInfoBlock(block.info.get(), form, block.extension.value_or(""), out);
  return out.Take();
}

// Returns void because the ASSERT macros need that. A failed ASSERT leaves this helper alone, and
// the calling test goes on.
void ExpectTwoMediaTypes(const QVL_CHANNEL_INFO& info) {
  ASSERT_EQ(uint32_t{info.mediaTypeCount}, 2u);
  ASSERT_NE(static_cast<QVL_MEDIA_TYPE**>(info.mediaTypes), nullptr);
  const QVL_MEDIA_TYPE& video = *info.mediaTypes[0];
  const QVL_MEDIA_TYPE& audio = *info.mediaTypes[1];
  // One byte is checked at a different place in each GUID: the first is 0xA0, the last 0xCF, the
  // second 0xE1. A parser that turned the GUID numbers into host order would put another byte
  // first on a little-endian machine.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&video.majorType)[0], 0xA0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&video.subType)[15], 0xA0 + 0x20 + 15);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&video.formatType)[1], 0xA0 + 0x41);
  EXPECT_EQ(video.fixedSizeSamples, 1u);
  EXPECT_EQ(video.temporalCompression, 0u);
  EXPECT_EQ(video.reserved, 0x01020304u);
  EXPECT_EQ(Bytes(video.format, video.format + video.formatLength), kVideoFormat);
  EXPECT_EQ(audio.temporalCompression, 1u);
  EXPECT_EQ(audio.sampleSize, 4096u);
  EXPECT_EQ(Bytes(audio.format, audio.format + audio.formatLength), kAudioFormat);
}

TEST(ChannelInfoBlock, CurrentFormParsesIntoTheRecordAndWritesBackByteForByte) {
  const Bytes golden = CurrentBlock();
  ParsedBlock block;
  ASSERT_EQ(Parse(golden, BlockForm::kCurrent, block), 0u);
  const QVL_CHANNEL_INFO& info = block.info.get();
  EXPECT_STREQ(info.uniqid, "uniq-0042");
  EXPECT_STREQ(info.svctype, "live");
  EXPECT_STREQ(info.reservedText1, "r1");
  EXPECT_STREQ(info.reservedText3, "r3");
  EXPECT_EQ(info.bropt, 0x00000001'20002008u);
  EXPECT_EQ(info.cat, 7);
  EXPECT_EQ(info.maxVw, 500);
  EXPECT_STREQ(info.title, "Evening news");
  EXPECT_STREQ(info.desc, "Ten o'clock edition");
  EXPECT_EQ(uint32_t{info.profileID}, 0x12345678u);
  EXPECT_EQ(uint16_t{info.resH}, 1280);
  EXPECT_EQ(uint16_t{info.resV}, 720);
  EXPECT_EQ(uint16_t{info.qV}, 2500);
  EXPECT_EQ(uint16_t{info.fps}, 30);
  EXPECT_EQ(info.sound, 2);
  EXPECT_EQ(info.freq, 44);
  EXPECT_EQ(uint16_t{info.qA}, 128);
  // Not carried in this form.
  EXPECT_EQ(info.maxWarning, 0);
  EXPECT_EQ(uint16_t{info.device}, 0);
  EXPECT_EQ(info.pwd[0], '\0');
  ExpectTwoMediaTypes(info);
  EXPECT_EQ(block.extension, kStreamers);
  EXPECT_EQ(block.length, golden.size());
  // Writing back also covers what is not compared above, such as the second reserved text at
  // offset 160.
  EXPECT_EQ(WriteBack(block, BlockForm::kCurrent), golden);
}

TEST(ChannelInfoBlock, OlderFormParsesIntoTheRecordAndWritesBackByteForByte) {
  const Bytes golden = OlderBlock();
  ParsedBlock block;
  ASSERT_EQ(Parse(golden, BlockForm::kOlder, block), 0u);
  const QVL_CHANNEL_INFO& info = block.info.get();
  EXPECT_EQ(info.bropt, 0x2008u);  // the high half is not carried
  EXPECT_EQ(info.cat, 3);
  EXPECT_EQ(info.maxVw, 100);
  EXPECT_EQ(uint16_t{info.device}, 0xBEEF);
  // The single profile byte 0x2A is widened into the record's 32-bit field as 42.
  EXPECT_EQ(uint32_t{info.profileID}, 42u);
  EXPECT_EQ(info.maxWarning, 5);
  EXPECT_STREQ(info.title, "Old title");
  EXPECT_STREQ(info.desc, "Old description");
  EXPECT_EQ(uint16_t{info.resH}, 640);
  EXPECT_EQ(uint16_t{info.resV}, 480);
  EXPECT_EQ(uint16_t{info.qV}, 800);
  EXPECT_EQ(uint16_t{info.fps}, 25);
  EXPECT_EQ(info.sound, 1);
  EXPECT_EQ(info.freq, 22);
  EXPECT_EQ(uint16_t{info.qA}, 64);
  // This form has no place for these two texts, so the record must hold them empty.
  EXPECT_STREQ(info.uniqid, "");
  EXPECT_STREQ(info.svctype, "");
  ExpectTwoMediaTypes(info);
  EXPECT_FALSE(block.extension.has_value());
  EXPECT_EQ(WriteBack(block, BlockForm::kOlder), golden);
}

TEST(ChannelInfoBlock, TheStreamerListIsReadOnlyUnderItsBit) {
  // Bit 29 clear: what follows the media types is not the block's.
  Bytes older = OlderBlock();
  const size_t blockLength = older.size();
  // The extra bytes look like a list that claims 9 bytes and has 1. A parser that read them
  // despite the clear bit would refuse the body, and the reported length would not stop at the
  // media types.
  older.insert(older.end(), {0, 0, 0, 9, 'x'});
  ParsedBlock block;
  ASSERT_EQ(Parse(older, BlockForm::kOlder, block), 0u);
  EXPECT_EQ(block.length, blockLength);
  EXPECT_FALSE(block.extension.has_value());

  // Bit 29 set with an empty list: nothing to store, the channel keeps its own.
  Bytes current = CurrentBlock();
  // Cuts off the 18 streamer bytes and their length word, then puts back a length of zero. The 4
  // bytes still count toward the block's length.
  current.resize(current.size() - kStreamers.size() - 4);
  current.insert(current.end(), {0, 0, 0, 0});
  ASSERT_EQ(Parse(current, BlockForm::kCurrent, block), 0u);
  EXPECT_FALSE(block.extension.has_value());
  EXPECT_EQ(block.length, current.size());
}

TEST(ChannelInfoBlock, MediaTypeFlagsAreTakenFromTheFirstByteOfTheirWord) {
  struct Case {
    Bytes word;
    uint32_t flag;
  };
  // The last row shows that the byte's value is kept as it is, 0xFF, and not reduced to 1.
  const Case kCases[] = {
      {{0, 0, 0, 1}, 0},  // a big-endian 1 reads as 0
      {{1, 0, 0, 0}, 1},
      {{0, 0, 0, 0}, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
  };
  for (const Case& c : kCases) {
    // DeserializeMediaType expects the count word in front of the types, so the list starts with a
    // 1.
    Bytes list(4, 0);
    Put(list, 0, 1, 4);
    const Bytes type = MediaTypeBytes(0, c.word, c.word, 0, 0, {});
    list.insert(list.end(), type.begin(), type.end());
    QVL_CHANNEL_INFO record{};
    BodyReader cursor(list);
    ASSERT_EQ(qvl::wire::DeserializeMediaType(cursor, record), 0u);
    EXPECT_EQ(record.mediaTypes[0]->fixedSizeSamples, c.flag);
    EXPECT_EQ(record.mediaTypes[0]->temporalCompression, c.flag);
    // This is a bare record, which has no destructor to release the array the parser allocated, so
    // it is freed by hand in each round.
    qvl::wire::FreeMediaTypes(record);
  }
}

TEST(ChannelInfoBlock, AnEmptyMediaTypeListEndsRightAfterItsCount) {
  // The byte after the zero count must stay unread: the cursor stops at 4 and no array is
  // allocated, so there is nothing to free here.
  const Bytes list = {0, 0, 0, 0, 0xEE};
  QVL_CHANNEL_INFO record{};
  BodyReader cursor(list);
  ASSERT_EQ(qvl::wire::DeserializeMediaType(cursor, record), 0u);
  EXPECT_EQ(uint32_t{record.mediaTypeCount}, 0u);
  EXPECT_EQ(static_cast<QVL_MEDIA_TYPE**>(record.mediaTypes), nullptr);
  EXPECT_EQ(cursor.position(), 4u);
}

TEST(ChannelInfoBlock, TextFieldsTheRecordKeepsTerminatedEndInNul) {
  Bytes golden = CurrentBlock();
  // Fills all 192 bytes of the title. The record keeps 191 of them and ends in a zero, and the
  // description that starts right behind at 396 is not disturbed.
  std::memset(golden.data() + 204, 'T', 192);  // a title with no terminator
  ParsedBlock block;
  ASSERT_EQ(Parse(golden, BlockForm::kCurrent, block), 0u);
  EXPECT_EQ(std::string(block.info.get().title), std::string(191, 'T'));
  EXPECT_STREQ(block.info.get().desc, "Ten o'clock edition");
}

TEST(ChannelInfoBlock, EveryTruncationIsRefusedAndMovesNothing) {
  for (BlockForm form : {BlockForm::kCurrent, BlockForm::kOlder}) {
    const Bytes golden = form == BlockForm::kCurrent ? CurrentBlock() : OlderBlock();
    // Tries every shorter length, 0 to 1088 for the current form and 0 to 870 for the older one,
    // so a cut falls inside each field once.
    for (size_t length = 0; length < golden.size(); ++length) {
      const Bytes body(golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(length));
      BodyReader cursor(body);
      ParsedBlock block;
      ASSERT_EQ(ParseChannelInfoBlock(cursor, form, block), kResultInvalidLength) << length;
      // A refusal must leave the cursor at the start of the block, even when the cut comes late
      // and most of the fields have been read.
      EXPECT_EQ(cursor.position(), 0u);
      // A cut in the second media type comes after the first one was complete. The record must
      // still not be left with a partly filled array.
      EXPECT_EQ(static_cast<QVL_MEDIA_TYPE**>(block.info.get().mediaTypes), nullptr);
    }
  }
}

TEST(ChannelInfoBlock, LengthsThatRunPastTheBodyAreRefused) {
  // The format length is the last word of a media type's fixed part, at offset 64 within it. That
  // gives 984 for the first type, 1061 for the second, and 1067 for the streamer list's length
  // word.
  const size_t firstFormatLength = 920 + 64;
  const size_t secondFormatLength = 920 + 68 + kVideoFormat.size() + 64;
  const size_t extensionLength = CurrentBlock().size() - kStreamers.size() - 4;
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // After two types 22 bytes are left, too few for a third of at least 68. The count 0x40000000
  // times 68 is a multiple of 2^32, so a size check done in 32 bits would see 0 and pass. The
  // second format length claims 25 bytes where 24 remain.
  const Case kCases[] = {
      {"count one above what is there", 916, 3},
      {"count whose types could not fit", 916, 0x40000000},
      {"count at its maximum", 916, 0xFFFFFFFF},
      {"first format length past the body", firstFormatLength, 0x7FFFFFFF},
      {"second format length one past the body", secondFormatLength,
       static_cast<uint32_t>(kAudioFormat.size() + 4 + kStreamers.size() + 1)},
      {"streamer list one past the body", extensionLength, static_cast<uint32_t>(kStreamers.size() + 1)},
      {"streamer list at its maximum", extensionLength, 0xFFFFFFFF},
  };
  for (const Case& c : kCases) {
    Bytes body = CurrentBlock();
    Put(body, c.offset, c.value, 4);
    ParsedBlock block;
    EXPECT_EQ(Parse(body, BlockForm::kCurrent, block), kResultInvalidLength) << c.name;
    EXPECT_EQ(static_cast<QVL_MEDIA_TYPE**>(block.info.get().mediaTypes), nullptr) << c.name;
  }
}

TEST(ChannelInfoBlock, ARecordWithItsMediaTypesTravelsThroughTheBlock) {
  uint8_t videoFormat[] = {9, 8, 7, 6, 5};
  QVL_MEDIA_TYPE video{};
  video.majorType.data1 = 0x73646976;
  video.subType.data1 = 0x34363248;
  video.fixedSizeSamples = 1;
  video.sampleSize = 1;
  // Sets the very last byte of the GUID, so a copy that stops short of 16 bytes is noticed.
  video.formatType.data4[7] = 0x55;
  video.formatLength = sizeof videoFormat;
  video.format = videoFormat;
  // The second type has no format block: its length is 0 and its pointer null. The journey must
  // cope with that and give back an empty format.
  QVL_MEDIA_TYPE audio{};
  audio.majorType.data1 = 0x73647561;
  audio.temporalCompression = 1;
  QVL_MEDIA_TYPE* types[] = {&video, &audio};
  QVL_CHANNEL_INFO source{};
  std::strcpy(source.title, "Round trip");
  // Without this bit the streamer text would not be written. It lies in the low 32 bits, so the
  // older form carries it too.
  source.bropt = qvl::wire::kBroptStreamerList;
  source.mediaTypeCount = 2;
  source.mediaTypes = types;

  for (BlockForm form : {BlockForm::kCurrent, BlockForm::kOlder}) {
    qvl::BodyWriter writer;
    qvl::wire::WriteChannelInfoBlock(source, form, "s1|", writer);
    const Bytes body = writer.Take();
    ParsedBlock block;
    ASSERT_EQ(Parse(body, form, block), 0u);
    const QVL_CHANNEL_INFO& info = block.info.get();
    EXPECT_STREQ(info.title, "Round trip");
    EXPECT_EQ(block.extension, "s1|");
    ASSERT_EQ(uint32_t{info.mediaTypeCount}, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      const QVL_MEDIA_TYPE& sent = *types[i];
      const QVL_MEDIA_TYPE& got = *info.mediaTypes[i];
      // Every field before the format pointer (no padding lies among them).
      EXPECT_EQ(std::memcmp(&got, &sent, offsetof(QVL_MEDIA_TYPE, formatLength) + 4), 0) << i;
      // The pointers themselves must differ, which is why the memory comparison stops before them
      // and the bytes they lead to are compared here.
      EXPECT_EQ(Bytes(got.format, got.format + got.formatLength), Bytes(sent.format, sent.format + sent.formatLength));
    }
  }
}

TEST(ChannelInfoBlock, CopiedMediaTypesAreNewBlocksWithTheReservedWordCleared) {
  uint8_t format[] = {1, 2, 3};
  QVL_MEDIA_TYPE type{};
  // Copying drops this word, while the serialized form carries it, as the video type's 0x01020304
  // shows in the tests above.
  type.reserved = 77;
  type.sampleSize = 5;
  type.formatLength = sizeof format;
  type.format = format;
  QVL_MEDIA_TYPE* types[] = {&type};
  QVL_CHANNEL_INFO source{};
  source.mediaTypeCount = 1;
  source.mediaTypes = types;

  qvl::wire::OwnedChannelInfo copy;
  ASSERT_EQ(qvl::wire::CopyMediaTypes(source, copy.get()), 0u);
  const QVL_MEDIA_TYPE& got = *copy.get().mediaTypes[0];
  // The pointer array and the format bytes must both be new. Sharing either would tie the copy to
  // the lifetime of the source.
  EXPECT_NE(static_cast<QVL_MEDIA_TYPE**>(copy.get().mediaTypes), static_cast<QVL_MEDIA_TYPE**>(source.mediaTypes));
  EXPECT_NE(got.format, format);
  EXPECT_EQ(got.reserved, 0u);
  EXPECT_EQ(got.sampleSize, 5u);
  EXPECT_EQ(Bytes(got.format, got.format + got.formatLength), Bytes(format, format + 3));

  // A count without the array it counts is refused, and nothing is kept.
  QVL_CHANNEL_INFO lying{};
  // The count says 4 while the array pointer is null. The target must end with a count of 0, or a
  // later reader would walk an array that is not there.
  lying.mediaTypeCount = 4;
  qvl::wire::OwnedChannelInfo none;
  EXPECT_EQ(qvl::wire::CopyMediaTypes(lying, none.get()), qvl::kResultInvalidArgument);
  EXPECT_EQ(static_cast<QVL_MEDIA_TYPE**>(none.get().mediaTypes), nullptr);
  EXPECT_EQ(uint32_t{none.get().mediaTypeCount}, 0u);
}

}  // namespace
