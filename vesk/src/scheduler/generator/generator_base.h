// What every message generator shares: the channel it speaks for, the engine identity it
// writes into handshakes, and the one way a built message leaves: from "Scheduler" to
// the channel's endpoint, the target peer id as last argument, through the router.
#pragma once

#include <string>
#include <string_view>

#include "msg/message.h"
#include "scheduler/scheduler_environment.h"

namespace vesk {

inline constexpr std::string_view kSchedulerName = "Scheduler";

class GeneratorBase {
 public:
  // Both stay owned by the scheduler and outlive the generator.
  GeneratorBase(std::string_view channel_id, const SchedulerEnvironment* environment)
      : channel_id_(channel_id), environment_(environment) {}

 protected:
  // Sender, receiver and target; then the router takes it.
  void Post(Message message, const std::string& peer_id) const;

  const std::string_view channel_id_;
  const SchedulerEnvironment* environment_;
};

}  // namespace vesk
