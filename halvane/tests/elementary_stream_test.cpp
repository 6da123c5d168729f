/*
 * Checks the byte-level helpers that describe H.264 and AAC streams: finding parameter sets,
 * naming codecs, measuring ADTS headers, and building and reading format blocks. Inputs are
 * written out by hand, so each expected value can be worked out from the bits beside it. The tests
 * share no state and can run in any order. The last one feeds the result of AudioTypeFromAdts into
 * ReadMediaTypes, so it also holds the two to one format layout.
 */
#include "mux/elementary_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "mux/media_type.h"

namespace halvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A set runs from its own start code up to the next one, and the low five bits of the byte after
// the code give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS). In the first case the SPS must end at
// 0xAC: all three zeros that follow belong to the next four-byte code, though 0, 0, 1 matches one
// byte later.
TEST(ElementaryStreamTest, ParameterSetsKeepTheirStartCodes) {
  struct Case {
    const char* name;
    Bytes unit;
    Bytes sps;
    Bytes pps;
  };
  const Case cases[] = {
      {"four-byte codes after an AUD",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0, 0, 1, 0x65, 0x88},
       {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC},
       {0, 0, 0, 1, 0x68, 0xEB}},
      {"three-byte codes, PPS last", {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80},
       {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E}, {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}},
      {"only the first of each", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x68, 4},
       {0, 0, 1, 0x67, 1}, {0, 0, 1, 0x68, 3}},
      {"no PPS", {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F}, {}},
      {"start code at the very end", {0x12, 0, 0, 1}, {}, {}},
      {"no start code", {0x67, 0x64, 0x00, 0x1F}, {}, {}},
  };
  for (const Case& c : cases) {
    ParameterSets sets = FindParameterSets(c.unit);
    EXPECT_EQ(sets.sps, c.sps) << c.name;
    EXPECT_EQ(sets.pps, c.pps) << c.name;
  }
}

TEST(ElementaryStreamTest, AnOverlongParameterSetCountsAsAbsent) {
  Bytes unit{0, 0, 1, 0x67};
  // The filler 0x11 cannot form a start code, so the SPS has its header byte plus
  // kMaxParameterSetSize more, over the limit even without its start code. The PPS behind it must
  // still be found.
  unit.resize(unit.size() + kMaxParameterSetSize, 0x11);
  unit.insert(unit.end(), {0, 0, 1, 0x68, 0xEB});
  ParameterSets sets = FindParameterSets(unit);
  EXPECT_TRUE(sets.sps.empty());
  EXPECT_EQ(sets.pps, (Bytes{0, 0, 1, 0x68, 0xEB}));
}

// The three bytes after the SPS header byte become six lowercase hex digits: 0x64, 0x00, 0x1F
// gives "64001f". An SPS that is short or of another type empties the whole string, audio part
// included.
TEST(ElementaryStreamTest, CodecStrings) {
  struct Case {
    const char* name;
    Bytes sps;
    bool has_audio;
    int audio_object_type;
    const char* expected;
  };
  const Case cases[] = {
      {"High@3.1 with audio", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F}, true, 2, "avc1.64001f,mp4a.40.2"},
      {"video only", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F}, false, 2, "avc1.64001f"},
      // The SPS is as valid behind a three-byte start code.
      {"three-byte start code", {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E}, true, 2, "avc1.42c01e,mp4a.40.2"},
      {"object type from the decoder configuration", {0, 0, 1, 0x67, 0x4D, 0x40, 0x28}, true, 5,
       "avc1.4d4028,mp4a.40.5"},
      {"too short", {0, 0, 0, 1, 0x67, 0x64, 0x00}, true, 2, ""},
      {"not an SPS", {0, 0, 0, 1, 0x68, 0x64, 0x00, 0x1F}, true, 2, ""},
      {"unknown", {}, true, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodecString(c.sps, c.has_audio, c.audio_object_type), c.expected) << c.name;
  }
  EXPECT_EQ(AudioObjectType(Bytes{0x12, 0x10}), 2);
  EXPECT_EQ(AudioObjectType(Bytes{0xF8, 0xA0}), 37);  // escaped: 32 + 5
  EXPECT_EQ(AudioObjectType(Bytes{0xF8}), std::nullopt);
}

// The lowest bit of the second byte decides: 0xF1 means no CRC and 7 bytes, 0xF0 adds a two-byte
// CRC for 9. The header must be there in full, so 8 bytes with a CRC give nothing.
TEST(ElementaryStreamTest, AdtsHeaderLengths) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {"protection absent", {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21}, 7},
      {"with CRC", {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0xAA, 0xBB, 0x21}, 9},
      {"ends inside the CRC", {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0xAA}, std::nullopt},
      {"no sync word", {0x21, 0x10, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {"one byte", {0xFF}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AdtsHeaderLength(c.frame), c.expected) << c.name;
}

TEST(ElementaryStreamTest, BuiltDecoderConfigurationIsAacLowComplexity) {
  struct Case {
    int rate;
    int channels;
    std::array<uint8_t, 2> expected;
  };
  // Five bits of object type, four of rate index, four of channels: 48000 is index 3, so 00010
  // 0011 0010 000 is 0x11, 0x90.
  const Case cases[] = {
      {44100, 2, {0x12, 0x10}},
      {48000, 2, {0x11, 0x90}},
      {48000, 1, {0x11, 0x88}},
      {12345, 2, {0x17, 0x90}},  // not in the table: index 15
  };
  for (const Case& c : cases) EXPECT_EQ(BuildAudioSpecificConfig(c.rate, c.channels), c.expected) << c.rate;
}

TEST(MediaTypeTest, ReadsVideoAndAudioFormats) {
  MediaType video{kMajorTypeVideo, 0, Bytes(kVideoInfoHeaderSize, 0)};
  // Little-endian fields: 0x0140 is 320, and 0xFFFFFF4C below is -180, which must come back as
  // 180.
  video.format[52] = 0x40;  // width 320
  video.format[53] = 0x01;
  video.format[56] = 0x4C;  // height -180: a top-down picture
  video.format[57] = 0xFF;
  video.format[58] = 0xFF;
  video.format[59] = 0xFF;
  // Bytes past the fixed header are the codec's private data and must come back unchanged, here
  // and for the audio.
  video.format.insert(video.format.end(), {0, 0, 0, 1, 0x67});
  MediaType audio{kMajorTypeAudio, 0x43414D44, Bytes(kWaveFormatSize, 0)};
  audio.format[2] = 2;
  audio.format[4] = 0x44;  // 44100
  audio.format[5] = 0xAC;
  audio.format.insert(audio.format.end(), {0x12, 0x10});
  // One byte too short to hold a format. It stands first in the list, so the reader has to pass
  // over it and still take the complete audio type.
  MediaType short_audio{kMajorTypeAudio, 0, Bytes(kWaveFormatSize - 1, 0)};

  std::vector<MediaType> types{short_audio, video, audio};
  MediaInfo info = ReadMediaTypes(types);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 180);
  EXPECT_EQ(info.video_private, (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_TRUE(info.has_audio);
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.audio_subtype, 0x43414D44u);
  EXPECT_EQ(info.audio_private, (Bytes{0x12, 0x10}));

  std::vector<MediaType> video_only{video};
  EXPECT_FALSE(ReadMediaTypes(video_only).has_audio);
  EXPECT_EQ(ReadMediaTypes({}).width, 0);
}

// A channel without media types is described from its first ADTS header.
TEST(ElementaryStreamTest, AudioTypeFromAdtsHeaders) {
  // The third byte holds the rate index in its middle four bits: 0x4C gives 3 (48000), 0x50 gives
  // 4 (44100), 0x74 gives 13. The channel count spans its last bit and the top two of the fourth
  // byte: 0x80 gives 2, 0x40 gives 1.
  struct Case {
    std::vector<uint8_t> header;
    std::optional<std::pair<int, int>> rate_and_channels;
  } cases[] = {
      {{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}, std::pair{48000, 2}},
      {{0xFF, 0xF1, 0x50, 0x40, 0x00, 0x1F, 0xFC}, std::pair{44100, 1}},
      {{0xFF, 0xF1, 0x74, 0x80, 0x00, 0x1F, 0xFC}, std::nullopt},  // a reserved rate index
      {{0xFF, 0xF1, 0x4C, 0x00, 0x00, 0x1F, 0xFC}, std::nullopt},  // no channel configuration
      {{0xFE, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}, std::nullopt},  // no sync word
      {{0xFF, 0xF1, 0x4C, 0x80}, std::nullopt},                    // cut short
  };
  for (const Case& c : cases) {
    auto type = AudioTypeFromAdts(c.header);
    // Fatal on a mismatch, so the expected pair is not dereferenced below when it is empty.
    ASSERT_EQ(type.has_value(), c.rate_and_channels.has_value());
    if (!type) continue;
    std::vector<MediaType> types{*type};
    MediaInfo info = ReadMediaTypes(types);
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(info.sample_rate, c.rate_and_channels->first);
    EXPECT_EQ(info.channels, c.rate_and_channels->second);
  }
}

}  // namespace
}  // namespace halvane
