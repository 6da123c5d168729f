/*
 * Checks how CHLSPlaylist turns an origin's HLS text into the text served to players, and how the
 * hls_numbers helpers read numbers. Most tests feed text to Parse, which merges new entries into
 * those already held, and then compare the entries or the output of Serialize. Parse returns an
 * empty result on success and an error text on failure, so ASSERT_FALSE on it means the text was
 * accepted. One playlist object carries state from call to call, and once the stream has ended
 * Serialize changes that state too, so the order of calls within a test matters.
 */
#include "playlist/hls_playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds origin text with consecutive sequence numbers from `sequence`. The target duration is
// fixed at 4 whatever `duration` is, which lets tests tell the origin's header value from one
// computed from the entries.
std::string Origin(int sequence, const std::vector<std::string>& names, double duration = 4,
                   const std::string& eol = "\n", bool ended = false) {
  std::string text = "#EXTM3U" + eol + "#EXT-X-VERSION:3" + eol + "#EXT-X-TARGETDURATION:4" + eol +
                     "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + eol;
  for (const std::string& name : names) {
    char line[64];
    std::snprintf(line, sizeof line, "#EXTINF:%.3f,", duration);
    text += line + eol + name + eol;
  }
  if (ended) text += "#EXT-X-ENDLIST" + eol;
  return text;
}

// The window counts withheld entries as well, so a hold-back of 2 gives a window of 7, of which at
// most 5 are shown.
CHLSPlaylist Made(int hold_back) {
  CHLSPlaylist playlist;
  playlist.set_hold_back(hold_back);
  playlist.set_window(hold_back + 5);
  return playlist;
}

TEST(HlsPlaylist, WithholdsTheNewestEntriesAndSlidesAcrossRefreshes) {
  CHLSPlaylist playlist = Made(2);
  ASSERT_FALSE(playlist.Parse(Origin(100, {"a.ts", "b.ts", "c.ts"})));
  // Three entries are held and the newest two withheld, so just a.ts appears.
  EXPECT_EQ(playlist.Serialize(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:100\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXTINF:4.000000,\na.ts\n");

  // The texts overlap: 101 and 102 are already held, so d.ts at 103 is the one entry added. The
  // four held then show two, and the media sequence stays 100 because a.ts is still the oldest.
  ASSERT_FALSE(playlist.Parse(Origin(101, {"b.ts", "c.ts", "d.ts"})));
  ASSERT_EQ(playlist.entries().size(), 4u);
  EXPECT_EQ(playlist.entries().back().uri, "d.ts");
  EXPECT_EQ(playlist.entries().back().sequence, 103);
  EXPECT_EQ(playlist.Serialize(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:100\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXTINF:4.000000,\na.ts\n#EXTINF:4.000000,\nb.ts\n");

  // The same text again adds nothing.
  ASSERT_FALSE(playlist.Parse(Origin(101, {"b.ts", "c.ts", "d.ts"})));
  EXPECT_EQ(playlist.entries().size(), 4u);

  // A gap in the sequence drops everything held before.
  ASSERT_FALSE(playlist.Parse(Origin(110, {"x.ts", "y.ts"})));
  // 110 does not follow on from 103, so the list starts again rather than joining entries across
  // the hole.
  ASSERT_EQ(playlist.entries().size(), 2u);
  EXPECT_EQ(playlist.entries().front().uri, "x.ts");
  EXPECT_EQ(playlist.entries().front().sequence, 110);
}

TEST(HlsPlaylist, WindowKeepsTheNewestEntries) {
  CHLSPlaylist playlist = Made(0);  // window 5
  ASSERT_FALSE(playlist.Parse(Origin(1, {"s1.ts", "s2.ts", "s3.ts", "s4.ts", "s5.ts", "s6.ts", "s7.ts"})));
  ASSERT_EQ(playlist.entries().size(), 5u);
  EXPECT_EQ(playlist.entries().front().sequence, 3);
  // The served sequence must move with the trimmed front: seven entries from 1 in a window of 5
  // leave 3 to 7.
  EXPECT_NE(playlist.Serialize().find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos);
}

TEST(HlsPlaylist, TargetDurationIsTheLongestEntryRounded) {
  struct Case {
    std::vector<double> durations;
    int expected;
  } cases[] = {{{1.4, 0.6}, 1}, {{1.5}, 2}, {{2.49, 1.0}, 2}, {{0.2}, 1}, {{10.0, 6.5}, 10}, {{6.5}, 7}};
  // Rounding is to the nearest second with halves going up (6.5 gives 7, 2.49 gives 2), and the
  // result is at least 1, as 0.2 shows.
  for (const Case& c : cases) {
    CHLSPlaylist playlist = Made(0);
    for (size_t i = 0; i < c.durations.size(); ++i) {
      playlist.AddEntry("s" + std::to_string(i), static_cast<int64_t>(i), c.durations[i]);
    }
    EXPECT_EQ(playlist.target_duration(), c.expected) << c.durations[0];
  }
  // A refresh that adds nothing keeps the origin's value.
  CHLSPlaylist playlist = Made(0);
  // The header says 4, but adding the 1.4 s entry recomputes the value to 1.
  ASSERT_FALSE(playlist.Parse(Origin(1, {"a.ts"}, 1.4)));
  EXPECT_EQ(playlist.target_duration(), 1);
  // The header is read again and sets 4; with no new entry there is no recomputation to replace
  // it.
  ASSERT_FALSE(playlist.Parse(Origin(1, {"a.ts"}, 1.4)));
  EXPECT_EQ(playlist.target_duration(), 4);
}

TEST(HlsPlaylist, ReleasesOneHeldEntryPerSerialisationAfterTheEnd) {
  CHLSPlaylist playlist = Made(2);
  ASSERT_FALSE(playlist.Parse(Origin(0, {"a.ts", "b.ts", "c.ts"}, 4, "\n", true)));
  ASSERT_TRUE(playlist.ended());
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) ++n;
    return n;
  };
  std::string first = playlist.Serialize();
  // The hold-back of 2 still applies to this output; it is lowered only afterwards, together with
  // the window (7 to 6).
  EXPECT_EQ(count(first), 1u);
  EXPECT_EQ(first.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(playlist.hold_back(), 1);
  EXPECT_EQ(playlist.window(), 6);
  std::string second = playlist.Serialize();
  EXPECT_EQ(count(second), 2u);
  // All but one entry is out, so the end tag has to wait: a player that saw it now would stop
  // before c.ts.
  EXPECT_EQ(second.find("#EXT-X-ENDLIST"), std::string::npos);
  std::string third = playlist.Serialize();
  EXPECT_EQ(count(third), 3u);
  EXPECT_TRUE(third.ends_with("c.ts\n#EXT-X-ENDLIST\n"));
}

// CRLF is legal HLS: it ends like LF and its URIs come out without the carriage return.
TEST(HlsPlaylist, CrlfPlaylistEndsAndLosesItsCarriageReturns) {
  CHLSPlaylist playlist = Made(0);
  ASSERT_FALSE(playlist.Parse(Origin(7, {"a.ts", "b.ts"}, 2, "\r\n", true)));
  EXPECT_TRUE(playlist.ended());
  EXPECT_EQ(playlist.entries().front().uri, "a.ts");
  // Output lines end in LF whatever the origin used, and the target duration is 2 from the
  // entries, not the header's 4.
  EXPECT_EQ(playlist.Serialize(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXTINF:2.000000,\na.ts\n#EXTINF:2.000000,\nb.ts\n"
            "#EXT-X-ENDLIST\n");
}

// A title may hold ":"; the segment it belongs to stays.
TEST(HlsPlaylist, TitleWithColonKeepsItsSegment) {
  CHLSPlaylist playlist = Made(0);
  ASSERT_FALSE(playlist.Parse(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:3.5,Live: part 1\none.ts\n#EXTINF:2,\ntwo.ts\n"));
  ASSERT_EQ(playlist.entries().size(), 2u);
  EXPECT_EQ(playlist.entries()[0].uri, "one.ts");
  EXPECT_DOUBLE_EQ(playlist.entries()[0].duration, 3.5);
  EXPECT_EQ(playlist.entries()[1].sequence, 6);
  EXPECT_NE(playlist.Serialize().find("#EXTINF:3.500000,\none.ts\n"), std::string::npos);
}

TEST(HlsPlaylist, HeaderValuesAndDroppedTags) {
  CHLSPlaylist playlist = Made(0);
  ASSERT_FALSE(playlist.Parse(
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
      "#EXT-X-MEDIA-SEQUENCE:42\n#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n"
      "#EXTINF:2.000,\nhttps://origin.example:8443/x/seg.ts\n"));
  // The input has no target duration, so 2 comes from the entry. The cache, discontinuity and date
  // tags are dropped, while the version, the discontinuity sequence and the absolute URI pass
  // through.
  EXPECT_EQ(playlist.Serialize(),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXTINF:2.000000,\nhttps://origin.example:8443/x/seg.ts\n");
}

TEST(HlsPlaylist, EmptyOrForeignTextGivesNothing) {
  // The last text has a duration but no URI line after it, so it yields no entry. With no entries
  // held, Serialize gives an empty string, not a bare header.
  for (const char* text : {"", "<html><body>Not found</body></html>", "\n\n\r\n", "#EXTM3U\n#EXTINF:4,"}) {
    CHLSPlaylist playlist = Made(2);
    EXPECT_FALSE(playlist.Parse(text)) << text;
    EXPECT_EQ(playlist.Serialize(), "") << text;
  }
  // Every entry held back: the header alone.
  CHLSPlaylist playlist = Made(2);
  ASSERT_FALSE(playlist.Parse(Origin(0, {"a.ts", "b.ts"})));
  EXPECT_EQ(playlist.Serialize(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n");
}

// Parsing stops at the first bad number, so a.ts survives while b.ts after it is never added.
// Negative, nan and inf durations are readable as doubles but are still rejected, with the
// out-of-range text.
TEST(HlsPlaylist, BadNumbersStopTheParseKeepingEarlierEntries) {
  struct Case {
    const char* text;
    const char* error;
    size_t entries;
  } cases[] = {
      {"#EXT-X-MEDIA-SEQUENCE:abc\n", "invalid stoi argument", 0},
      {"#EXT-X-MEDIA-SEQUENCE:99999999999\n", "stoi argument out of range", 0},
      {"#EXT-X-TARGETDURATION:\n", "invalid stoi argument", 0},
      {"#EXT-X-VERSION: x\n", "invalid stoi argument", 0},
      {"#EXTINF:2,\na.ts\n#EXTINF:,x\nb.ts\n", "invalid stod argument", 1},
      {"#EXTINF:2,\na.ts\n#EXTINF:1e999,\nb.ts\n", "stod argument out of range", 1},
      {"#EXTINF:-3,\nb.ts\n", "stod argument out of range", 0},
      {"#EXTINF:nan,\nb.ts\n", "stod argument out of range", 0},
      {"#EXTINF:inf,\nb.ts\n", "stod argument out of range", 0},
  };
  for (const Case& c : cases) {
    // A fresh playlist for each case, since entries kept from an earlier one would upset the
    // counts.
    CHLSPlaylist playlist = Made(0);
    auto error = playlist.Parse(c.text);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(*error, c.error) << c.text;
    EXPECT_EQ(playlist.entries().size(), c.entries) << c.text;
  }
}

// Leading blanks and a plus sign are accepted, and reading stops at the first character that
// cannot belong to the number, so "+5x" gives 5 and "10.000,Title" gives 10.
TEST(HlsPlaylist, NumbersReadLikeStandardConversions) {
  struct Case {
    const char* text;
    int32_t value;
  } ints[] = {{"12", 12}, {"  7\t", 7}, {"+5x", 5}, {"-4", -4}, {"2147483647", 2147483647}, {"007", 7}};
  for (const Case& c : ints) {
    int32_t value = 0;
    std::string error;
    ASSERT_TRUE(hls_numbers::ParseInt(c.text, value, error)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  struct DCase {
    const char* text;
    double value;
  } durations[] = {{"10.000,Title", 10}, {" 4", 4}, {"+2.5", 2.5}, {"1e1,", 10}, {".5", 0.5}};
  for (const DCase& c : durations) {
    double value = 0;
    std::string error;
    ASSERT_TRUE(hls_numbers::ParseDuration(c.text, value, error)) << c.text;
    EXPECT_DOUBLE_EQ(value, c.value) << c.text;
  }
}

// The tag is compared whole and case-sensitively, without its colon; even a trailing space makes
// it kOther.
TEST(HlsPlaylist, LineKinds) {
  struct Case {
    const char* tag;
    CHLSPlaylist::LineKind kind;
  } cases[] = {{"#EXTINF", CHLSPlaylist::kExtInf},
               {"#EXT-X-TARGETDURATION", CHLSPlaylist::kTargetDuration},
               {"#EXT-X-VERSION", CHLSPlaylist::kVersion},
               {"#EXT-X-MEDIA-SEQUENCE", CHLSPlaylist::kMediaSequence},
               {"#EXT-X-ALLOW-CACHE", CHLSPlaylist::kAllowCache},
               {"#EXT-X-DISCONTINUITY-SEQUENCE", CHLSPlaylist::kDiscontinuitySequence},
               {"#EXT-X-ENDLIST", CHLSPlaylist::kEndList},
               {"#EXTINF ", CHLSPlaylist::kOther},
               {"#extinf", CHLSPlaylist::kOther}};
  for (const Case& c : cases) EXPECT_EQ(CHLSPlaylist::GetLineKind(c.tag), c.kind) << c.tag;
}

// The result is 0 both when there is no number and when it exceeds 32 bits (4294967296), so a
// caller cannot tell these from a real segment 0. Leading zeros are ignored and characters after
// the digits do no harm.
TEST(HlsPlaylist, SegmentNumberOfAPath) {
  struct Case {
    const char* path;
    uint32_t number;
  } cases[] = {{"/u1/main/p1/seg_000123.ts", 123}, {"/u1/main/p1/a_12b.ts", 12},  {"/u1/main/p1/seg.ts", 0},
               {"/u1/main_x/p1/seg.ts", 0},        {"/u1/main/p1/a_4294967295.ts", 4294967295u},
               {"/u1/main/p1/a_4294967296.ts", 0}, {"a_7", 7},                     {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(hls_numbers::SegmentNumberOfName(c.path), c.number) << c.path;
}

TEST(HlsPlaylist, RemembersWhetherTheOriginGaveAMediaSequence) {
  CHLSPlaylist playlist;
  ASSERT_FALSE(playlist.Parse("#EXTM3U\n#EXTINF:2,\na.ts\n"));
  EXPECT_FALSE(playlist.media_sequence_seen());
  // A later Parse can still set the flag, even from text with no #EXTM3U line and no entries.
  ASSERT_FALSE(playlist.Parse("#EXT-X-MEDIA-SEQUENCE:1500\n"));
  EXPECT_TRUE(playlist.media_sequence_seen());
  EXPECT_EQ(playlist.media_sequence(), 1500);
}

}  // namespace
