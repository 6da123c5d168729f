/*
 * Draws the swarm's samples as one SVG text with two panels, peer share and origin load, and a
 * third for played media time when playback series are given. ShareChartSvg goes over the samples
 * twice: first for the largest time and values, which fix the axes, then to turn each sample into
 * a point. The helpers append their elements to the same string, so later elements lie over
 * earlier ones. Byte counts in the samples are running totals, and the load is taken from the
 * difference of neighbours.
 */
#include "testing/swarm/share_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testsupport::swarm {

namespace {

// The layout is in SVG user units; the plot is what the width leaves between kLeft and kRight: 900
// - 70 - 130 = 700.
constexpr double kWidth = 900;
constexpr double kPanelHeight = 220;
constexpr double kLeft = 70;
constexpr double kRight = 130;  // the legend
constexpr double kTop = 40;
constexpr double kGap = 60;
constexpr const char* kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// One decimal keeps the coordinates short and is finer than the eye can tell at this size.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Series names and the title come from the caller and would break the XML if they held markup
// characters.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into at most about five.
double TickStep(double span) {
  // The logarithm below needs a span above 0.
  if (span <= 0) return 1;
  const double rough = span / 5;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // For a span of 105 the rough step is 21 and the power 10, so 10 and 20 are too small and 50 is
  // taken, which gives ticks at 0, 50 and 100.
  for (double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough) return factor * power;
  }
  // Reached when the rough step lies between 5 and 10 times the power: a span of 40 has a rough
  // step of 8 and gets 10.
  return 10 * power;
}

// `top` is the y coordinate of the plot's upper edge and y_max the value drawn there. y_max must
// be above 0, because positions are divided by it.
struct Panel {
  double top;
  double y_max;
  const char* unit;  // of the y ticks
  const char* title;
};

// Draws title, frame, grid lines and tick labels of one panel. The title and unit go in unescaped,
// so they must be free of markup characters, and t_max must be above 0.
void Axes(std::string& out, const Panel& panel, double t_max) {
  const double plot_width = kWidth - kLeft - kRight;
  out += "<text x=\"" + Number(kLeft) + "\" y=\"" + Number(panel.top - 8) + "\" font-size=\"13\">" + panel.title +
         "</text>\n";
  out += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(panel.top) + "\" width=\"" + Number(plot_width) +
         "\" height=\"" + Number(kPanelHeight) + "\" fill=\"none\" stroke=\"#888\"/>\n";
  const double y_step = TickStep(panel.y_max);
  // The small allowance keeps the last tick when repeated addition ends a hair above y_max.
  for (double y = 0; y <= panel.y_max + 1e-9; y += y_step) {
    // SVG y grows downwards, so the value is taken off the bottom edge: 50 of 100 in a panel at
    // top 60 lies at 60 + 220 - 110 = 170.
    const double at = panel.top + kPanelHeight - kPanelHeight * y / panel.y_max;
    out += "<line x1=\"" + Number(kLeft) + "\" y1=\"" + Number(at) + "\" x2=\"" + Number(kLeft + plot_width) +
           "\" y2=\"" + Number(at) + "\" stroke=\"#ddd\"/>\n";
    char label[32];
    std::snprintf(label, sizeof label, "%g%s", y, panel.unit);
    out += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(at + 4) +
           "\" font-size=\"11\" text-anchor=\"end\">" + label + "</text>\n";
  }
  const double t_step = TickStep(t_max);
  for (double t = 0; t <= t_max + 1e-9; t += t_step) {
    const double at = kLeft + plot_width * t / t_max;
    char label[32];
    std::snprintf(label, sizeof label, "%g s", t);
    out += "<text x=\"" + Number(at) + "\" y=\"" + Number(panel.top + kPanelHeight + 15) +
           "\" font-size=\"11\" text-anchor=\"middle\">" + label + "</text>\n";
  }
}

// A line through `points` ("x,y x,y ...").
void Line(std::string& out, const std::string& points, const std::string& colour) {
  if (points.empty()) return;
  out += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

// The `k`th name of the legend beside the panel that starts at `legend_top`.
void Legend(std::string& out, double legend_top, size_t k, const std::string& name, const std::string& colour) {
  // Rows are 18 units apart: name 0 has its baseline 14 below the panel's top, name 2 at 14 + 36 =
  // 50.
  const double legend_y = legend_top + 14 + 18 * static_cast<double>(k);
  out += "<line x1=\"" + Number(kWidth - kRight + 12) + "\" y1=\"" + Number(legend_y - 4) + "\" x2=\"" +
         Number(kWidth - kRight + 32) + "\" y2=\"" + Number(legend_y - 4) + "\" stroke=\"" + colour +
         "\" stroke-width=\"3\"/>\n";
  out += "<text x=\"" + Number(kWidth - kRight + 38) + "\" y=\"" + Number(legend_y) + "\" font-size=\"12\">" +
         Escaped(name) + "</text>\n";
}

// An axis that ends at a tick above `highest`, with room to see it.
double AxisEnd(double highest) {
  // A highest value of 10 becomes 10.5, gets a step of 5 and an axis that ends at 15. With nothing
  // above 0 the axis is built from 1, so y_max stays a usable divisor.
  highest = highest > 0 ? highest * 1.05 : 1;
  const double step = TickStep(highest);
  return step * std::ceil(highest / step);
}

}  // namespace

// The axis ends must be known before the first point can be placed, hence the pass over all
// samples ahead of the drawing.
std::string ShareChartSvg(const std::string& title, const std::vector<ChartSeries>& series,
                          const std::vector<PlaybackSeries>& playback) {
  double t_max = 0, load_max = 0, played_max = 0;
  for (const auto& one : series) {
    for (size_t i = 0; i < one.samples.size(); ++i) {
      t_max = std::max(t_max, one.samples[i].t_s);
      if (i == 0) continue;
      const double dt = one.samples[i].t_s - one.samples[i - 1].t_s;
      // Both totals become doubles before the subtraction, because an unsigned difference would
      // wrap to a huge number if a total fell.
      const double bytes = static_cast<double>(one.samples[i].origin_bytes) -
                           static_cast<double>(one.samples[i - 1].origin_bytes);
      // 3000000 bytes in 2 s are 3000000 / 2 / 1e6 = 1.5 MB/s.
      if (dt > 0 && bytes > 0) load_max = std::max(load_max, bytes / dt / 1e6);
    }
  }
  for (const auto& one : playback) {
    for (const PlaybackSample& sample : one.samples) {
      t_max = std::max(t_max, sample.t_s);
      played_max = std::max(played_max, sample.played_s);
    }
  }
  // Without samples after time 0 the axis still gets a length, as the x positions are divided by
  // t_max.
  if (t_max <= 0) t_max = 1;
  const Panel share{kTop + 20, 100, "%", "peer share so far (bytes from peers over all bytes)"};
  const Panel load{share.top + kPanelHeight + kGap, AxisEnd(load_max), "", "load on the origin (MB/s)"};
  const Panel played{load.top + kPanelHeight + kGap, AxisEnd(played_max), " s",
                     "media time each player has played (flat: a stall)"};
  // The load panel starts at 60 + 220 + 60 = 340, so the picture is 340 + 220 + 40 = 600 high, or
  // 880 with the playback panel.
  const double height = (playback.empty() ? load.top : played.top) + kPanelHeight + 40;
  const double plot_width = kWidth - kLeft - kRight;

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) + "\" height=\"" +
                    Number(height) + "\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(height) +
                    "\" font-family=\"sans-serif\">\n";
  // An SVG has no background of its own; this rectangle comes first so that everything else lies
  // over it.
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  out += "<text x=\"" + Number(kLeft) + "\" y=\"24\" font-size=\"16\">" + Escaped(title) + "</text>\n";
  Axes(out, share, t_max);
  Axes(out, load, t_max);
  if (!playback.empty()) Axes(out, played, t_max);
  const auto x = [&](double t) { return kLeft + plot_width * t / t_max; };
  const auto point = [&](double t, double y) { return Number(x(t)) + "," + Number(y); };
  for (size_t k = 0; k < series.size(); ++k) {
    const ChartSeries& one = series[k];
    // Colours repeat from the eleventh series on. The playback loop indexes the same table, so
    // series k and playback k look alike.
    const std::string colour = kColours[k % std::size(kColours)];
    std::string share_points, load_points;
    for (size_t i = 0; i < one.samples.size(); ++i) {
      const ChartSample& sample = one.samples[i];
      const uint64_t all = sample.peer_bytes + sample.origin_bytes;
      // Before the first byte there is no share to draw, so the line begins at the first sample
      // with bytes.
      if (all > 0) {
        const double y = share.top + kPanelHeight -
                         kPanelHeight * static_cast<double>(sample.peer_bytes) / static_cast<double>(all);
        share_points += (share_points.empty() ? "" : " ") + point(sample.t_s, y);
      }
      // The load is a rate between two samples, so the first one gives no point.
      if (i == 0) continue;
      const ChartSample& before = one.samples[i - 1];
      const double dt = sample.t_s - before.t_s;
      // Two samples with the same time would divide by zero.
      if (dt <= 0) continue;
      // Comparing first avoids unsigned wrap-around: a total that fell is drawn as no load.
      const double bytes = sample.origin_bytes > before.origin_bytes
                               ? static_cast<double>(sample.origin_bytes - before.origin_bytes)
                               : 0.0;
      const double y = load.top + kPanelHeight - kPanelHeight * (bytes / dt / 1e6) / load.y_max;
      load_points += (load_points.empty() ? "" : " ") + point(sample.t_s, y);
    }
    Line(out, share_points, colour);
    Line(out, load_points, colour);
    Legend(out, share.top, k, one.name, colour);
  }
  for (size_t k = 0; k < playback.size(); ++k) {
    const std::string colour = kColours[k % std::size(kColours)];
    std::string points;
    for (const PlaybackSample& sample : playback[k].samples) {
      const double y = played.top + kPanelHeight - kPanelHeight * sample.played_s / played.y_max;
      points += (points.empty() ? "" : " ") + point(sample.t_s, y);
    }
    Line(out, points, colour);
    Legend(out, played.top, k, playback[k].name, colour);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace testsupport::swarm
