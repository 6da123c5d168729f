// CHLSServer: the loopback HLS/DASH server of the streamer host. It owns the table of
// segment sessions, one per viewed program, creates them from "/create" or from the
// manager's creation text, and serves their playlists, manifests and segments on the
// shared loopback server base (127.0.0.1 only, loopback Host, origin allow-list).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "server/request_path.h"
#include "session/hls_session.h"
#include "wex/http/loopback_server.h"

namespace halvane {

struct HlsServerOptions {
  uint16_t port = 9091;  // 0: any free port (tests)
  std::vector<std::string> allowed_origins;
  // The "ip" of a creation must be one of these numeric addresses (the deployment's
  // channel servers).
  std::vector<std::string> allowed_servers;
  bool debug_routes = false;
  std::ostream* exchange_log = nullptr;
  size_t max_sessions = 16;
  int window = CHLSSession::kDefaultWindow;
  // How long a manifest request waits for a running session's first init segment.
  std::chrono::milliseconds manifest_wait{10000};
  // How many requests may wait for a manifest or a fragment at once; the others are
  // answered at once, so that nobody holds the server's workers with waits.
  int max_waiting = 4;
};

class CHLSServer {
 public:
  enum class CreateResult { kCreated, kKept, kBadQuery, kServerNotAllowed, kFull, kNoFeed };

  // Without `subscribe` every creation is refused (kNoFeed).
  CHLSServer(HlsServerOptions options, SubscribeFunction subscribe);
  ~CHLSServer();
  CHLSServer(const CHLSServer&) = delete;
  CHLSServer& operator=(const CHLSServer&) = delete;

  // Binds and serves; false when the port cannot be bound (the host goes on without).
  bool Start();
  // Stops the server, then ends every session.
  void Release();
  uint16_t port() const { return server_.port(); }

  // The manager's creation text.
  CreateResult CreateData(const std::string& text);
  // "/create": a session that serves fragments is kept; any other is replaced.
  CreateResult AddSession(const CreateQuery& query);

  std::string GetPlaylist(uint64_t key) const;
  SharedSegment GetInitSegment(uint64_t key, uint32_t number, Track track = Track::kMuxed) const;
  SharedSegment GetMediaSegment(uint64_t key, uint32_t sequence, Track track = Track::kMuxed) const;
  // The sequence is one of the two after a running session's newest fragment.
  bool IsNextFragment(uint64_t key, uint32_t sequence) const;
  bool IsStarted(uint64_t key) const;
  size_t session_count() const;

 private:
  enum class Path { kHttp, kCopyData };
  CreateResult Create(const CreateQuery& query, Path path);
  bool ServerAllowed(const std::string& ip) const;
  void RegisterRoutes();

  HlsServerOptions options_;
  SubscribeFunction subscribe_;
  wex::http::LoopbackServer server_;
  mutable std::mutex lock_;  // before any session's own locks
  std::map<uint64_t, std::unique_ptr<CHLSSession>> sessions_;
  std::atomic<int> waiting_{0};  // requests in a wait (options_.max_waiting at most)
};

}  // namespace halvane
