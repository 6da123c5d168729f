/*
 * Renders the swarm's state as plain text for a terminal. RenderScreen builds the lines from
 * header, rows and footer, then fits them to the given height and width. RedrawInPlace wraps such
 * a text in terminal control codes so that it overwrites the previous one.
 */
#include "testing/swarm/status_screen.h"

#include <cstdio>

namespace testsupport::swarm {

namespace {

std::string Share(const ScreenRow& row, bool of_peers) {
  // A dash stands for "no figure yet", unlike 0%, which needs bytes to have been counted.
  if (!row.peer_bytes || !row.origin_bytes) return "-";
  const uint64_t all = *row.peer_bytes + *row.origin_bytes;
  if (all == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%",
                100.0 * static_cast<double>(of_peers ? *row.peer_bytes : *row.origin_bytes) / static_cast<double>(all));
  return text;
}

}  // namespace

std::string RenderScreen(const Screen& screen, size_t width, size_t height) {
  std::vector<std::string> lines;
  char line[512];
  std::snprintf(line, sizeof line, "swarm_run  t=%llds", static_cast<long long>(screen.elapsed_s));
  lines.emplace_back(line);
  for (const auto& text : screen.header) lines.push_back(text);
  std::string section;
  for (const ScreenRow& row : screen.rows) {
    // The test for the first row gives it a heading even if its section is empty and so equal to
    // the initial value.
    if (row.section != section || &row == &screen.rows.front()) {
      section = row.section;
      lines.emplace_back();
      std::snprintf(line, sizeof line, "%-15s %-16s %-20s %5s %6s %5s  %s", section.c_str(), "address", "state",
                    "peers", "origin", "late", "player");
      lines.emplace_back(line);
    }
    const std::string late = row.late ? std::to_string(*row.late) : "-";
    std::snprintf(line, sizeof line, "  %-13s %-16s %-20s %5s %6s %5s  %s", row.name.c_str(), row.address.c_str(),
                  row.state.c_str(), Share(row, true).c_str(), Share(row, false).c_str(), late.c_str(),
                  row.player.empty() ? "-" : row.player.c_str());
    lines.emplace_back(line);
  }
  if (!screen.footer.empty()) lines.emplace_back();
  for (const auto& text : screen.footer) lines.push_back(text);
  // A screen taller than the terminal would scroll and no longer redraw in place.
  if (height > 0 && lines.size() > height) {
    // One line is kept for the notice: 30 lines on a height of 24 keep 23 and report 30 - 23 = 7
    // left out.
    const size_t left_out = lines.size() - (height - 1);
    lines.resize(height - 1);
    lines.push_back("(" + std::to_string(left_out) + " more lines: a taller terminal shows them)");
  }
  std::string out;
  for (auto& text : lines) {
    // Width is counted in bytes.
    if (text.size() > width) text.resize(width);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

std::string RedrawInPlace(const std::string& rendered) {
  // The codes move the cursor home, clear the rest of each line and at last clear everything
  // below, so no remains of a longer screen stay.
  std::string out = "\033[H";
  size_t at = 0;
  // Only text that ends in a newline is copied, which holds for each line from RenderScreen.
  for (size_t end; (end = rendered.find('\n', at)) != std::string::npos; at = end + 1) {
    out.append(rendered, at, end - at);
    out += "\033[K\n";
  }
  out += "\033[J";
  return out;
}

}  // namespace testsupport::swarm
