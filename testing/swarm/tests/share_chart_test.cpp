// The run's chart: each agent's peer share so far and its load on the origin between two
// samples, and each player's playback, as lines over the run's time, its names escaped.
#include "testing/swarm/share_chart.h"

#include <gtest/gtest.h>

namespace testsupport::swarm {
namespace {

TEST(ShareChart, EachAgentsShareAndLoadOverTime) {
  // s1: 10 MB from the origin in its first 10 s (1 MB/s), then 10 MB from peers (half of
  // all so far); the second agent took nothing, so it has no share yet and no load.
  const std::vector<ChartSeries> series = {{"s1", {{0, 0, 0}, {10, 0, 10000000}, {20, 10000000, 10000000}}},
                                           {"q<1>", {{0, 0, 0}, {20, 0, 0}}}};
  const std::string svg = ShareChartSvg("a & b", series);
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900.0\" height=\"600.0\"", 0), 0u) << svg;
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_NE(svg.find(">a &amp; b</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">q&lt;1&gt;</text>"), std::string::npos) << svg;
  // The share panel spans y 60..280 (0% at the bottom), the load panel y 340..560 up to
  // 1.5 MB/s (the tick above 1 MB/s and its margin), time x 70..770 over 20 s.
  EXPECT_NE(svg.find("stroke=\"#1f77b4\" stroke-width=\"1.5\" points=\"420.0,280.0 770.0,170.0\""), std::string::npos)
      << svg;
  EXPECT_NE(svg.find("stroke=\"#1f77b4\" stroke-width=\"1.5\" points=\"420.0,413.3 770.0,560.0\""), std::string::npos)
      << svg;
  EXPECT_NE(svg.find(">1.5</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">20 s</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("stroke=\"#ff7f0e\" stroke-width=\"1.5\" points=\"770.0,560.0\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("stroke=\"#ff7f0e\" stroke-width=\"1.5\" points=\"770.0,280.0"), std::string::npos) << svg;
}

TEST(ShareChart, APlayersStallIsAFlatStretchOfItsPlaybackLine) {
  // Played 10 s in the first 10 s, then nothing: a stall. The third panel spans y
  // 620..840 up to 15 s (the tick above 10 s and its margin), time x 70..770 over 20 s.
  const std::string svg = ShareChartSvg("playback", {}, {{"vesk_hls", {{0, 0}, {10, 10}, {20, 10}}}});
  EXPECT_NE(svg.find("height=\"880.0\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("media time each player has played"), std::string::npos) << svg;
  EXPECT_NE(svg.find("points=\"70.0,840.0 420.0,693.3 770.0,693.3\""), std::string::npos) << svg;
  EXPECT_NE(svg.find(">vesk_hls</text>"), std::string::npos) << svg;
  // Without players the chart keeps its two panels.
  EXPECT_EQ(ShareChartSvg("shares", {}).find("media time each player has played"), std::string::npos);
}

TEST(ShareChart, NoSamplesIsAnEmptyChart) {
  const std::string svg = ShareChartSvg("nothing yet", {});
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_EQ(svg.find("<polyline"), std::string::npos);
}

}  // namespace
}  // namespace testsupport::swarm
