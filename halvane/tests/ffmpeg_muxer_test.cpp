// The muxer over real media: fixtures encoded by ffmpeg, muxed unit by unit, and the
// output read back by ffprobe and by a walk over its boxes.
#include "mux/ffmpeg_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "media_fixture.h"
#include "testing/process.h"

namespace halvane {
namespace {

using Bytes = std::vector<uint8_t>;
using fixture::Unit;

// Box lengths and counts in MP4 are big-endian. The widening to uint32_t comes before the shift,
// so a top byte of 0x80 or more does not overflow a signed int. The caller must have four readable
// bytes at p.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Box {
  std::string type;
  size_t offset = 0;  // of the box header
  size_t size = 0;
};

// The boxes directly inside bytes[begin, end).
std::vector<Box> Boxes(const Bytes& bytes, size_t begin, size_t end) {
  std::vector<Box> boxes;
  while (begin + 8 <= end) {
    // The size covers the 8-byte header itself, so begin + size is the start of the next sibling.
    size_t size = Be32(&bytes[begin]);
    // A size below 8 would stall the walk or land inside the header, and one past end would read
    // outside the parent. The walk stops there and returns the boxes found so far, so a damaged
    // tail shows up as a shorter list.
    if (size < 8 || begin + size > end) break;
    boxes.push_back({std::string(reinterpret_cast<const char*>(&bytes[begin + 4]), 4), begin, size});
    begin += size;
  }
  return boxes;
}

// The first child of that type, or nullopt. The parent's offset counts from the start of bytes, so
// both must belong to the same buffer. skip steps over payload fields that stand between the
// parent's header and its first child.
std::optional<Box> Child(const Bytes& bytes, const Box& parent, const std::string& type, size_t skip = 0) {
  for (const Box& box : Boxes(bytes, parent.offset + 8 + skip, parent.offset + parent.size)) {
    if (box.type == type) return box;
  }
  return std::nullopt;
}

// Returns 0 when the bytes do not open with a moof or it holds no mfhd. The tests expect numbering
// from 1, so 0 cannot pass for a real sequence number.
uint32_t MfhdSequence(const Bytes& fragment) {
  std::vector<Box> top = Boxes(fragment, 0, fragment.size());
  if (top.empty() || top[0].type != "moof") return 0;
  auto mfhd = Child(fragment, top[0], "mfhd");
  // The number follows the 8-byte box header and 4 bytes of version and flags, hence offset 12.
  return mfhd ? Be32(&fragment[mfhd->offset + 12]) : 0;
}

// The SPS inside an init segment's avcC (without a start code).
Bytes AvccSps(const Bytes& init) {
  const uint8_t tag[] = {'a', 'v', 'c', 'C'};
  auto at = std::search(init.begin(), init.end(), std::begin(tag), std::end(tag));
  if (at == init.end() || init.end() - at < 11) return {};
  // Counted from the tag: 4 bytes of type, then version, profile, compatibility, level, length
  // size and SPS count in at[4] to at[9]. The 16-bit length of the first SPS follows in at[10] and
  // at[11], and its bytes start at at[12].
  size_t sps_length = (size_t{at[10]} << 8) | at[11];
  if (static_cast<size_t>(init.end() - at) < 12 + sps_length) return {};
  return Bytes(at + 12, at + 12 + static_cast<std::ptrdiff_t>(sps_length));
}

// Fields of one ffprobe "compact" line: key=value separated by '|'.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream parts(line);
  std::string part;
  while (std::getline(parts, part, '|')) {
    size_t eq = part.find('=');
    // Only the first '=' splits, so a value may contain more of them. Parts without one are
    // dropped, and a repeated key keeps its last value.
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return fields;
}

// Turns the output lines that begin with prefix into one field map each, in output order. The
// section name ffprobe prints first ("stream|", "packet|") serves as the prefix, which is cut off
// before the fields are parsed.
std::vector<std::map<std::string, std::string>> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) rows.push_back(Fields(line.substr(prefix.size())));
  }
  return rows;
}

// The muxer's outputs in the order they were taken, init segments and fragments mixed, with the
// codec string as it stands after Finish.
struct Muxed {
  std::vector<MuxOutput> outputs;
  std::string codec_string;
};

struct MuxOptions {
  // Decides both whether an audio track is declared and whether the audio units are written.
  bool audio = true;
  // Passed along with each video unit; the B-frame test sets it because there time2 does not rise
  // with time1.
  bool reorder = false;
  // Called before unit `index` is written (the feed's size watch, say).
  std::function<void(size_t index, CFFmpegMuxer&)> before;
};

// The engine hands units over in the order of their decode times, audio and video interleaved.
std::vector<Unit> InTimeOrder(std::vector<Unit> units) {
  // The sort goes by time1, the decode time, since sorting by time2 would put B-frames out of
  // decoding order. It is stable, so units with equal times keep the order they were read in.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.time1 < b.time1; });
  return units;
}

// Feeds the units to a fresh muxer exactly in the order given and gathers what comes out. It does
// not sort, which lets a test hand in units that are out of order on purpose.
Muxed Mux(const std::vector<Unit>& units, int width, int height, const MuxOptions& options) {
  CFFmpegMuxer muxer;
  auto types = fixture::MediaTypes(width, height, options.audio);
  muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
  Muxed muxed;
  auto collect = [&] {
    for (MuxOutput& output : muxer.TakeOutput()) muxed.outputs.push_back(std::move(output));
  };
  for (size_t i = 0; i < units.size(); ++i) {
    // The hook runs ahead of the write, so a request made at index i already applies to unit i.
    // The index counts audio units too, even when they are skipped.
    if (options.before) options.before(i, muxer);
    const Unit& unit = units[i];
    if (unit.video) {
      muxer.WriteVideo({unit.time1, unit.time2, unit.data, unit.key, options.reorder});
    } else if (options.audio) {
      muxer.WriteAudio({unit.time1, unit.data});
    }
    collect();
  }
  // The last interval has no later key frame to end it, so its fragment comes out through Finish
  // and needs one more collect.
  muxer.Finish();
  collect();
  muxed.codec_string = muxer.codec_string();
  return muxed;
}

class FFmpegMuxerTest : public ::testing::Test {
 protected:
  // Encodes a recipe and returns its units in decode order. GoogleTest's ASSERT macros need a
  // function returning void, so a failure is recorded with EXPECT and an empty list comes back;
  // callers must assert that the list is not empty before they index it.
  std::vector<Unit> Make(const std::string& name, const fixture::FixtureRecipe& recipe) {
    auto file = fixture::Encode(dir_.path(), name, recipe);
    EXPECT_TRUE(file) << "ffmpeg could not make " << name;
    if (!file) return {};
    auto units = fixture::ReadUnits(*file);
    EXPECT_TRUE(units) << "cannot read " << name;
    return units ? InTimeOrder(std::move(*units)) : std::vector<Unit>{};
  }

  // Joins the parts byte for byte into one file in the test's directory. The stream closes on
  // return, so ffprobe sees all the bytes, and a second call with the same name replaces the
  // earlier file.
  std::filesystem::path Write(const std::string& name, const std::vector<const MuxOutput*>& parts) {
    std::filesystem::path path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (const MuxOutput* part : parts) {
      out.write(reinterpret_cast<const char*>(part->bytes.data()), static_cast<std::streamsize>(part->bytes.size()));
    }
    return path;
  }

  // Runs ffprobe with the file as its last argument. A failed run is recorded as a test failure
  // and yields an empty string, which the callers then parse into no rows.
  std::string Probe(const std::vector<std::string>& arguments, const std::filesystem::path& file) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(file.string());
    auto text = fixture::RunTool(argv, dir_.path());
    EXPECT_TRUE(text) << "ffprobe failed on " << file;
    return text.value_or("");
  }

  // Streams (codec, size, decoded frames) and the duration of a file.
  struct Probed {
    std::vector<std::map<std::string, std::string>> streams;
    double duration = 0;
  };
  Probed ProbeStreams(const std::filesystem::path& file) {
    // With -count_frames ffprobe decodes the streams, so nb_read_frames counts pictures that
    // really came out of the decoder and not just entries in the boxes.
    std::string text = Probe({"-count_frames", "-show_entries",
                              "stream=codec_name,profile,width,height,nb_read_frames:format=duration", "-of",
                              "compact=p=1"},
                             file);
    Probed probed;
    probed.streams = Lines(text, "stream|");
    auto format = Lines(text, "format|");
    if (!format.empty()) probed.duration = std::atof(format[0]["duration"].c_str());
    return probed;
  }

  std::vector<std::map<std::string, std::string>> Packets(const std::filesystem::path& file) {
    return Lines(Probe({"-show_entries", "packet=codec_type,pts,dts,pos,size,flags", "-of", "compact=p=1"}, file),
                 "packet|");
  }

  testsupport::TempDir dir_{"halvane_mux"};
};

// The pointers refer into muxed.outputs, so muxed must outlive the result and its list must not
// grow meanwhile.
std::vector<const MuxOutput*> All(const Muxed& muxed) {
  std::vector<const MuxOutput*> parts;
  for (const MuxOutput& output : muxed.outputs) parts.push_back(&output);
  return parts;
}

size_t CountVideo(const std::vector<Unit>& units) {
  return static_cast<size_t>(std::count_if(units.begin(), units.end(), [](const Unit& u) { return u.video; }));
}

TEST_F(FFmpegMuxerTest, InitAndFragmentsPlayAsOneFile) {
  auto units = Make("main", {});
  ASSERT_FALSE(units.empty());
  Muxed muxed = Mux(units, 320, 180, {});
  // In avc1.64001f the hex pairs are profile 0x64 (100, High), no constraint flags and level 0x1f
  // (31, level 3.1). mp4a.40.2 is AAC-LC.
  EXPECT_EQ(muxed.codec_string, "avc1.64001f,mp4a.40.2");

  ASSERT_GE(muxed.outputs.size(), 4u);
  EXPECT_EQ(muxed.outputs[0].kind, MuxOutput::Kind::kInit);
  std::vector<Box> init = Boxes(muxed.outputs[0].bytes, 0, muxed.outputs[0].bytes.size());
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[0].type, "ftyp");
  EXPECT_EQ(init[1].type, "moov");

  // One fragment per 2-s key-frame interval, numbered 1, 2, 3.
  ASSERT_EQ(muxed.outputs.size(), 4u);
  for (size_t i = 1; i < muxed.outputs.size(); ++i) {
    EXPECT_EQ(muxed.outputs[i].kind, MuxOutput::Kind::kFragment);
    std::vector<Box> boxes = Boxes(muxed.outputs[i].bytes, 0, muxed.outputs[i].bytes.size());
    ASSERT_EQ(boxes.size(), 2u) << "fragment " << i;
    EXPECT_EQ(boxes[0].type, "moof");
    EXPECT_EQ(boxes[1].type, "mdat");
    // The init segment takes index 0, so a fragment's index equals its sequence number.
    EXPECT_EQ(MfhdSequence(muxed.outputs[i].bytes), i);
  }

  std::filesystem::path file = Write("main.mp4", All(muxed));
  Probed probed = ProbeStreams(file);
  ASSERT_EQ(probed.streams.size(), 2u);
  EXPECT_EQ(probed.streams[0]["codec_name"], "h264");
  EXPECT_EQ(probed.streams[0]["profile"], "High");
  EXPECT_EQ(probed.streams[0]["width"], "320");
  EXPECT_EQ(probed.streams[0]["height"], "180");
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], std::to_string(CountVideo(units)));
  EXPECT_EQ(probed.streams[1]["codec_name"], "aac");
  EXPECT_NEAR(probed.duration, 6.0, 0.1);

  // Decode times rise per stream; each fragment's first video sample is an IDR picture.
  auto packets = Packets(file);
  std::map<std::string, long long> last_dts;
  Bytes bytes;
  // The same bytes in the same order as the file just written, so a packet position reported by
  // ffprobe is also an index into this buffer.
  for (const MuxOutput& output : muxed.outputs) bytes.insert(bytes.end(), output.bytes.begin(), output.bytes.end());
  std::vector<size_t> fragment_starts;
  size_t at = muxed.outputs[0].bytes.size();
  for (size_t i = 1; i < muxed.outputs.size(); ++i) {
    fragment_starts.push_back(at);
    at += muxed.outputs[i].bytes.size();
  }
  size_t next_fragment = 0;
  for (auto& packet : packets) {
    const std::string& type = packet["codec_type"];
    long long dts = std::atoll(packet["dts"].c_str());
    // The first packet of each stream has no predecessor to compare with. Equal decode times fail
    // as well, since the check is strict.
    if (last_dts.count(type) != 0) {
      EXPECT_GT(dts, last_dts[type]) << type;
    }
    last_dts[type] = dts;
    if (type != "video") continue;
    size_t pos = std::strtoull(packet["pos"].c_str(), nullptr, 10);
    // The first video packet at or past a fragment's start is taken as that fragment's first
    // picture. Each packet advances by one fragment at most, so a fragment without video would
    // push the check onto a later packet and fail it.
    if (next_fragment < fragment_starts.size() && pos >= fragment_starts[next_fragment]) {
      ++next_fragment;
      EXPECT_EQ(packet["flags"].substr(0, 1), "K");
      bool idr = false;
      size_t end = pos + std::strtoull(packet["size"].c_str(), nullptr, 10);
      // Samples hold NAL units behind 4-byte big-endian lengths, not start codes, so each step is
      // 4 plus that length. The low five bits of the byte after the length are the NAL unit type,
      // and 5 is an IDR slice. Parameter sets or other units may come before it, so the whole
      // packet is searched.
      for (size_t nal = pos; nal + 4 < end && nal + 4 < bytes.size(); nal += 4 + Be32(&bytes[nal])) {
        if ((bytes[nal + 4] & 0x1F) == 5) idr = true;
      }
      EXPECT_TRUE(idr) << "fragment " << next_fragment << " does not start with an IDR picture";
    }
  }
  // Fails if some fragment was not matched with a video packet.
  EXPECT_EQ(next_fragment, fragment_starts.size());
}

TEST_F(FFmpegMuxerTest, ResolutionChangeStartsANewInitSegment) {
  auto first = Make("small", {.width = 320, .height = 180, .seconds = 4});
  // The offset of 4 s makes the second encode continue where the first one ends, so the joined
  // list is one running programme.
  auto second = Make("large", {.width = 480, .height = 272, .seconds = 4, .time_offset_seconds = 4});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The second encode's audio starts a little before its first picture; the first one's
  // audio ends there.
  std::vector<Unit> units;
  std::copy_if(first.begin(), first.end(), std::back_inserter(units),
               [&](const Unit& unit) { return unit.time1 < second.front().time1; });
  // The index of the second encode's first unit, which is where the hook below reports the new
  // size.
  const size_t change = units.size();
  units.insert(units.end(), second.begin(), second.end());
  const Bytes new_sps = [&] {
    for (const Unit& unit : second) {
      if (unit.video) {
        Bytes sps = FindParameterSets(unit.data).sps;
        // A start code ends in the byte 1, so the copy begins right after the first 1: 00 00 00 01
        // 67 becomes 67. An avcC stores its SPS without a start code, and the two could not be
        // compared otherwise.
        return Bytes(std::find(sps.begin(), sps.end(), 1) + 1, sps.end());  // without its start code
      }
    }
    return Bytes{};
  }();

  // Raised by the feed's size watch, or seen by the muxer in the new parameter sets.
  for (bool feed_raises_it : {true, false}) {
    SCOPED_TRACE(feed_raises_it ? "size watch" : "parameter sets");
    MuxOptions options;
    options.before = [&](size_t index, CFFmpegMuxer& muxer) {
      // The feed's watch hands over the new size: settled and raised, or still counted
      // down for (the gate's table shows that a new context settles it).
      if (index != change) return;
      muxer.SetPictureShape(480, 272);
      if (feed_raises_it) muxer.RequestNewContext();
    };
    Muxed muxed = Mux(units, 320, 180, options);

    std::vector<size_t> inits;
    for (size_t i = 0; i < muxed.outputs.size(); ++i) {
      if (muxed.outputs[i].kind == MuxOutput::Kind::kInit) inits.push_back(i);
    }
    ASSERT_EQ(inits.size(), 2u);
    ASSERT_EQ(inits[0], 0u);
    EXPECT_EQ(AvccSps(muxed.outputs[inits[1]].bytes), new_sps);
    // Shows that the two sizes really give different SPS bytes. It also keeps the comparison above
    // from passing just because both helpers came back empty.
    EXPECT_NE(AvccSps(muxed.outputs[0].bytes), new_sps);

    // Numbering runs on across the new init segment: fragments 1 and 2 belong to the first half, 3
    // and 4 to the second, which leaves the counter at 5.
    uint32_t expected_sequence = 1;
    for (const MuxOutput& output : muxed.outputs) {
      if (output.kind == MuxOutput::Kind::kFragment) {
        EXPECT_EQ(MfhdSequence(output.bytes), expected_sequence++);
      }
    }
    EXPECT_EQ(expected_sequence, 5u);  // two fragments per half

    std::vector<const MuxOutput*> halves[2];
    // Cut at the second init segment, so each half has its own init in front of its fragments and
    // can be probed as a file by itself.
    for (size_t i = 0; i < muxed.outputs.size(); ++i) halves[i >= inits[1] ? 1 : 0].push_back(&muxed.outputs[i]);
    const struct {
      const char* width;
      const char* height;
      size_t frames;
    } expected[2] = {{"320", "180", CountVideo({units.begin(), units.begin() + static_cast<std::ptrdiff_t>(change)})},
                     {"480", "272", CountVideo(second)}};
    for (int half = 0; half < 2; ++half) {
      Probed probed = ProbeStreams(Write("half" + std::to_string(half) + ".mp4", halves[half]));
      ASSERT_EQ(probed.streams.size(), 2u);
      EXPECT_EQ(probed.streams[0]["width"], expected[half].width);
      EXPECT_EQ(probed.streams[0]["height"], expected[half].height);
      EXPECT_EQ(probed.streams[0]["nb_read_frames"], std::to_string(expected[half].frames));
    }
  }
}

TEST_F(FFmpegMuxerTest, SizeChangeWaitsForAKeyFrameWithParameterSets) {
  auto units = Make("no_headers", {.seconds = 6, .audio = false});
  ASSERT_FALSE(units.empty());
  // The second key frame comes without its parameter sets, as some encoders send it.
  std::vector<size_t> keys;
  // The fixture has no audio, so these indices into units are also the indices the hook receives.
  // Key frames come every 2 s, which gives three in 6 s.
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].key) keys.push_back(i);
  }
  ASSERT_EQ(keys.size(), 3u);
  Bytes& second_key = units[keys[1]].data;
  // The sets are separate byte vectors, so erasing the SPS from the unit below leaves the PPS
  // pattern intact for the next search.
  ParameterSets sets = FindParameterSets(second_key);
  for (const Bytes* set : {&sets.sps, &sets.pps}) {
    auto at = std::search(second_key.begin(), second_key.end(), set->begin(), set->end());
    ASSERT_NE(at, second_key.end());
    second_key.erase(at, at + static_cast<std::ptrdiff_t>(set->size()));
  }
  MuxOptions options;
  options.audio = false;
  options.before = [&](size_t index, CFFmpegMuxer& muxer) {
    // Asked for at the key frame that has just lost its SPS and PPS, so there is nothing yet to
    // build a new init segment from.
    if (index == keys[1]) muxer.RequestNewContext();
  };
  Muxed muxed = Mux(units, 320, 180, options);
  std::vector<MuxOutput::Kind> kinds;
  for (const MuxOutput& output : muxed.outputs) kinds.push_back(output.kind);
  using Kind = MuxOutput::Kind;
  // The request is held over the interval from 2 to 4 s, which still goes out as a fragment of the
  // old context. The new init segment comes with the third key frame.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kInit, Kind::kFragment, Kind::kFragment, Kind::kInit, Kind::kFragment}));
  std::vector<const MuxOutput*> before{&muxed.outputs[0], &muxed.outputs[1], &muxed.outputs[2]};
  Probed probed = ProbeStreams(Write("before_change.mp4", before));
  ASSERT_EQ(probed.streams.size(), 1u);
  // The 4 s before the change at 25 pictures a second: none is dropped while the request waits.
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], "100");
  EXPECT_EQ(MfhdSequence(muxed.outputs[4].bytes), 3u);
}

TEST_F(FFmpegMuxerTest, VideoOnlyProgramPlays) {
  auto units = Make("video_only", {.seconds = 4, .audio = false});
  ASSERT_FALSE(units.empty());
  MuxOptions options;
  options.audio = false;
  Muxed muxed = Mux(units, 320, 180, options);
  EXPECT_EQ(muxed.codec_string, "avc1.64001f");
  // The init segment and two fragments of 2 s each.
  ASSERT_EQ(muxed.outputs.size(), 3u);
  Probed probed = ProbeStreams(Write("video_only.mp4", All(muxed)));
  ASSERT_EQ(probed.streams.size(), 1u);
  EXPECT_EQ(probed.streams[0]["codec_name"], "h264");
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], std::to_string(CountVideo(units)));
  EXPECT_NEAR(probed.duration, 4.0, 0.1);
}

// Counts fragments while units are still being written and does not call Finish, because a flush
// at the end would also release video that had been waiting for audio.
TEST_F(FFmpegMuxerTest, SilentAudioDoesNotHoldTheVideoBack) {
  auto units = Make("silent", {.seconds = 6, .audio = false});
  ASSERT_FALSE(units.empty());
  CFFmpegMuxer muxer;
  auto types = fixture::MediaTypes(320, 180, true);  // audio declared, none sent
  muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
  size_t keys = 0;
  size_t fragments = 0;
  for (const Unit& unit : units) {
    keys += unit.key ? 1 : 0;
    // Stops before the third key frame is written. The second one, at 2 s, has been written by
    // then, so the first interval is complete and its fragment must be out.
    if (keys == 3) break;  // 4 s of video written
    muxer.WriteVideo({unit.time1, unit.time2, unit.data, unit.key, false});
    for (const MuxOutput& output : muxer.TakeOutput()) fragments += output.kind == MuxOutput::Kind::kFragment;
  }
  EXPECT_GE(fragments, 1u);
}

TEST_F(FFmpegMuxerTest, TimestampRules) {
  auto units = Make("times", {.seconds = 2, .audio = false});
  ASSERT_FALSE(units.empty());
  std::vector<Unit> video = units;
  const uint64_t start = video[0].time1;
  constexpr uint64_t kFrame = 400000;  // 40 ms in 100 ns
  // Replaces the encoder's times with an exact 40 ms grid, so the expected ticks can be worked
  // out. Only the times change; the pictures stay decodable.
  for (size_t i = 0; i < video.size(); ++i) video[i].time1 = video[i].time2 = start + i * kFrame;
  // Track ticks (1/16384 s) of decode times.
  auto ticks = [](uint64_t offset) { return static_cast<long long>((offset * 16384 + 5000000) / 10000000); };

  // A unit stamped before the one ahead of it goes one tick after it.
  std::vector<Unit> late = video;
  // Picture 5 gets the time of picture 3, one frame earlier than picture 4, which is written just
  // before it.
  late[5].time1 = late[5].time2 = start + 3 * kFrame;
  // An audio unit that starts before the first picture moves the origin to itself.
  std::vector<Unit> audio_first = video;
  Unit tone{false, true, start - 2 * kFrame, start - 2 * kFrame, {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10}};
  // Placed after the first picture although its time is two frames earlier. That picture is
  // already at 0 when the origin moves, so it stays there, while the next one goes from one frame
  // to three frames after the origin.
  audio_first.insert(audio_first.begin() + 1, tone);

  struct Case {
    const char* name;
    const std::vector<Unit>* units;
    bool audio;
    size_t from;                 // first video packet compared
    std::vector<long long> dts;  // of the video packets from there
  };
  // One frame is 655.36 ticks, so pictures 3, 4 and 6 fall on 1966, 2621 and 3932 after rounding.
  // The late unit would be at 1966 again but goes to 2622, one tick after picture 4, and picture 6
  // is back on its own time.
  const Case cases[] = {
      {"in order", &video, false, 0, {0, ticks(kFrame), ticks(2 * kFrame), ticks(3 * kFrame)}},
      {"late unit", &late, false, 3, {ticks(3 * kFrame), ticks(4 * kFrame), ticks(4 * kFrame) + 1, ticks(6 * kFrame)}},
      {"audio first", &audio_first, true, 0, {0, ticks(3 * kFrame), ticks(4 * kFrame), ticks(5 * kFrame)}},
  };
  for (const Case& c : cases) {
    MuxOptions options;
    options.audio = c.audio;
    Muxed muxed = Mux(*c.units, 320, 180, options);
    std::vector<long long> dts;
    for (auto& packet : Packets(Write(std::string(c.name) + ".mp4", All(muxed)))) {
      if (packet["codec_type"] == "video") dts.push_back(std::atoll(packet["dts"].c_str()));
    }
    // The late case compares four packets from index 3, so it reads up to index 6 and needs seven.
    ASSERT_GE(dts.size(), 7u) << c.name;
    for (size_t i = 0; i < c.dts.size(); ++i) EXPECT_EQ(dts[c.from + i], c.dts[i]) << c.name << " " << i;
  }
}

TEST_F(FFmpegMuxerTest, BFramesKeepTheirPresentationOrder) {
  auto units = Make("bframes", {.seconds = 4, .bframes = true});
  ASSERT_FALSE(units.empty());
  MuxOptions options;
  options.reorder = true;
  Muxed muxed = Mux(units, 320, 180, options);
  std::filesystem::path file = Write("bframes.mp4", All(muxed));

  std::vector<const Unit*> video;
  for (const Unit& unit : units) {
    if (unit.video) video.push_back(&unit);
  }
  std::vector<std::map<std::string, std::string>> packets;
  for (auto& packet : Packets(file)) {
    if (packet["codec_type"] == "video") packets.push_back(packet);
  }
  // With equal counts, packet i can be paired with unit i, as both lists are in decode order.
  ASSERT_EQ(packets.size(), video.size());
  // The track's time scale: 16384 ticks per second for the time base the feed passes.
  constexpr double kTicksPer100ns = 16384.0 / 1e7;
  bool reordered = false;
  long long first_pts = std::atoll(packets[0]["pts"].c_str());
  for (size_t i = 0; i < packets.size(); ++i) {
    long long pts = std::atoll(packets[i]["pts"].c_str());
    long long dts = std::atoll(packets[i]["dts"].c_str());
    // Measured from the first picture on both sides, so the origin the muxer picked does not
    // matter. The times are unsigned, so this relies on no picture being presented before the
    // first. The two ticks allowed below, about 0.12 ms, cover the rounding of both times.
    double expected = static_cast<double>(video[i]->time2 - video[0]->time2) * kTicksPer100ns;
    EXPECT_NEAR(static_cast<double>(pts - first_pts), expected, 2.0) << "packet " << i;
    EXPECT_GE(pts, dts) << "packet " << i;
    // A presentation time that falls from one packet to the next proves that the fixture has
    // B-frames; without one the checks above would show nothing about reordering.
    if (i > 0 && pts < std::atoll(packets[i - 1]["pts"].c_str())) reordered = true;
  }
  EXPECT_TRUE(reordered) << "the fixture has no B-frames";
  Probed probed = ProbeStreams(file);
  ASSERT_EQ(probed.streams.size(), 2u);
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], std::to_string(video.size()));
}

TEST_F(FFmpegMuxerTest, NothingBeforeTheFirstKeyFrameWithParameterSets) {
  auto units = Make("late_start", {.seconds = 4});
  ASSERT_FALSE(units.empty());
  // Start in the middle of the first key-frame interval; audio comes first.
  auto start = std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.video && !u.key; }) + 10;
  // Begins ten units after the first picture that is not a key frame, so the list opens with
  // pictures whose key frame is gone.
  std::vector<Unit> late(start, units.end());
  Muxed muxed = Mux(late, 320, 180, {});
  ASSERT_EQ(muxed.outputs.size(), 2u);  // the init segment and the one whole interval left
  EXPECT_EQ(muxed.outputs[0].kind, MuxOutput::Kind::kInit);
  EXPECT_EQ(MfhdSequence(muxed.outputs[1].bytes), 1u);
  Probed probed = ProbeStreams(Write("late.mp4", All(muxed)));
  ASSERT_EQ(probed.streams.size(), 2u);
  // The 2 s from the second key frame on, at 25 pictures a second. The pictures ahead of it must
  // not reach the file.
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], "50");
}

TEST_F(FFmpegMuxerTest, OversizedFragmentIsCutEarly) {
  auto units = Make("cut", {.seconds = 4, .audio = false});
  ASSERT_FALSE(units.empty());
  // The fragment limit is far below what these intervals take, so fragments have to end before the
  // next key frame does it.
  CFFmpegMuxer muxer({}, MuxLimits{.max_unit_size = 1 << 20, .max_fragment_bytes = 20000});
  auto types = fixture::MediaTypes(320, 180, false);
  muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
  Muxed muxed;
  for (const Unit& unit : units) {
    muxer.WriteVideo({unit.time1, unit.time2, unit.data, unit.key, false});
    for (MuxOutput& output : muxer.TakeOutput()) muxed.outputs.push_back(std::move(output));
  }
  muxer.Finish();
  for (MuxOutput& output : muxer.TakeOutput()) muxed.outputs.push_back(std::move(output));
  // Cut at key frames alone, 4 s would give an init segment and two fragments, so more than three
  // outputs proves an early cut.
  EXPECT_GT(muxed.outputs.size(), 3u);
  for (size_t i = 1; i < muxed.outputs.size(); ++i) {
    // A fragment consists of whole units and so may pass the limit. The allowance is 1024 bytes
    // for the boxes around the samples and twice the size of the first unit, a key frame.
    EXPECT_LE(muxed.outputs[i].bytes.size(), 20000u + 1024u + 2 * units[0].data.size());
    EXPECT_EQ(MfhdSequence(muxed.outputs[i].bytes), i);
  }
  Probed probed = ProbeStreams(Write("cut.mp4", All(muxed)));
  ASSERT_EQ(probed.streams.size(), 1u);
  // Fragments cut early may start without a key frame, so the decoded count shows that no picture
  // was lost or broken at a cut.
  EXPECT_EQ(probed.streams[0]["nb_read_frames"], std::to_string(CountVideo(units)));
}

}  // namespace
}  // namespace halvane
