// The churn of a swarm run: agents killed (SIGKILL) and started again, or stopped
// (SIGSTOP) and continued, at given times after their first start. One schedule serves
// both swarm drivers: it holds the plan and what was done, takes the time as an argument
// and answers with the step due; the driver sends the signals and starts the agents.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChurnEvent {
  enum class Kind { kKill, kStop };
  Kind kind = Kind::kKill;
  int agent = 1;                        // 1-based
  std::chrono::milliseconds at{0};      // after the agent's first start
  std::chrono::milliseconds length{0};  // until the restart (kill) or the SIGCONT (stop)
};

// "kill:N:AT:AFTER" or "stop:N:AT:FOR", seconds; false for anything else.
bool ParseChurn(const std::string& text, ChurnEvent& event);

class ChurnSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { kNone, kKill, kStop, kContinue, kRestart };
  struct Due {
    Step step = Step::kNone;
    std::chrono::milliseconds length{0};  // of a kill: until the restart; of a stop: until the SIGCONT
  };

  ChurnSchedule(std::vector<ChurnEvent> events, int agents);

  // Every start of `agent`: the first is the origin of its events' times.
  void Started(int agent, Clock::time_point now);
  // The step due for `agent` at `now`, counted as taken. `running`: its current run goes
  // on (an agent that ended by itself is neither killed nor stopped); `may_start`: a
  // restart due may be taken now.
  Due Next(int agent, Clock::time_point now, bool running, bool may_start = true);

  bool RestartPending(int agent) const;
  bool Stopped(int agent) const;
  // Every event happened: killed agents run again, stopped ones go on.
  bool Done() const;

 private:
  struct AgentState {
    std::optional<Clock::time_point> first_start;
    std::optional<Clock::time_point> restart_at;
    std::optional<Clock::time_point> continue_at;  // set while stopped
    std::vector<bool> done;                        // by event
  };
  AgentState* Of(int agent);
  const AgentState* Of(int agent) const;

  std::vector<ChurnEvent> events_;
  std::vector<AgentState> agents_;
};

}  // namespace testsupport
