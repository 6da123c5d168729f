// The terminal's screen of a run, checked as whole texts: rows of both swarms under their
// titles, shares of what each agent took, "-" for what is not reported, lines cut to the
// terminal's width and the screen to its height, and the redraw over the old screen.
#include "testing/swarm/status_screen.h"

#include <gtest/gtest.h>

namespace testsupport::swarm {
namespace {

// Rows that between them cover each way a cell can be filled: shares that round, values not
// reported, and zeros that were reported. Rows of one swarm stand together, and the title in their
// first field heads their table.
Screen Example() {
  Screen screen;
  screen.elapsed_s = 42;
  screen.header = {"log: /tmp/w/console.log", "page: http://127.0.0.2:4000/"};
  ScreenRow s1{"VESK swarm", "s1", ":40001", "serving", 0, 3000000, 0, "playing 30 s, segments same 15"};
  // 2,000,000 of 3,000,000 bytes came from peers, which shows as 67% and 33%.
  ScreenRow s2{"VESK swarm", "s2", ":40002", "serving", 2000000, 1000000, 2, "starting"};
  // An absent count shows as "-", and so does the empty player text.
  ScreenRow s3{"VESK swarm", "s3", ":0", "waiting", std::nullopt, std::nullopt, std::nullopt, ""};
  // Zero bytes were reported here, yet both shares show "-" because there is no total to divide
  // by. The late count is a plain number, so its 0 is printed.
  ScreenRow k1{"VESK swarm", "k1 (manager)", ":9092", "VeskLive", 0, 0, 0, "vesk_hls playing 20 s"};
  ScreenRow halvane{"QVL swarm", "Halvane", ":9091", "viewer, children 0", std::nullopt, std::nullopt, 0,
                    "qvl_hls playing 18 s, qvl_dash created 0 s"};
  ScreenRow qvl1{"QVL swarm", "qvl 1", "127.0.0.10", "parent", 750, 250, 0, "payload same"};
  ScreenRow qvl2{"QVL swarm", "qvl 2", "127.0.0.11", "waiting", std::nullopt, std::nullopt, std::nullopt, ""};
  screen.rows = {s1, s2, s3, k1, halvane, qvl1, qvl2};
  screen.footer = {"VESK peer share 40.0% (ceiling 75.0% with 4 peers)", "events:", "  agent s2 started"};
  return screen;
}

TEST(StatusScreen, RowsOfBothSwarmsUnderTheirTitles) {
  // Height 0 sets no limit on lines, and 200 columns cut nothing. Both tables use the same column
  // widths, although the longest name is in the first and the longest state in the second.
  EXPECT_EQ(RenderScreen(Example(), 200, 0),
            "swarm_run  t=42s\n"
            "log: /tmp/w/console.log\n"
            "page: http://127.0.0.2:4000/\n"
            "\n"
            "VESK swarm      address          state                peers origin  late  player\n"
            "  s1            :40001           serving                 0%   100%     0  playing 30 s, segments same 15\n"
            "  s2            :40002           serving                67%    33%     2  starting\n"
            "  s3            :0               waiting                  -      -     -  -\n"
            "  k1 (manager)  :9092            VeskLive                 -      -     0  vesk_hls playing 20 s\n"
            "\n"
            "QVL swarm       address          state                peers origin  late  player\n"
            "  Halvane       :9091            viewer, children 0       -      -     0  qvl_hls playing 18 s, qvl_dash created 0 s\n"
            "  qvl 1         127.0.0.10       parent                 75%    25%     0  payload same\n"
            "  qvl 2         127.0.0.11       waiting                  -      -     -  -\n"
            "\n"
            "VESK peer share 40.0% (ceiling 75.0% with 4 peers)\n"
            "events:\n"
            "  agent s2 started\n");
}

TEST(StatusScreen, FitsTheTerminal) {
  // The whole screen has 18 lines. With a height of 8, seven are kept and the last one tells of
  // the other 11. That note is cut to 40 columns like any other line, and the spaces left at the
  // end of a cut line are dropped, as the table's title line shows.
  EXPECT_EQ(RenderScreen(Example(), 40, 8),
            "swarm_run  t=42s\n"
            "log: /tmp/w/console.log\n"
            "page: http://127.0.0.2:4000/\n"
            "\n"
            "VESK swarm      address          state\n"
            "  s1            :40001           serving\n"
            "  s2            :40002           serving\n"
            "(11 more lines: a taller terminal shows\n");
  // Without header, rows or footer, no blank separator lines are left behind either.
  Screen empty;
  EXPECT_EQ(RenderScreen(empty, 80, 0), "swarm_run  t=0s\n");
}

TEST(StatusScreen, RedrawsOverTheOldScreen) {
  // The cursor goes home, each line erases to its right before its newline, and the end erases
  // everything below. Without these, a shorter line or a shorter screen would leave old text
  // standing.
  EXPECT_EQ(RedrawInPlace("a\nbc\n"), "\033[Ha\033[K\nbc\033[K\n\033[J");
  // An empty text still homes and erases, so the old screen disappears.
  EXPECT_EQ(RedrawInPlace(""), "\033[H\033[J");
}

}  // namespace
}  // namespace testsupport::swarm
