// Segment sessions over the muxer's real output for ffmpeg fixtures, driven cycle by
// cycle (each cycle stands for the worker's 100 ms), so idle rules need no waiting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_feed.h"
#include "session/fmp4_reader.h"
#include "session/hls_session.h"
#include "testing/process.h"

namespace halvane {
namespace {

using fixture::FakeProgram;

// Encoding and muxing are slow, so their output is made once for the suite and shared; tests must
// only read it. The feed and the temporary directory are ordinary members, new for each test, so
// what one test pushes is not seen by another.
class SessionTest : public ::testing::Test {
 protected:
  // Builds two runs of muxer output: 24 s at one picture size, and 4 s at 320x180 followed by 4 s
  // at 480x272. The second clip is encoded with a 4 s time offset so that its times carry on from
  // the first.
  static void SetUpTestSuite() {
    testsupport::TempDir dir("halvane_session");
    auto small = fixture::EncodeUnits(dir.path(), "small", {.width = 320, .height = 180, .seconds = 24});
    auto before = fixture::EncodeUnits(dir.path(), "before", {.width = 320, .height = 180, .seconds = 4});
    auto after = fixture::EncodeUnits(dir.path(), "after",
                                      {.width = 480, .height = 272, .seconds = 4, .time_offset_seconds = 4});
    plain_ = new std::vector<MuxOutput>(fixture::MuxUnits(small, 320, 180));
    std::vector<fixture::Unit> units;
    // If encoding gave nothing, front() below would be undefined behaviour. The empty result then
    // goes on to the muxer, and the size checks in SetUp report it.
    if (!after.empty()) {
      // Units of the first clip that reach into the second clip's time are dropped, so the joined
      // run does not overlap at the change.
      std::copy_if(before.begin(), before.end(), std::back_inserter(units),
                   [&](const fixture::Unit& unit) { return unit.time1 < after.front().time1; });
    }
    // Taken before the second clip is appended, this is the index of its first unit, where the
    // muxer is told to switch to 480x272.
    size_t change = units.size();
    units.insert(units.end(), after.begin(), after.end());
    changed_ = new std::vector<MuxOutput>(fixture::MuxUnits(units, 320, 180, {{change, {480, 272}}}));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete changed_;
  }
  // The tests index these vectors directly, so a short fixture must stop them here; a fatal
  // failure in SetUp keeps the test body from running. The long run needs an init segment and 12
  // fragments of 2 s, which makes 13; the changed run needs two init segments and four fragments,
  // which makes 6.
  void SetUp() override {
    ASSERT_GE(plain_->size(), 13u) << "fixture muxing failed";
    ASSERT_GE(changed_->size(), 6u) << "fixture muxing failed";
  }

  // Starts a session with no worker behind it: its state moves on only when a test calls RunCycle.
  // The session subscribes to the fixture's feed, which outlives it because the session is a local
  // of the test body.
  std::unique_ptr<CHLSSession> Manual() {
    auto session = std::make_unique<CHLSSession>(program_.AsSubscribe(), CHLSSession::Worker::kManual);
    session->Start({1001, 77, 1002, "127.0.0.1"}, 5, "2026-12-16T01:00:00Z");
    return session;
  }
  // Cycles until the feed's queue is drained (one segment a cycle).
  static void Drain(CHLSSession& session, size_t segments) {
    // The extra cycle covers an init segment given through SetInit, or else finds the queue empty.
    // The result of RunCycle is dropped, so a test that cares whether the session stopped has to
    // ask afterwards.
    for (size_t i = 0; i < segments + 1; ++i) session.RunCycle();
  }

  // Element 0 is the init segment, so in this run the fragment with sequence n is element n. That
  // does not hold for the changed run, where a second init segment sits among the fragments.
  static std::vector<MuxOutput>* plain_;
  static std::vector<MuxOutput>* changed_;
  FakeProgram program_;
  testsupport::TempDir dir_{"halvane_session"};
};

std::vector<MuxOutput>* SessionTest::plain_ = nullptr;
std::vector<MuxOutput>* SessionTest::changed_ = nullptr;

// A newline at the end of the text gives no empty last line, which the line counts in the tests
// rely on.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SessionTest, FragmentsMakeTheLivePlaylist) {
  auto session = Manual();
  EXPECT_EQ(session->PlaylistText(), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
  program_.PushOutputs(*plain_);
  Drain(*session, plain_->size());
  const size_t fragments = plain_->size() - 1;  // 12 of 2 s
  // The session stores more than it lists: 12 fragments went in, the last 10 are kept and the
  // playlist names the last 5. A player holding a slightly old playlist can therefore still fetch
  // what it names.
  EXPECT_EQ(session->MediaSegmentCount(), 10u);
  // The ids asked of the feed are the third and first of those given to Start in Manual.
  EXPECT_EQ(program_.requests().at(0).program_id, 1002u);
  EXPECT_EQ(program_.requests().at(0).root_program_id, 1001u);

  std::string text = session->PlaylistText();
  // rfind with position 0 can match only at the start, so this checks a prefix. With 12 fragments
  // the media sequence is 12 - 5 = 7, the number that have left the window.
  EXPECT_EQ(text.rfind("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                           std::to_string(fragments - 5) +
                           "\n#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXT-X-MAP:URI=\"init_0.mp4\"\n",
                       0),
            0u)
      << text;
  std::vector<std::string> lines = LinesOf(text);
  // Six header lines, then an EXTINF line and a name for each of the five fragments.
  ASSERT_EQ(lines.size(), 6u + 2 * 5);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[6 + 2 * i], "#EXTINF:2.000000,");
    // Fragment names count from 1 and the media sequence from 0, so the first name listed is 12 -
    // 4 = 8 while the header says 7.
    EXPECT_EQ(lines[7 + 2 * i], std::to_string(fragments - 4 + i) + ".m4s");
  }
  // The stored segment must be the feed's bytes unchanged.
  EXPECT_EQ(session->GetInitSegment(0)->bytes, plain_->front().bytes);
  EXPECT_EQ(session->GetInitSegment(1), nullptr);
  EXPECT_EQ(session->GetMediaSegment(static_cast<uint32_t>(fragments))->bytes, plain_->back().bytes);
  EXPECT_EQ(session->media_info().codecs, "avc1.64001f,mp4a.40.2");
}

TEST_F(SessionTest, ResolutionChangeGivesDiscontinuityAndTheNewMap) {
  auto session = Manual();
  program_.PushOutputs(*changed_);
  Drain(*session, changed_->size());
  std::vector<std::string> lines = LinesOf(session->PlaylistText());
  auto at = std::find(lines.begin(), lines.end(), "#EXT-X-DISCONTINUITY");
  ASSERT_NE(at, lines.end()) << session->PlaylistText();
  // The two lines after the tag are read next, so they must exist.
  ASSERT_LT(at + 2, lines.end());
  EXPECT_EQ(*(at + 1), "#EXT-X-MAP:URI=\"init_1.mp4\"");
  EXPECT_EQ(*(at + 2), "#EXTINF:2.000000,");
  EXPECT_EQ(*(at - 1), "2.m4s");
  EXPECT_EQ(lines[2], "#EXT-X-TARGETDURATION:2");
  ASSERT_NE(session->GetInitSegment(1), nullptr);
  EXPECT_TRUE(LooksLikeInitSegment(session->GetInitSegment(1)->bytes));
  // The manifest's periods: the first init segment from fragment 1, the second from the
  // fragment after the discontinuity.
  const std::vector<CHLSSession::Period> periods = session->Periods();
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[0].init_number, 0u);
  EXPECT_EQ(periods[0].first_sequence, 1u);
  EXPECT_EQ(periods[1].init_number, 1u);
  // Two 2 s fragments come from the first 4 s clip, so the new picture size starts at fragment 3.
  EXPECT_EQ(periods[1].first_sequence, 3u);
  // Where each period's media time line stands: the new muxing context keeps its own, and
  // the manifest places the period's media by it.
  for (const CHLSSession::Period& period : periods) {
    SCOPED_TRACE(period.init_number);
    const uint32_t timescale = period.timescales[static_cast<size_t>(Track::kVideo)];
    // The timescale is the divisor below, and zero would mean that it was never filled in for the
    // video track.
    ASSERT_GT(timescale, 0u);
    auto fragment = session->GetMediaSegment(period.first_sequence, Track::kVideo);
    ASSERT_TRUE(fragment);
    auto timing = ReadFragmentTiming(fragment->bytes);
    ASSERT_TRUE(timing && timing->decode_time);
    // The decode time is in ticks of the track's timescale, so the division gives seconds to
    // compare with the period's start.
    EXPECT_DOUBLE_EQ(period.media_start_seconds, static_cast<double>(*timing->decode_time) / timescale);
  }
}

// Fragments are fed one at a time so that the count can be checked at each step: it follows the
// sequence up to 10 and stays there. After the eleventh, only the oldest has gone.
TEST_F(SessionTest, EleventhFragmentEvictsTheOldest) {
  auto session = Manual();
  program_.SetInit(plain_->front().bytes);
  for (uint32_t sequence = 1; sequence <= 11; ++sequence) {
    program_.Push((*plain_)[sequence].bytes);
    Drain(*session, 1);
    EXPECT_EQ(session->MediaSegmentCount(), std::min<size_t>(sequence, 10));
  }
  EXPECT_EQ(session->GetMediaSegment(1), nullptr);
  EXPECT_EQ(session->FirstSequence(), 2u);
  for (uint32_t sequence = 2; sequence <= 11; ++sequence) EXPECT_NE(session->GetMediaSegment(sequence), nullptr);
}

TEST_F(SessionTest, IdleCountRunsOnlyOnceTwoFragmentsExist) {
  auto session = Manual();
  program_.SetInit(plain_->front().bytes);
  // A slow channel: no fragment for far longer than the idle time.
  for (int i = 0; i < 3 * CHLSSession::kIdleCycles; ++i) ASSERT_TRUE(session->RunCycle()) << i;
  program_.Push((*plain_)[1].bytes);
  program_.Push((*plain_)[2].bytes);
  ASSERT_TRUE(session->RunCycle());  // init taken long ago; fragment 1
  ASSERT_TRUE(session->RunCycle());  // fragment 2: the count starts
  // The cycle that takes the second fragment also uses up one idle cycle, hence one less than the
  // full count.
  EXPECT_EQ(session->idle_count(), CHLSSession::kIdleCycles - 1);

  // A served fragment refreshes it.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(session->RunCycle());
  // This fetch puts the idle count back. Without it the loop below would end about 60 cycles too
  // early.
  ASSERT_NE(session->GetMediaSegment(2), nullptr);
  EXPECT_EQ(program_.subscribers(), 1u);
  // More is held than the two fragments alone, so the sum of their sizes is only a lower bound.
  EXPECT_GT(session->StoredBytes(), (*plain_)[1].bytes.size() + (*plain_)[2].bytes.size());
  int cycles = 0;
  while (session->RunCycle()) ++cycles;
  // The loop counts the cycles that returned true; the one that stops the session comes after them
  // and is not included.
  EXPECT_EQ(cycles, CHLSSession::kIdleCycles + 1);

  // Stopped: segments refused and their bytes given back, the playlist still readable,
  // the feed released.
  EXPECT_FALSE(session->running());
  EXPECT_EQ(session->GetMediaSegment(2), nullptr);
  EXPECT_EQ(session->GetInitSegment(0), nullptr);
  EXPECT_EQ(session->StoredBytes(), 0u);
  // The count of fragments stays at 2 after the stop, so it does not tell whether their bytes are
  // still held; StoredBytes does.
  EXPECT_EQ(session->MediaSegmentCount(), 2u);
  EXPECT_NE(session->PlaylistText().find("2.m4s"), std::string::npos);
  EXPECT_EQ(program_.subscribers(), 0u);
}

TEST_F(SessionTest, EndMarkerClosesThePlaylistAndKeepsServing) {
  auto session = Manual();
  program_.PushOutputs(*plain_);
  program_.PushEnd();
  Drain(*session, plain_->size() + 1);
  // False from RunCycle means there is nothing more to do, and not that the session has stopped:
  // after an end marker it still runs and serves its fragments. The failure marker in the next
  // test also gives false, but there running() is false as well.
  EXPECT_FALSE(session->RunCycle());
  EXPECT_TRUE(session->running());
  EXPECT_NE(session->GetMediaSegment(static_cast<uint32_t>(plain_->size() - 1)), nullptr);
  std::string text = session->PlaylistText();
  EXPECT_EQ(text.substr(text.size() - 15), "\n#EXT-X-ENDLIST");
}

TEST_F(SessionTest, FailureMarkerAndBrokenInputAreNotMp4) {
  {
    auto session = Manual();
    // The marker arrives where the init segment would, and the first cycle must fail the session
    // on it.
    program_.SetInit({kFailureMarker.begin(), kFailureMarker.end()});
    EXPECT_FALSE(session->RunCycle());
    EXPECT_TRUE(session->failed());
    EXPECT_FALSE(session->running());
  }
  auto session = Manual();
  program_.SetInit(plain_->front().bytes);
  std::vector<uint8_t> cut((*plain_)[1].bytes.begin(), (*plain_)[1].bytes.begin() + 40);
  program_.Push(cut);                           // a fragment whose boxes do not fit
  program_.Push({'x', 'x', 'x', 'x', 'f', 't', 'y', 'p'});  // an "init" with nothing inside
  program_.Push((*plain_)[1].bytes);
  // Four items wait: the init segment, two broken ones and a good fragment. The broken ones are
  // passed over without ending the session or taking up an init number, so one fragment is stored
  // and init 1 does not exist.
  Drain(*session, 4);
  EXPECT_EQ(session->MediaSegmentCount(), 1u);
  EXPECT_TRUE(session->running());
  EXPECT_EQ(session->GetInitSegment(1), nullptr);
}

// What a player reads: the playlist and the segments it names, written out as files.
TEST_F(SessionTest, FfprobeReadsTheWrittenPlaylist) {
  auto session = Manual();
  program_.PushOutputs(*plain_);
  program_.PushEnd();
  Drain(*session, plain_->size() + 1);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  std::string text = session->PlaylistText();
  write("index.m3u8", {text.begin(), text.end()});
  write("init_0.mp4", session->GetInitSegment(0)->bytes);
  for (const std::string& line : LinesOf(text)) {
    // The length is tested first because size() - 4 on a shorter line would wrap round and make
    // substr throw.
    if (line.size() > 4 && line.substr(line.size() - 4) == ".m4s") {
      // stoul reads the leading digits and stops at the dot, so 8.m4s asks for fragment 8.
      write(line, session->GetMediaSegment(static_cast<uint32_t>(std::stoul(line)))->bytes);
    }
  }
  // With this output form a packet prints as its type, a bar and its dts, while a stream prints as
  // its codec name alone. The bar is what tells the two apart below.
  auto probed = fixture::RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:packet=codec_type,dts",
                                  "-of", "compact=p=0:nk=1", (dir_.path() / "index.m3u8").string()},
                                 dir_.path());
  ASSERT_TRUE(probed);
  std::map<std::string, std::vector<long long>> dts;
  std::vector<std::string> codecs;
  for (const std::string& line : LinesOf(*probed)) {
    auto bar = line.find('|');
    if (bar == std::string::npos) {
      codecs.push_back(line);
    } else if (line.substr(bar + 1) != "N/A") {
      // Packets without a dts print N/A and were filtered out just above, since stoll would throw
      // on that text.
      dts[line.substr(0, bar)].push_back(std::stoll(line.substr(bar + 1)));
    }
  }
  EXPECT_NE(std::find(codecs.begin(), codecs.end(), "h264"), codecs.end()) << *probed;
  EXPECT_NE(std::find(codecs.begin(), codecs.end(), "aac"), codecs.end()) << *probed;
  ASSERT_GT(dts["video"].size(), 200u);  // five fragments of 50 pictures
  ASSERT_GT(dts["audio"].size(), 400u);
  // Each packet type is checked on its own, because audio and video packets are interleaved in the
  // output and their times need not rise as one list. A jump back or a repeat where two fragments
  // join would show up here.
  for (const auto& [type, times] : dts) {
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end(), std::less_equal<>())) << type;
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << type << " repeats a dts";
  }
}

}  // namespace
}  // namespace halvane
