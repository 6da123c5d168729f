/*
 * Cuts the channel id out of a path: "/monitor/ab/on" gives "ab", "/monitor/channels" gives
 * nothing. The result views the caller's characters, so they must outlive it.
 */
#include "monitor/monitor_request.h"

namespace vesk {

std::optional<std::string_view> MonitorChannelId(std::string_view path) {
  constexpr std::string_view kPrefix = "/monitor/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

}  // namespace vesk
