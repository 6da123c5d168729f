// testsupport::swarm share chart: what each agent of a run took from peers and from the
// origin over time, drawn as an SVG of two panels: its peer share so far, and its load on
// the origin (MB/s between two samples); with players, a third: the media time each has
// played, so that a stall is a flat stretch. Samples in, text out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::swarm {

struct ChartSample {
  double t_s = 0;  // since the run's start
  uint64_t peer_bytes = 0;  // so far
  uint64_t origin_bytes = 0;
};

struct ChartSeries {
  std::string name;  // "s1", "k1", "qvl 1"
  std::vector<ChartSample> samples;  // in time order
};

struct PlaybackSample {
  double t_s = 0;       // since the run's start
  double played_s = 0;  // media time played since it started
};

struct PlaybackSeries {
  std::string name;  // "s1 ffmpeg", "vesk_hls"
  std::vector<PlaybackSample> samples;  // in time order
};

std::string ShareChartSvg(const std::string& title, const std::vector<ChartSeries>& series,
                          const std::vector<PlaybackSeries>& playback = {});

}  // namespace testsupport::swarm
