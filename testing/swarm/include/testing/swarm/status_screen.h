// testsupport::swarm status screen: what swarm_run shows on a terminal, one screen
// redrawn in place, a row per agent of both swarms (the manager's VeskLive and Halvane
// among them) and per player of the page. Rows in, text out, so the text is tested whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::swarm {

struct ScreenRow {
  std::string section;  // "VESK swarm", "QVL swarm", "page"; a new one starts a titled block
  std::string name;     // "s1", "k1", "qvl 2", "Halvane", "vesk_hls"
  std::string address;  // where it serves: ":9092", "127.0.0.10"
  std::string state;    // "playing", "waiting", "parent", ...
  // Bytes it took from peers and from the origin (or the QVL server), shown as shares;
  // empty: not reported.
  std::optional<uint64_t> peer_bytes;
  std::optional<uint64_t> origin_bytes;
  std::optional<uint64_t> late;  // late segments; for the QVL swarm, the reader's gaps
  std::string player;            // its player's state, "" when it has none
};

struct Screen {
  int64_t elapsed_s = 0;
  std::vector<std::string> header;  // under the title line: where to look
  std::vector<ScreenRow> rows;
  std::vector<std::string> footer;  // totals and the latest events
};

// Every line ends in '\n'; none is longer than `width` columns, and there are at most
// `height` lines (0: any number), the last of them saying how many were left out.
std::string RenderScreen(const Screen& screen, size_t width, size_t height);

// The text that redraws `rendered` over the previous screen of a terminal: home, each
// line cleared to its end, the rest of the old screen cleared.
std::string RedrawInPlace(const std::string& rendered);

}  // namespace testsupport::swarm
