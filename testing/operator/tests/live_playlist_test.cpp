/*
 * Checks the live playlist arithmetic without a server or a real clock. A LiveLoop holds the
 * source durations in seconds, the window length and the milliseconds between steps; the tests
 * derive from it the first listed sequence, the playlist text and which segments may still be
 * served.
 */
#include "testing/operator/live_playlist.h"

#include <gtest/gtest.h>

namespace testsupport::imitation {
namespace {

TEST(LivePlaylist, WindowMovesWithTheClock) {
  LiveLoop loop{{1.0, 1.0, 1.0}, 2, 500};
  struct Step {
    uint64_t elapsed_ms;
    uint64_t first;
  };
  // Elapsed time divided by the step, rounded down: 1499 / 500 gives 2.
  for (const auto& step : std::vector<Step>{{0, 0}, {499, 0}, {500, 1}, {1499, 2}, {5000, 10}}) {
    EXPECT_EQ(FirstListedSequence(loop, step.elapsed_ms), step.first) << step.elapsed_ms;
  }
  // Three source segments, so 7 % 3 = 1.
  EXPECT_EQ(SourceIndexOf(loop, 7), 1u);
}

TEST(LivePlaylist, ListsTheWindowAndMarksEachWrap) {
  LiveLoop loop{{1.0, 1.5, 0.96}, 3, 1000};
  // Sequence 3 is the first source segment again, hence the discontinuity tag before it. The
  // longest duration, 1.5 s, gives a target duration of 2.
  EXPECT_EQ(BuildLivePlaylist(loop, 2, "seg"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:2\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n"
            "#EXTINF:0.960000,\nseg2.ts\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:1.000000,\nseg3.ts\n"
            "#EXTINF:1.500000,\nseg4.ts\n");
  // Once the wrap has left the window it is counted, not tagged.
  EXPECT_EQ(BuildLivePlaylist(loop, 3, "seg"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:3\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
            "#EXTINF:1.000000,\nseg3.ts\n#EXTINF:1.500000,\nseg4.ts\n#EXTINF:0.960000,\nseg5.ts\n");
  EXPECT_EQ(BuildLivePlaylist(LiveLoop{}, 0, "seg"), "");
}

TEST(LivePlaylist, ServesTheWindowAndTheOneBefore) {
  LiveLoop loop{{1.0, 1.0}, 3, 1000};
  struct Case {
    uint64_t first, sequence;
    bool servable;
  };
  // With a window of 3 starting at 10, numbers 10 to 12 are listed and 7 to 9 are the window
  // before, so 13 and 6 are refused. The last case has 1 - 3 below zero, which must not wrap round
  // in unsigned arithmetic.
  for (const auto& c : std::vector<Case>{{10, 10, true}, {10, 12, true}, {10, 13, false}, {10, 7, true},
                                         {10, 6, false}, {0, 0, true}, {1, 0, true}}) {
    EXPECT_EQ(IsServable(loop, c.first, c.sequence), c.servable) << c.first << " " << c.sequence;
  }
}

}  // namespace
}  // namespace testsupport::imitation
