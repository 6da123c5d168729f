// The muxer's real two-track output split into one track each, read back by ffprobe, and
// fragments laid out otherwise refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_feed.h"
#include "session/fmp4_box.h"
#include "session/fmp4_reader.h"
#include "session/fmp4_tracks.h"
#include "testing/process.h"

namespace halvane {
namespace {

class TrackSplitTest : public ::testing::Test {
 protected:
  // Encoding and muxing run once for the suite, and the tests share the result. The directory is
  // gone when this returns, but the outputs stay in memory.
  static void SetUpTestSuite() {
    testsupport::TempDir dir("halvane_tracks");
    auto units = fixture::EncodeUnits(dir.path(), "main", {.width = 320, .height = 180, .seconds = 8});
    outputs_ = new std::vector<MuxOutput>(fixture::MuxUnits(units, 320, 180));
  }
  static void TearDownTestSuite() { delete outputs_; }
  // A fatal failure in SetUp keeps the test body from running, so the tests may take the front
  // element and index the outputs without checking again.
  void SetUp() override { ASSERT_GE(outputs_->size(), 4u) << "fixture muxing failed"; }

  static std::vector<MuxOutput>* outputs_;
  testsupport::TempDir dir_{"halvane_tracks"};
};

std::vector<MuxOutput>* TrackSplitTest::outputs_ = nullptr;

// Finds the mdat by position, as the box right after the one at offset 0, and returns an empty
// span if either is not there. The span points into fragment, which must stay alive while it is
// used.
std::span<const uint8_t> MdatBody(std::span<const uint8_t> fragment) {
  auto moof = fmp4::BoxAt(fragment, 0);
  auto mdat = moof ? fmp4::BoxAt(fragment, moof->size()) : std::nullopt;
  return mdat ? mdat->body : std::span<const uint8_t>();
}

TEST_F(TrackSplitTest, EachTrackIsReadAlone) {
  const std::vector<uint8_t>& init = outputs_->front().bytes;
  const TrackIds ids = FindTracks(init);
  ASSERT_TRUE(ids.video && ids.audio);
  EXPECT_NE(*ids.video, *ids.audio);

  const struct {
    const char* name;
    uint32_t id;
    const char* codec;
    const char* type;
  } tracks[] = {{"video", *ids.video, "h264", "video"}, {"audio", *ids.audio, "aac", "audio"}};
  // Indexed like the outputs, so slot 0, the init segment's, stays empty.
  std::vector<std::vector<uint8_t>> mdats(outputs_->size());  // the tracks' samples, video then audio
  for (const auto& track : tracks) {
    SCOPED_TRACE(track.name);
    auto track_init = InitSegmentOfTrack(init, track.id);
    ASSERT_TRUE(track_init);
    const TrackIds alone = FindTracks(*track_init);
    // The chosen track keeps its id from the two-track file, and the other one must be absent, not
    // merely empty.
    EXPECT_EQ(alone.video, track.id == *ids.video ? ids.video : std::nullopt);
    EXPECT_EQ(alone.audio, track.id == *ids.audio ? ids.audio : std::nullopt);
    const std::string file_name = (dir_.path() / (std::string(track.name) + ".mp4")).string();
    std::ofstream file(file_name, std::ios::binary);
    auto write = [&](const std::vector<uint8_t>& bytes) {
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(*track_init);
    for (size_t i = 1; i < outputs_->size(); ++i) {
      auto fragment = FragmentOfTrack((*outputs_)[i].bytes, track.id);
      ASSERT_TRUE(fragment) << "fragment " << i;
      // Splitting keeps the fragment's number, so both tracks still show which fragment they came
      // from.
      EXPECT_EQ(ReadFragmentTiming(*fragment)->sequence, ReadFragmentTiming((*outputs_)[i].bytes)->sequence);
      std::span<const uint8_t> samples = MdatBody(*fragment);
      mdats[i].insert(mdats[i].end(), samples.begin(), samples.end());
      write(*fragment);
    }
    // Closed here so that buffered bytes are on disk before ffprobe opens the file.
    file.close();

    auto probed = fixture::RunTool({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name:packet=codec_type,dts", "-of", "compact=p=0:nk=1", file_name},
                                   dir_.path());
    ASSERT_TRUE(probed);
    std::vector<std::string> codecs;
    std::vector<long long> dts;
    std::istringstream lines(*probed);
    for (std::string line; std::getline(lines, line);) {
      auto bar = line.find('|');
      // With p=0 and nk=1 ffprobe prints bare values: a stream row is just "h264", a packet row is
      // "video|655". The bar tells them apart.
      if (bar == std::string::npos) {
        codecs.push_back(line);
      } else {
        EXPECT_EQ(line.substr(0, bar), track.type) << line;
        dts.push_back(std::stoll(line.substr(bar + 1)));
      }
    }
    EXPECT_EQ(codecs, std::vector<std::string>{track.codec}) << *probed;
    // That makes about 200 pictures or 375 audio frames, so 150 leaves a margin for both tracks.
    EXPECT_GT(dts.size(), 150u);  // 8 s of 25 pictures or of 46.9 AAC frames a second
    // Looks for a neighbouring pair in which the first time is not smaller than the second.
    // Finding none means that the decode times rise strictly.
    EXPECT_EQ(std::adjacent_find(dts.begin(), dts.end(), std::greater_equal<>()), dts.end());
  }
  // No sample is lost or made up: the muxer writes a fragment's video samples, then its audio.
  for (size_t i = 1; i < outputs_->size(); ++i) {
    std::span<const uint8_t> muxed = MdatBody((*outputs_)[i].bytes);
    // The loop above appended video before audio, the order in the muxed mdat, so the joined
    // samples must match it byte for byte.
    EXPECT_EQ(mdats[i], std::vector<uint8_t>(muxed.begin(), muxed.end())) << "fragment " << i;
  }
}

// moof { mfhd, traf { tfhd, trun } } + mdat, with the fields a case bends.
struct Layout {
  uint32_t tfhd_flags = 0x020000;  // data offsets from the moof
  uint32_t track = 1;
  uint32_t trun_flags = 0x000201;  // data offset, sample sizes
  int32_t offset_shift = 0;        // added to the true data offset
  // Together 30 bytes, which fills the mdat exactly, so one byte more or a shift by one already
  // leaves it.
  std::vector<uint32_t> sizes = {10, 20};
  size_t mdat_bytes = 30;
};

// Builds the bytes by hand with box sizes that agree with each other. The data offset and the
// sample sizes are written whatever trun_flags says, so a case can clear a flag without moving any
// bytes.
std::vector<uint8_t> Fragment(const Layout& layout) {
  std::vector<uint8_t> bytes;
  auto u32 = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  };
  auto tag = [&](const char* type) { bytes.insert(bytes.end(), type, type + 4); };
  // With two samples the trun is 28 bytes, the traf 52 and the moof 76.
  const uint32_t trun_size = 8 + 12 + 4 * static_cast<uint32_t>(layout.sizes.size());
  const uint32_t traf_size = 8 + 16 + trun_size;
  const uint32_t moof_size = 8 + 16 + traf_size;
  u32(moof_size), tag("moof");
  u32(16), tag("mfhd"), u32(0), u32(9);
  u32(traf_size), tag("traf");
  u32(16), tag("tfhd"), u32(layout.tfhd_flags), u32(layout.track);
  u32(trun_size), tag("trun"), u32(layout.trun_flags), u32(static_cast<uint32_t>(layout.sizes.size()));
  // Counted from the start of the moof to the first byte after the mdat header: 76 + 8 = 84 by
  // default. The sum is signed, so a shift of -1 gives 83, inside that header.
  u32(static_cast<uint32_t>(static_cast<int64_t>(moof_size) + 8 + layout.offset_shift));
  for (uint32_t size : layout.sizes) u32(size);
  u32(static_cast<uint32_t>(8 + layout.mdat_bytes)), tag("mdat");
  for (size_t i = 0; i < layout.mdat_bytes; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

TEST(TrackSplit, RefusesFragmentsLaidOutOtherwise) {
  auto whole = FragmentOfTrack(Fragment({}), 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, Fragment({}));  // a one-track fragment stays as it is

  // Each case bends one rule of the default layout. Sizes of 10 and 21 need 31 of the 30 bytes,
  // and a shift of 31 starts beyond the end, which is refused even for a sample of length 0.
  const struct {
    const char* name;
    Layout layout;
  } refused[] = {
      {"another track", {.track = 2}},
      {"a base data offset", {.tfhd_flags = 0x020001}},
      {"offsets from the previous data", {.tfhd_flags = 0}},
      {"no data offset", {.trun_flags = 0x000200}},
      {"no sample sizes", {.trun_flags = 0x000001}},
      {"samples past the mdat", {.sizes = {10, 21}}},
      {"samples before the mdat", {.offset_shift = -1}},
      {"samples starting past the mdat", {.offset_shift = 31, .sizes = {0}}},
      {"sizes that wrap", {.sizes = {0xFFFFFFFF, 0xFFFFFFFF, 40}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(FragmentOfTrack(Fragment(c.layout), 1)) << c.name;

  std::vector<uint8_t> cut = Fragment({});
  // Nothing at all, less than a box header, a cut inside the 76-byte moof, and an mdat one byte
  // short of its stated size.
  for (size_t size : {size_t{0}, size_t{7}, size_t{60}, cut.size() - 1}) {
    EXPECT_FALSE(FragmentOfTrack(std::span(cut).first(size), 1)) << size;
  }
  // Sizes too long for their box.
  std::vector<uint8_t> short_trun = Fragment({});
  // The index adds up to 63: the moof header, mfhd, traf header, tfhd and trun header take 56
  // bytes, then come 4 of flags and 4 of count, whose last byte this is. Nine entries would need
  // 36 bytes where the box holds 8.
  short_trun[8 + 16 + 8 + 16 + 8 + 7] = 9;  // sample_count 9 of the trun's 2 entries
  EXPECT_FALSE(FragmentOfTrack(short_trun, 1));
}

}  // namespace
}  // namespace halvane
