// What the loopback server reads from a player's request path: the stream it names.
// A pure function; the server refuses what it refuses.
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

}  // namespace vesk
