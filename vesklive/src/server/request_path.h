// What the loopback server reads from a player's request before anything else sees it:
// the stream a path names and whether the request is addressed to this machine. Pure
// functions; the server refuses what they refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A player path "/" + service + "/" + X + "/" + Y + "/" + Z + ["/" + folders] + "/" + name.
struct StreamPath {
  std::string stripped;  // the path without its first segment; also the origin's path
  std::string key;       // X + "_" + Y + "_" + Z: the coordinator id and engine channel id
  std::string location;  // stripped up to and including its last "/"
  std::string name;      // stripped after its last "/"
};

// The stream path of a request path (as decoded by the HTTP library), or nothing with
// the reason in `error`. X, Y and Z become ids that travel into service URLs, so they
// may hold only letters, digits, "-" and "_" (1 to 64 each); folders and the name only
// letters, digits, "-", "_" and "." and neither "." nor "..".
std::optional<StreamPath> ParseStreamPath(std::string_view request_path, std::string* error);

// Whether a Host header value names this server: "127.0.0.1" or "localhost" (any case),
// either with `port` or without a port.
bool IsLoopbackHost(std::string_view host, uint16_t port);

}  // namespace vesk
