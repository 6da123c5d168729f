/*
 * Reads churn events from text and turns them, agent by agent, into steps for a caller that polls
 * with its own clock. Event times count from an agent's first start, so Next yields nothing until
 * Started has been called, and later starts do not move them. Next only says what is due and notes
 * it as done; the caller must carry it out, and report a restart through Started. A kill leaves a
 * restart pending and a stop leaves a continue pending.
 */
#include "testing/churn_schedule.h"

#include <cstdio>
#include <cstring>

namespace testsupport {

bool ParseChurn(const std::string& text, ChurnEvent& event) {
  char kind[8] = {};
  double at = 0, length = 0;
  char tail = 0;
  ChurnEvent parsed;
  // The last %c must find nothing: "stop:4:40:15" converts four fields and passes, "stop:4:40:15s"
  // converts five and is refused. The times are seconds, and `event` stays untouched on failure.
  if (std::sscanf(text.c_str(), "%4[a-z]:%d:%lf:%lf%c", kind, &parsed.agent, &at, &length, &tail) != 4 ||
      (std::strcmp(kind, "kill") != 0 && std::strcmp(kind, "stop") != 0) || parsed.agent < 1 || at > 1e6 ||
      length > 1e6 || at < 0 || length < 0) {
    return false;
  }
  parsed.kind = std::strcmp(kind, "kill") == 0 ? ChurnEvent::Kind::kKill : ChurnEvent::Kind::kStop;
  parsed.at = std::chrono::milliseconds(static_cast<int64_t>(at * 1000));
  parsed.length = std::chrono::milliseconds(static_cast<int64_t>(length * 1000));
  event = parsed;
  return true;
}

ChurnSchedule::ChurnSchedule(std::vector<ChurnEvent> events, int agents)
    : events_(std::move(events)), agents_(agents > 0 ? static_cast<size_t>(agents) : 0) {
  for (AgentState& state : agents_) state.done.assign(events_.size(), false);
}

ChurnSchedule::AgentState* ChurnSchedule::Of(int agent) {
  if (agent < 1 || static_cast<size_t>(agent) > agents_.size()) return nullptr;
  return &agents_[static_cast<size_t>(agent - 1)];
}

const ChurnSchedule::AgentState* ChurnSchedule::Of(int agent) const {
  return const_cast<ChurnSchedule*>(this)->Of(agent);
}

void ChurnSchedule::Started(int agent, Clock::time_point now) {
  AgentState* state = Of(agent);
  if (state == nullptr) return;
  if (!state->first_start) state->first_start = now;
  state->restart_at.reset();
  state->continue_at.reset();
}

ChurnSchedule::Due ChurnSchedule::Next(int agent, Clock::time_point now, bool running, bool may_start) {
  AgentState* state = Of(agent);
  if (state == nullptr || !state->first_start) return {};
  if (state->restart_at) {
    // While a restart is pending no other event of this agent is looked at; one that falls due
    // meanwhile waits until the agent runs again.
    if (!may_start || now < *state->restart_at) return {};
    state->restart_at.reset();
    return {Step::kRestart};
  }
  if (state->continue_at && now >= *state->continue_at) {
    state->continue_at.reset();
    if (running) return {Step::kContinue};  // a run that ended meanwhile has nothing to continue
  }
  if (!running) return {};
  for (size_t c = 0; c < events_.size(); ++c) {
    const ChurnEvent& event = events_[c];
    if (event.agent != agent || state->done[c] || now < *state->first_start + event.at) continue;
    state->done[c] = true;
    if (event.kind == ChurnEvent::Kind::kKill) {
      // The pause counts from the moment the kill is handed out, not from its planned time, so a
      // late poll does not shorten it.
      state->restart_at = now + event.length;
      state->continue_at.reset();
      return {Step::kKill, event.length};
    }
    state->continue_at = now + event.length;
    return {Step::kStop, event.length};
  }
  return {};
}

bool ChurnSchedule::RestartPending(int agent) const {
  const AgentState* state = Of(agent);
  return state != nullptr && state->restart_at.has_value();
}

bool ChurnSchedule::Stopped(int agent) const {
  const AgentState* state = Of(agent);
  return state != nullptr && state->continue_at.has_value();
}

bool ChurnSchedule::Done() const {
  for (const AgentState& state : agents_) {
    if (state.restart_at || state.continue_at) return false;
    for (size_t c = 0; c < events_.size(); ++c) {
      // Agents are numbered from 1, so the state at index 2 is agent 3's.
      if (!state.done[c] && events_[c].agent == static_cast<int>(&state - agents_.data()) + 1) return false;
    }
  }
  return true;
}

}  // namespace testsupport
