// The live playlist and manifest texts, whole, for runs of fragments given as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/dash_manifest.h"
#include "session/hls_live_playlist.h"

namespace halvane {
namespace {

using Kind = HlsLivePlaylist::EntryKind;

// One call of AddEntry as data. The name is the file the playlist will point to, an init segment
// for kMap and a fragment for kMedia; the duration is in seconds, and map rows give 0.
struct Row {
  Kind kind;
  const char* name;
  double duration;
};

// Replays the rows into a fresh playlist, so a test can append rows and call it again without
// anything left over from the earlier text.
std::string Play(const std::vector<Row>& rows) {
  HlsLivePlaylist playlist;
  for (const Row& row : rows) playlist.AddEntry(row.kind, row.name, row.duration);
  return playlist.text();
}

TEST(HlsLivePlaylistTest, MinimalBeforeAnyFragment) {
  EXPECT_EQ(Play({}), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
  // A map entry alone renders nothing.
  EXPECT_EQ(Play({{Kind::kMap, "init_1.mp4", 0}}), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
}

// The window holds five fragments. With six added, 1.m4s drops out and the media sequence becomes
// 1, the number of fragments that have left. No row names a map, so the header falls back to
// init_0.mp4.
TEST(HlsLivePlaylistTest, SixthFragmentSlidesTheWindow) {
  std::vector<Row> rows;
  for (const char* name : {"1.m4s", "2.m4s", "3.m4s", "4.m4s", "5.m4s", "6.m4s"}) rows.push_back({Kind::kMedia, name, 2.0});
  EXPECT_EQ(Play(rows),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"init_0.mp4\"\n"
            "#EXTINF:2.000000,\n2.m4s\n"
            "#EXTINF:2.000000,\n3.m4s\n"
            "#EXTINF:2.000000,\n4.m4s\n"
            "#EXTINF:2.000000,\n5.m4s\n"
            "#EXTINF:2.000000,\n6.m4s\n");
}

// The longest fragment decides, wherever it stands in the run, and it is rounded to the nearest
// second with halves going up: 2.49 gives 2, 2.5 gives 3 and 4.5 gives 5. The result is at least
// 1, so 0.2 gives 1 and not 0.
TEST(HlsLivePlaylistTest, TargetDurationIsTheRoundedLongest) {
  const struct {
    std::vector<double> durations;
    int target;
  } cases[] = {{{1.4}, 1}, {{1.0, 1.4}, 1}, {{2.5}, 3}, {{2.0, 2.49}, 2}, {{1.6}, 2}, {{0.2}, 1}, {{2.0, 4.5, 2.0}, 5}};
  for (const auto& c : cases) {
    HlsLivePlaylist playlist;
    int n = 1;
    // The counter only gives the fragments distinct names (1.m4s, 2.m4s and so on); the expected
    // value depends on the durations alone.
    for (double d : c.durations) playlist.AddEntry(Kind::kMedia, std::to_string(n++) + ".m4s", d);
    EXPECT_EQ(playlist.target_duration(), c.target) << c.durations.back();
    // The newline in the searched text keeps a target of 1 from matching a longer number such as
    // 10.
    EXPECT_NE(playlist.text().find("#EXT-X-TARGETDURATION:" + std::to_string(c.target) + "\n"), std::string::npos);
  }
}

// A map entry between fragments is rendered as a discontinuity tag followed by the new map, ahead
// of the first fragment that needs it. The same rows are then extended to see what happens once
// the window has moved past the change.
TEST(HlsLivePlaylistTest, ResolutionChangeGivesADiscontinuityWithTheNewMap) {
  std::vector<Row> rows = {{Kind::kMedia, "1.m4s", 2.0}, {Kind::kMedia, "2.m4s", 2.0},
                           {Kind::kMap, "init_1.mp4", 0},  {Kind::kMedia, "3.m4s", 2.0},
                           {Kind::kMedia, "4.m4s", 1.96}};
  // Four fragments fit in the window, so nothing has left and both sequences are 0. The last one
  // is 1.96 s long, but the longest is 2.0, which keeps the target at 2.
  EXPECT_EQ(Play(rows),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"init_0.mp4\"\n"
            "#EXTINF:2.000000,\n1.m4s\n"
            "#EXTINF:2.000000,\n2.m4s\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXT-X-MAP:URI=\"init_1.mp4\"\n"
            "#EXTINF:2.000000,\n3.m4s\n"
            "#EXTINF:1.960000,\n4.m4s\n");

  // Three more: the two old fragments leave, then the map entry reaches the front and
  // becomes the header's map.
  for (const char* name : {"5.m4s", "6.m4s", "7.m4s"}) rows.push_back({Kind::kMedia, name, 2.0});
  // Seven fragments have been added and 3 to 7 remain, so the media sequence is 2: the map entry
  // does not count as a fragment. The discontinuity tag has gone from the body, and the
  // discontinuity sequence rises to 1 in its place, which lets a player that reloads the playlist
  // keep its count.
  EXPECT_EQ(Play(rows),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:2\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
            "#EXT-X-MAP:URI=\"init_1.mp4\"\n"
            "#EXTINF:2.000000,\n3.m4s\n"
            "#EXTINF:1.960000,\n4.m4s\n"
            "#EXTINF:2.000000,\n5.m4s\n"
            "#EXTINF:2.000000,\n6.m4s\n"
            "#EXTINF:2.000000,\n7.m4s\n");
}

TEST(HlsLivePlaylistTest, EndListCloses) {
  HlsLivePlaylist playlist;
  playlist.AddEntry(Kind::kMedia, "1.m4s", 2.0);
  playlist.AppendEndList();
  // The last 30 characters are the end of the EXTINF line, the fragment name and the closing tag:
  // 10, 6 and 14 with their newlines. The text must end with the tag itself, with no newline after
  // it.
  EXPECT_EQ(playlist.text().substr(playlist.text().size() - 30), "2.000000,\n1.m4s\n#EXT-X-ENDLIST");
}

// One set of fields is rendered three times: with audio, without it, and with a second period
// added. Each step changes the fields left by the one before, so the order of the blocks matters.
TEST(DashManifestTest, WholeText) {
  DashManifestFields fields;
  fields.availability_start_time = "2026-12-16T01:00:00Z";
  fields.publish_time = "2026-12-16T01:00:09Z";
  DashPeriod first;
  first.start_number = 3;
  // The values are codec, bandwidth, width, height and the track's timing. The empty timing is
  // expected to render as a timescale of 1000000 with offset 0, so a 2 s fragment has a duration
  // of 2000000.
  first.video = {"avc1.64001f", 800000, 320, 180, {}};
  first.audio = DashPeriod::Audio{"mp4a.40.2", 130000, {}};
  fields.periods = {first};
  // The head stops after the video set and leaves the period open, so that each expectation can
  // put its own part between head and tail: an audio set, nothing, or the end of this period and a
  // whole second one.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\" type=\"dynamic\" "
      "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" minBufferTime=\"PT4S\" timeShiftBufferDepth=\"PT10S\" "
      "minimumUpdatePeriod=\"PT2S\" availabilityStartTime=\"2026-12-16T01:00:00Z\" "
      "publishTime=\"2026-12-16T01:00:09Z\">\n"
      "    <Period id=\"0\" start=\"PT0.0S\">\n"
      "        <AdaptationSet id=\"0\" contentType=\"video\" segmentAlignment=\"true\" "
      "bitstreamSwitching=\"true\">\n"
      "            <SegmentTemplate media=\"video_$Number$.m4s\" initialization=\"video_init_0.mp4\" "
      "presentationTimeOffset=\"0\" duration=\"2000000\" startNumber=\"3\" timescale=\"1000000\"/>\n"
      "            <Representation id=\"v_1\" mimeType=\"video/mp4\" codecs=\"avc1.64001f\" "
      "bandwidth=\"800000\" width=\"320\" height=\"180\"/>\n"
      "        </AdaptationSet>\n";
  const std::string tail = "    </Period>\n</MPD>\n";
  EXPECT_EQ(RenderDashManifest(fields),
            head +
                "        <AdaptationSet id=\"1\" contentType=\"audio\" segmentAlignment=\"true\" "
                "bitstreamSwitching=\"true\">\n"
                "            <SegmentTemplate media=\"audio_$Number$.m4s\" initialization=\"audio_init_0.mp4\" "
                "presentationTimeOffset=\"0\" duration=\"2000000\" startNumber=\"3\" timescale=\"1000000\"/>\n"
                "            <Representation id=\"a_1\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" "
                "bandwidth=\"130000\"/>\n"
                "        </AdaptationSet>\n" +
                tail);
  // A program without audio has the video set alone.
  fields.periods[0].audio.reset();
  EXPECT_EQ(RenderDashManifest(fields), head + tail);
  // A new picture size from fragment 8 on: a period of its own, its own init segment,
  // starting 10 s after the first; the media time at its start is its track's own (a
  // new muxing context's time line, here 0.5 s in 16384 ticks a second).
  DashPeriod second;
  second.init_number = 1;
  // The first period starts at fragment 3, so fragments 3 to 7 fill it. Five fragments of 2 s make
  // the 10 s at which this one starts.
  second.start_number = 8;
  second.start_seconds = 10;
  // The timing pair is ticks a second, then the media time at the period's start in ticks. 8192 /
  // 16384 is 0.5 s, rendered as presentationTimeOffset 8192, and the 2 s duration becomes 2 *
  // 16384 = 32768.
  second.video = {"avc1.64001e", 400000, 256, 144, {16384, 8192}};
  fields.periods.push_back(second);
  EXPECT_EQ(RenderDashManifest(fields),
            head +
                "    </Period>\n"
                "    <Period id=\"1\" start=\"PT10.0S\">\n"
                "        <AdaptationSet id=\"0\" contentType=\"video\" segmentAlignment=\"true\" "
                "bitstreamSwitching=\"true\">\n"
                "            <SegmentTemplate media=\"video_$Number$.m4s\" initialization=\"video_init_1.mp4\" "
                "presentationTimeOffset=\"8192\" duration=\"32768\" startNumber=\"8\" timescale=\"16384\"/>\n"
                "            <Representation id=\"v_1\" mimeType=\"video/mp4\" codecs=\"avc1.64001e\" "
                "bandwidth=\"400000\" width=\"256\" height=\"144\"/>\n"
                "        </AdaptationSet>\n" +
                tail);
  EXPECT_EQ(FormatUtcTime(0), "1970-01-01T00:00:00Z");
}

// The split goes by the kind of codec and not by position, so audio named first still lands in the
// audio field. Empty items between commas are skipped, and a track that is not named comes out as
// an empty string.
TEST(DashManifestTest, CodecsByTrack) {
  const struct {
    const char* codecs;
    const char* video;
    const char* audio;
  } cases[] = {
      {"avc1.64001f,mp4a.40.2", "avc1.64001f", "mp4a.40.2"},
      {"avc1.42e01e", "avc1.42e01e", ""},
      {"mp4a.40.5,avc1.4d401f", "avc1.4d401f", "mp4a.40.5"},
      {"", "", ""},
      {",avc1.64001f,,", "avc1.64001f", ""},
  };
  for (const auto& c : cases) {
    const DashCodecs split = SplitDashCodecs(c.codecs);
    EXPECT_EQ(split.video, c.video) << c.codecs;
    EXPECT_EQ(split.audio, c.audio) << c.codecs;
  }
}

}  // namespace
}  // namespace halvane
