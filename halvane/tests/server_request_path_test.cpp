// The readers of request paths, program ids and the manager's creation text.
#include <gtest/gtest.h>

#include "server/request_path.h"

namespace halvane {
namespace {

// Each row pairs a request path with what the parser must make of it. In rows with ok false the
// remaining columns are placeholders that are never compared, so only the refusal itself counts
// there. The limits come in pairs: 18446744073709551615 and 4294967295 are taken as the largest
// 64-bit and 32-bit values, and one more of either refuses the path instead of wrapping to 0.
TEST(RequestPathTest, ProgramPaths) {
  const struct {
    const char* path;
    bool ok;
    uint64_t key;
    FileKind kind;
    // A name without a video_ or audio_ prefix is expected as kMuxed. The prefix goes with init
    // and fragment names only: video_index.mpd is refused although index.mpd is taken.
    Track track;
    // Playlists and manifests carry no number and are expected to report 0. Leading zeros are read
    // as decimal, so 0007.m4s gives 7.
    uint32_t number;
  } cases[] = {
      {"/77/index.m3u8", true, 77, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/77/master.m3u8", true, 77, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/18446744073709551615/index.mpd", true, UINT64_MAX, FileKind::kManifest, Track::kMuxed, 0},
      {"/77/init_12.mp4", true, 77, FileKind::kInit, Track::kMuxed, 12},
      {"/77/4294967295.m4s", true, 77, FileKind::kFragment, Track::kMuxed, UINT32_MAX},
      {"/77/0007.m4s", true, 77, FileKind::kFragment, Track::kMuxed, 7},
      {"/77/video_init_0.mp4", true, 77, FileKind::kInit, Track::kVideo, 0},
      {"/77/audio_init_3.mp4", true, 77, FileKind::kInit, Track::kAudio, 3},
      {"/77/video_12.m4s", true, 77, FileKind::kFragment, Track::kVideo, 12},
      {"/77/audio_4294967295.m4s", true, 77, FileKind::kFragment, Track::kAudio, UINT32_MAX},
      {"/18446744073709551616/index.mpd", false, 0, FileKind::kManifest, Track::kMuxed, 0},
      {"/77/4294967296.m4s", false, 0, FileKind::kFragment, Track::kMuxed, 0},
      {"/77/.m4s", false, 0, FileKind::kFragment, Track::kMuxed, 0},
      {"/77/1.5.m4s", false, 0, FileKind::kFragment, Track::kMuxed, 0},
      {"/77/init_.mp4", false, 0, FileKind::kInit, Track::kMuxed, 0},
      {"/77/init_1.mp4/", false, 0, FileKind::kInit, Track::kMuxed, 0},
      {"/77/init_0.mp4 ", false, 0, FileKind::kInit, Track::kMuxed, 0},
      {"/77/init_4294967296.mp4", false, 0, FileKind::kInit, Track::kMuxed, 0},
      {"/77/other.mp4", false, 0, FileKind::kInit, Track::kMuxed, 0},
      {"/77/video_.m4s", false, 0, FileKind::kFragment, Track::kVideo, 0},
      {"/77/audio_4294967296.m4s", false, 0, FileKind::kFragment, Track::kAudio, 0},
      {"/77/video_audio_1.m4s", false, 0, FileKind::kFragment, Track::kVideo, 0},
      {"/77/video_index.mpd", false, 0, FileKind::kManifest, Track::kVideo, 0},
      {"/77/subtitle_1.m4s", false, 0, FileKind::kFragment, Track::kMuxed, 0},
      {"/77/video_init_1.mp4.m4s", false, 0, FileKind::kFragment, Track::kVideo, 0},
      {"//index.m3u8", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/+7/index.m3u8", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/7 /index.m3u8", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/7/../index.m3u8", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
      {"77/index.m3u8", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
      {"/77", false, 0, FileKind::kPlaylist, Track::kMuxed, 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseProgramPath(c.path);
    // The ASSERT ends the whole table at the first wrong verdict, because the checks below read
    // through the optional and mean nothing if it is empty.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.path;
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, c.key) << c.path;
    EXPECT_EQ(parsed->kind, c.kind) << c.path;
    EXPECT_EQ(parsed->track, c.track) << c.path;
    EXPECT_EQ(parsed->number, c.number) << c.path;
  }
}

// A full creation text is read field by field, then texts with one broken id each, then two
// oversized ones. The same error string is passed to every call.
TEST(RequestPathTest, CreationText) {
  std::string error;
  // The extra deploy key has no check of its own; it shows that an additional key does not make
  // the parse fail.
  auto query = ParseCreateText("protocol=dash&prgmid=11&pprgmid=22&rprgmid=33&ip=127.0.0.1&deploy=x", &error);
  ASSERT_TRUE(query) << error;
  EXPECT_EQ(query->protocol, "dash");
  EXPECT_EQ(query->prgmid, 11u);
  EXPECT_EQ(query->pprgmid, 22u);
  // The parent id is kept both as a number and as the text it came in, so both forms are checked.
  EXPECT_EQ(query->pprgmid_text, "22");
  EXPECT_EQ(query->rprgmid, 33u);
  EXPECT_EQ(query->ip, "127.0.0.1");

  // The error text tells an absent key ("no pprgmid") from a present one with a bad value
  // ("malformed ..."), and an empty value counts as malformed. The row 3%33 would read as 33 if
  // percent escapes were decoded first, so its refusal shows that an id must be plain digits as
  // sent. A leading space is refused too.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"prgmid=11&rprgmid=33&ip=127.0.0.1", "no pprgmid"},
      {"prgmid=11&pprgmid= 22&rprgmid=33", "malformed pprgmid"},
      {"prgmid=11&pprgmid=22&rprgmid=3%33", "malformed rprgmid"},
      {"prgmid=&pprgmid=22&rprgmid=33", "malformed prgmid"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(ParseCreateText(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  EXPECT_FALSE(ParseCreateText(std::string(5000, 'a'), &error));
  // All three ids are good here, so the 300-character ip alone is what refuses the text.
  EXPECT_EQ(ParseCreateText("prgmid=1&pprgmid=2&rprgmid=3&ip=" + std::string(300, '1'), &error), std::nullopt);
}

}  // namespace
}  // namespace halvane
