/*
 * Binds the callbacks to the engine's clock and configuration singleton, which is asked again on
 * each call; proven_peer and session_lines stay empty for the caller to fill.
 */
#include "scheduler/scheduler_environment.h"

#include "server/config_server.h"

namespace vesk {

SchedulerEnvironment SchedulerEnvironment::FromEngine() {
  SchedulerEnvironment environment;
  environment.steady_ns = SteadyNowNs;
  environment.server_now_us = [] { return ConfigServer::GetInstance().Now(); };
  environment.library_version = [] { return ConfigServer::GetInstance().library_version.load(); };
  environment.client_id = [] { return ConfigServer::GetInstance().client_id.Get(); };
  return environment;
}

}  // namespace vesk
