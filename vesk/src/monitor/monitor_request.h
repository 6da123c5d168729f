// The pure checks of a monitor request, before any channel is looked up: which Host
// headers are ours (the loopback address or localhost with our port, so that a page
// that rebinds its own name to 127.0.0.1 is turned away), and which channel id a route's
// path names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

// True for "127.0.0.1:<port>" and "localhost:<port>" (the name in any case) with exactly
// our port, written without leading zeros.
bool IsMonitorHost(std::string_view host, uint16_t port);

// The text between "/monitor/" and the next "/", when the path has both; for the routes
// "/monitor/<id>/snapshot", ".../on", ".../off" and ".../record".
std::optional<std::string_view> MonitorChannelId(std::string_view path);

}  // namespace vesk
