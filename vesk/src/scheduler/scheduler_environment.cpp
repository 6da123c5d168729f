#include "scheduler/scheduler_environment.h"

#include <chrono>

#include "server/config_server.h"

namespace vesk {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SchedulerEnvironment SchedulerEnvironment::FromEngine() {
  SchedulerEnvironment environment;
  environment.steady_ns = SteadyNowNs;
  environment.server_now_us = [] { return ConfigServer::GetInstance().Now(); };
  environment.library_version = [] { return ConfigServer::GetInstance().library_version.load(); };
  environment.client_id = [] { return ConfigServer::GetInstance().client_id.Get(); };
  return environment;
}

}  // namespace vesk
