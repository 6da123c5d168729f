// What the run's lines and screen call a QVL agent: one not started yet is waiting, not
// ended.
#include <gtest/gtest.h>

#include "testing/qvl_swarm/qvl_swarm.h"

namespace testsupport::qvl_swarm {
namespace {

TEST(QvlAgentState, FromItsFigures) {
  struct Case {
    const char* name;
    int runs;
    bool running, stopped, offered;
    const char* expected;
  };
  const Case cases[] = {
      {"not started yet", 0, false, false, false, "waiting"},
      {"running", 1, true, false, false, "running"},
      {"offered to others", 1, true, false, true, "parent"},
      {"stopped by churn", 1, true, true, true, "stopped"},
      {"ended", 1, false, false, false, "ended"},
      {"ended after a restart", 2, false, false, false, "ended"},
  };
  for (const Case& c : cases) {
    AgentFigures agent;
    agent.runs = c.runs;
    agent.running = c.running;
    agent.stopped = c.stopped;
    agent.offered = c.offered;
    EXPECT_EQ(AgentState(agent), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace testsupport::qvl_swarm
