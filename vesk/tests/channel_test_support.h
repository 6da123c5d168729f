// What the channel tests share: an engine environment on a fixed identity and server
// time, and a message as a named sender would route it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "msg/message.h"
#include "scheduler/scheduler_environment.h"
#include "server/fennlive_server.h"

namespace vesk::test {

// An empty `origin_host` leaves the origin check unset.
inline ChannelEnvironment TestChannelEnvironment(std::string client_id, uint16_t version = 0x1000,
                                                 std::string origin_host = "origin.test") {
  ChannelEnvironment environment;
  environment.identity = {client_id, version};
  environment.scheduler.steady_ns = SteadyNowNs;
  environment.scheduler.server_now_us = [] { return int64_t{1'700'000'000'000'000}; };
  environment.scheduler.library_version = [version] { return version; };
  environment.scheduler.client_id = [client_id] { return client_id; };
  if (!origin_host.empty()) {
    environment.origin_allowed = [origin_host](std::string_view url) { return IsUrlOnOrigin(url, origin_host); };
  }
  return environment;
}

inline Message FromSender(std::string from, uint16_t id, std::vector<MessageValue> args) {
  Message message(id);
  message.from = std::move(from);
  message.args = std::move(args);
  return message;
}

}  // namespace vesk::test
