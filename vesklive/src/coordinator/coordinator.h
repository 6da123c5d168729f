// vesk::Coordinator: everything the agent knows about one live stream a local player is
// watching. The loopback server creates one per stream key on the first playlist request
// and holds it by shared ownership; requests in flight hold a share too, so a purged
// coordinator lives until they end. The engine bridge hands it the origin's replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A rewritten playlist, or the reason none could be made (a malformed origin number).
struct PlaylistResult {
  std::string text;  // empty: nothing to serve yet
  std::optional<std::string> error;
};

class Coordinator {
 public:
  virtual ~Coordinator() = default;
  // Origin replies through the bridge: a playlist body (replies 1000, 1003), or a failure
  // (1004, 1005). Called with the bridge's registry mutex held.
  virtual void OnResponse(std::string_view body) = 0;
  virtual void OnFailed() = 0;
  // The stripped path's folder (ending in "/") and playlist name; set once after creation.
  virtual void SetLocation(std::string location, std::string playlist_name) = 0;
  // Refreshes from the origin and answers the playlist for the player.
  virtual PlaylistResult GetPlaylist() = 0;
  // The bytes of the segment at a stripped path; empty when there are none.
  virtual std::string GetChunk(std::string_view stripped_path) = 0;
  // No playlist request for longer than the service lifetime, or nothing to keep (the
  // origin does not know the stream).
  virtual bool IsExpired() const = 0;
};

}  // namespace vesk
