// The engine feed against the real engine, fed by the QVL server imitation with real
// H.264 + AAC: init segment and fragments that ffprobe reads, one feed per program key,
// the numbering break and the picture-size watch, the end after the last subscriber
// left (the channel released), a failed acquire, and a reader that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "feed/engine_feed.h"
#include "host/agent_param.h"
#include "media_fixture.h"
#include "qvl_imitation.h"
#include "session/segment_feed.h"
#include "testing/process.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using halvane_test::QvlImitationProcess;

std::string BoxType(const Segment& segment) {
  if (segment.bytes.size() < 8) return {};
  return std::string(segment.bytes.begin() + 4, segment.bytes.begin() + 8);
}

FeedOptions TestOptions() {
  FeedOptions options;
  options.own_engine = false;  // one engine for the whole test binary
  options.monitor_period = 100ms;
  options.caching_period_seconds = 1;
  return options;
}

FeedRequest Request(const QvlImitationProcess& imitation, uint64_t program) {
  return {program, program, program, imitation.address()};
}

// Pops media segments until `until` holds for the segments read, or the time is up.
template <typename Until>
std::vector<std::unique_ptr<Segment>> Read(SubscriberInterface& subscriber, Until until,
                                           std::chrono::seconds timeout = 120s) {
  std::vector<std::unique_ptr<Segment>> segments;
  testsupport::WaitUntil(
      [&] {
        while (auto segment = subscriber.PopMediaSegment()) segments.push_back(std::move(segment));
        return until(segments);
      },
      timeout, 20ms);
  return segments;
}

std::unique_ptr<Segment> WaitInit(SubscriberInterface& subscriber) {
  std::unique_ptr<Segment> init;
  testsupport::WaitUntil([&] { return (init = subscriber.PopInitSegment()) != nullptr; }, 120s, 20ms);
  return init;
}

// ffprobe's stream lines (codec_name, width, height) of a file.
std::string ProbeStreams(const std::filesystem::path& dir, const std::vector<const Segment*>& parts) {
  std::filesystem::path file = dir / "probe.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    for (const Segment* part : parts) {
      out.write(reinterpret_cast<const char*>(part->bytes.data()), static_cast<std::streamsize>(part->bytes.size()));
    }
  }
  return fixture::RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                           "compact=p=0:nk=1", file.string()},
                          dir)
      .value_or("ffprobe failed");
}

class EngineFeed : public ::testing::Test {
 protected:
  void SetUp() override { AgentParam::GetInstance().Parse(L"loglevel=0&qt=0", true); }
  testsupport::TempDir dir_{"halvane_feed"};
};

TEST_F(EngineFeed, OneFeedPerKeyPlaysAndEndsAfterItsLastSubscriberLeft) {
  QvlImitationProcess imitation;
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  TranscoderManager feed(TestOptions());
  feed.Start();
  auto first = feed.Subscribe(Request(imitation, 501));
  // The same key with other ids joins the same feed.
  auto second = feed.Subscribe({7, 501, 9999, "127.0.0.1"});
  EXPECT_EQ(feed.FeedCount(), 1u);

  auto init = WaitInit(*first);
  ASSERT_TRUE(init);
  EXPECT_EQ(BoxType(*init), "ftyp");
  auto segments = Read(*first, [](auto& s) { return s.size() >= 3; });
  ASSERT_GE(segments.size(), 3u);
  for (auto& segment : segments) EXPECT_EQ(BoxType(*segment), "moof");
  StreamInfo info = first->GetMediaInfo();
  EXPECT_EQ(info.codecs, "avc1.64001f,mp4a.40.2");
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 180);

  std::vector<const Segment*> parts{init.get()};
  for (auto& segment : segments) parts.push_back(segment.get());
  EXPECT_EQ(ProbeStreams(dir_.path(), parts), "h264|320|180\naac\n");
  // The other subscriber had its own copy of every fragment.
  auto copies = Read(*second, [&](auto& s) { return s.size() >= segments.size(); });
  ASSERT_GE(copies.size(), segments.size());
  EXPECT_EQ(copies[0]->bytes, segments[0]->bytes);
  EXPECT_EQ(feed.MonitorText().rfind("prgmid=501&bw_down=", 0), 0u) << feed.MonitorText();

  // Both leave: the feed ends after the caching period and releases its channel.
  first.reset();
  second.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return feed.FeedCount() == 0; }, 60s));
  EXPECT_TRUE(imitation.WaitForLine("viewer stop 1", 60s)) << imitation.Output();
  feed.Stop();
}

TEST_F(EngineFeed, AFailedAcquireIsMarkedAndTheNextViewerStartsAfresh) {
  const std::string address = halvane_test::FreshLoopbackAddress();
  TranscoderManager feed(TestOptions());
  feed.Start();
  {
    auto subscriber = feed.Subscribe({502, 502, 502, address});  // nothing listens there yet
    auto init = WaitInit(*subscriber);
    ASSERT_TRUE(init);
    EXPECT_TRUE(IsFailureMarker(init->bytes));
    EXPECT_EQ(subscriber->PopMediaSegment(), nullptr);  // no end marker after a failed acquire
  }
  QvlImitationProcess imitation({}, address);
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  auto subscriber = feed.Subscribe({502, 502, 502, address});
  auto init = WaitInit(*subscriber);
  ASSERT_TRUE(init);
  EXPECT_EQ(BoxType(*init), "ftyp");
  EXPECT_EQ(feed.FeedCount(), 1u);
  subscriber.reset();
  feed.Stop();
  EXPECT_TRUE(imitation.WaitForLine("viewer stop 1", 60s)) << imitation.Output();
}

TEST_F(EngineFeed, AVideoNumberingBreakHoldsVideoBackToTheNextKeyFrame) {
  // The history holds 4 s (100 pictures); picture 250 comes one number late.
  QvlImitationProcess imitation({"video_gap_at=250"});
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  TranscoderManager feed(TestOptions());
  feed.Start();
  auto subscriber = feed.Subscribe(Request(imitation, 503));
  auto init = WaitInit(*subscriber);
  ASSERT_TRUE(init);
  auto segments = Read(*subscriber, [&](auto& s) {
    return s.size() >= 6 && feed.MonitorText().find("&dc_v=1&") != std::string::npos;
  });
  // The audio held back with the video is no break of the audio numbers.
  EXPECT_NE(feed.MonitorText().find("&dc_v=1&dc_a=0&"), std::string::npos) << feed.MonitorText();
  // What was muxed around the break still plays.
  std::vector<const Segment*> parts{init.get()};
  for (auto& segment : segments) parts.push_back(segment.get());
  EXPECT_EQ(ProbeStreams(dir_.path(), parts), "h264|320|180\naac\n");
  subscriber.reset();
  feed.Stop();
}

TEST_F(EngineFeed, ANewPictureSizeBringsANewInitSegmentInTheMediaFlow) {
  QvlImitationProcess imitation({"second_size=256x144"});
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  TranscoderManager feed(TestOptions());
  feed.Start();
  auto subscriber = feed.Subscribe(Request(imitation, 504));
  auto init = WaitInit(*subscriber);
  ASSERT_TRUE(init);
  auto segments = Read(*subscriber, [](auto& s) {
    auto at = std::find_if(s.begin(), s.end(), [](auto& segment) { return BoxType(*segment) == "ftyp"; });
    return at != s.end() && s.end() - at >= 2;
  });
  auto at = std::find_if(segments.begin(), segments.end(), [](auto& segment) { return BoxType(*segment) == "ftyp"; });
  ASSERT_TRUE(at != segments.end() && segments.end() - at >= 2);
  EXPECT_EQ(ProbeStreams(dir_.path(), {at->get(), (at + 1)->get()}), "h264|256|144\naac\n");
  // The stored init segment is the new one too.
  auto latest = subscriber->PopInitSegment();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->bytes, (*at)->bytes);
  EXPECT_EQ(subscriber->GetMediaInfo().width, 256);
  subscriber.reset();
  feed.Stop();
}

TEST_F(EngineFeed, AReaderThatStopsReadingIsDroppedWithTheEndMarker) {
  QvlImitationProcess imitation;
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  FeedOptions options = TestOptions();
  options.max_queued_segments = 2;
  TranscoderManager feed(options);
  feed.Start();
  auto idle = feed.Subscribe(Request(imitation, 505));
  auto reader = feed.Subscribe(Request(imitation, 505));
  auto read = Read(*reader, [](auto& s) { return s.size() >= 4; });
  ASSERT_GE(read.size(), 4u);
  auto left = idle->PopMediaSegment();
  ASSERT_TRUE(left);
  EXPECT_TRUE(IsEndMarker(left->bytes));
  EXPECT_EQ(idle->PopMediaSegment(), nullptr);
  // Dropped, it gets nothing more of the program, not even its init segment.
  EXPECT_EQ(idle->PopInitSegment(), nullptr);
  EXPECT_NE(reader->PopInitSegment(), nullptr);
  idle.reset();
  reader.reset();
  feed.Stop();
}

// The broadcaster's new description (event 0x108) is read at once, not at the next
// init segment; a subscriber left after the feed closed gets nothing more.
TEST_F(EngineFeed, ANewDescriptionIsReadAtOnceAndAClosedFeedGivesNothing) {
  QvlImitationProcess imitation({"title=506:Night news"});
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  TranscoderManager feed(TestOptions());
  feed.Start();
  auto subscriber = feed.Subscribe(Request(imitation, 506));
  ASSERT_TRUE(WaitInit(*subscriber));
  std::shared_ptr<Transcoder> transcoder = feed.Find(506);
  ASSERT_TRUE(transcoder);
  EXPECT_TRUE(imitation.WaitForLine("sent title")) << imitation.Output();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return transcoder->encoded_title() == "Night%20news"; }, 60s, 20ms))
      << transcoder->encoded_title();
  transcoder.reset();
  feed.Stop();
  EXPECT_EQ(subscriber->PopInitSegment(), nullptr);
  subscriber.reset();
}

}  // namespace
}  // namespace halvane
