// vesk::HLSCoordinator: the coordinator of one live HLS stream. A playlist request
// refreshes the origin playlist through the engine bridge (waiting up to meta_timeout)
// or, while the bridge has never answered, by a direct HTTPS GET; rewrites it with
// CHLSPlaylist; and announces each new entry to the engine under its media sequence
// number. The engine channel is opened only once the origin has given a playlist, so a
// stream key the origin does not know costs no channel. A segment request reads the
// engine subscription (up to segment_timeout) and falls back to a direct HTTPS GET for
// any segment of the stream's folder. The server owns it by shared ownership.
//
// Locking: the state lock guards the fields and is held only while they are read or
// written, never across a wait for the origin, the bridge or a segment. Refreshes of
// one stream take turns on a gate of their own, which neither segment reads nor the
// bridge's replies ever take.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/coordinator.h"
#include "engine_link.h"
#include "playlist/hls_playlist.h"
#include "server/request_path.h"
#include "wex/steady_clock.h"

namespace vesk {

class HLSCoordinator : public Coordinator {
 public:
  // Nanoseconds of a steady clock.
  using Clock = wex::SteadyClock;

  // Registers with the bridge under `id` (the stream key).
  HLSCoordinator(std::string id, std::shared_ptr<EngineLink> link, Clock clock = {});
  ~HLSCoordinator() override;

  void OnResponse(std::string_view body) override;
  void OnFailed() override;
  void SetLocation(std::string location, std::string playlist_name) override;
  PlaylistResult GetPlaylist() override;
  std::string GetChunk(std::string_view stripped_path) override;
  // Also true at once when the origin answered the first refreshes without a playlist:
  // it does not know the stream, and nothing of it is kept.
  bool IsExpired() const override;

  // The HTTPS fallback for one segment; empty unless the origin answered 200. `index`
  // names the segment in the buffer record.
  std::string GetChunkByHTTPLIB(std::string_view stripped_path, uint32_t index);
  void Touch();

  const std::string& id() const { return id_; }
  // The engine index a segment name was announced under, while the table holds it.
  std::optional<uint32_t> AnnouncedIndex(std::string_view name) const;

 private:
  enum class StreamState { kUnasked, kKnown, kUnknown };
  struct Announcement {
    uint32_t index;
    std::string name;
    uint32_t duration_us;
  };

  // Leaves the newest body obtained in body_.
  void UpdateMetadata(const OriginStreamConfig& settings);
  PlaylistResult PostProcessMetadata(const OriginStreamConfig& settings);
  std::optional<uint32_t> FindIndexLocked(std::string_view name) const;

  const std::string id_;
  std::shared_ptr<EngineLink> link_;
  Clock clock_;

  std::mutex refresh_gate_;
  mutable std::mutex lock_;
  std::condition_variable signal_;
  std::shared_ptr<EngineSubscription> subscriber_;
  std::string location_;
  std::string playlist_name_;
  std::string body_;
  std::string rewritten_;
  bool ready_ = false;
  bool ok_ = false;
  // The origin answered something (a status, a failure reply, a text) and it was no
  // playlist; a refresh that only timed out or found the origin unreachable proves nothing.
  bool origin_answered_ = false;
  bool refreshing_ = false;
  StreamState stream_ = StreamState::kUnasked;
  int64_t last_touch_ns_ = 0;

  CHLSPlaylist playlist_;
  // Announced segments by media sequence number, trimmed from the oldest; the same
  // table maps a requested name to its engine index.
  std::map<int64_t, std::string> announced_;
};

// Makes the coordinators of a server over `link`, at most `limit` alive at once: past it
// a new stream key gets none (the server answers 404) until one goes.
std::function<std::shared_ptr<Coordinator>(const StreamPath&)> HLSCoordinatorFactory(std::shared_ptr<EngineLink> link,
                                                                                     size_t limit);

}  // namespace vesk
