// The pure check of a monitor request before any channel is looked up: which channel
// id a route's path names.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

// The text between "/monitor/" and the next "/", when the path has both; for the routes
// "/monitor/<id>/snapshot", ".../on", ".../off" and ".../record".
std::optional<std::string_view> MonitorChannelId(std::string_view path);

}  // namespace vesk
