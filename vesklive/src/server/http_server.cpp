/*
 * Serves playlists and segments to the local player from one coordinator per stream key. A
 * playlist request parses the path, creates the coordinator if needed and asks it for the text; a
 * segment request only looks one up. map_lock_ guards the map, while mutex_ and wake_ carry the
 * stop flag to the sweeping thread and to /slow; the two locks are not held together. Construction
 * registers the routes, Initialize starts serving and sweeping, and Release ends both before the
 * members are destroyed.
 */
#include "server/http_server.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/logger.h"
#include "wex/settings_reader.h"

namespace vesk {
namespace {

constexpr const char* kPlaylistPattern = R"(\/[0-9a-z_].*\.m3u8|$)";
constexpr const char* kSegmentPattern = R"(\/[0-9a-z_].*\.ts$)";
constexpr const char* kNoCache = "no-cache, no-store, must-revalidate";

void SetStreamHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", kNoCache);
  res.status = 200;
}

// The answer takes the body over; the library's set_content would copy a whole segment.
void SetContent(httplib::Response& res, std::string body, const char* type) {
  res.body = std::move(body);
  // Response headers are a multimap and set_header adds to it, so an earlier type has to go first
  // or two would be sent.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", type);
}

}  // namespace

HttpServerOptions ReadAgentServerSettings(const std::filesystem::path& user_json) {
  HttpServerOptions options;
  options.port = kDefaultAgentPort;
  const wex::SettingsReader reader = wex::SettingsReader::FromFile(user_json, nullptr);
  reader.Port("agent_port", options.port);
  options.allowed_origins = reader.TextList("allowed_origins");
  reader.Switch("debug_routes", options.debug_routes);
  return options;
}

CHTTPServer::CHTTPServer(CoordinatorFactory factory, HttpServerOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {
  // A port of 0 lets the settings file replace the origins and the debug switch too, while the
  // sweep interval and the log settings stay the caller's. With another port the file is not read.
  if (options_.port == 0) {
    HttpServerOptions settings = ReadAgentServerSettings();
    options_.port = settings.port;
    options_.allowed_origins = std::move(settings.allowed_origins);
    options_.debug_routes = settings.debug_routes;
    VLOG_INFO << "[Initialize] 127.0.0.1:" << options_.port;
  }
  port_ = options_.port;
  wex::http::LoopbackServerOptions base;
  base.port = port_;
  base.allowed_origins = options_.allowed_origins;
  base.debug_routes = options_.debug_routes;
  if (options_.log_exchanges) base.exchange_log = options_.exchange_log ? options_.exchange_log : &std::cout;
  server_ = std::make_unique<wex::http::LoopbackServer>(std::move(base));
  RegisterRoutes();
}

CHTTPServer::~CHTTPServer() {
  Release();
  // The stop flag is raised before the HTTP server stops, so a late playlist request can still add
  // a coordinator after the sweeping thread's final purge.
  std::unique_lock lock(map_lock_);
  coordinators_.clear();
}

uint16_t CHTTPServer::GetAgentServicePort(const std::filesystem::path& user_json) {
  return ReadAgentServerSettings(user_json).port;
}

void CHTTPServer::Initialize() {
  try {
    if (!server_started_) {
      server_started_ = true;
      if (!server_->Start()) VLOG_ERROR << "[Initialize] cannot bind 127.0.0.1:" << port_;
    }
    if (!keep_alive_thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        // Release leaves the flag true; a new thread would see it, purge everything and return at
        // once.
        stop_ = false;
      }
      keep_alive_thread_ = std::thread([this] { KeepAliveThread(); });
    }
  } catch (const std::system_error& error) {
    VLOG_FATAL << "[Initialize] HTTP server thread: " << error.what();
  }
}

void CHTTPServer::Release() {
  try {
    {
      // Wakes a /slow answer first, so the server's stop does not wait for it.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // The sweeping thread and a /slow answer wait on the same condition variable, so waking just
    // one of them would not do.
    wake_.notify_all();
    server_->Stop();
    if (keep_alive_thread_.joinable()) keep_alive_thread_.join();
  } catch (const std::system_error& error) {
    VLOG_FATAL << "[Release] HTTP server: " << error.what();
  }
}

bool CHTTPServer::listening() const { return server_->listening(); }

void CHTTPServer::RegisterRoutes() {
  using httplib::Request;
  using httplib::Response;

  server_->Get(kPlaylistPattern, [this](const Request& req, Response& res) {
    VLOG_INFO << "[player][m3u8]   >> \t" << req.path;
    std::string error;
    std::optional<StreamPath> path = ParseStreamPath(req.path, &error);
    if (!path) {
      VLOG_ERROR_T("agent") << "[player][m3u8] <<   400 " << error;
      res.status = 400;
      return;
    }
    SetStreamHeaders(res);
    AddCoordinator(*path);
    PlaylistResult playlist;
    // Find hands out a shared pointer and has already released the map lock, so a purge in the
    // meantime cannot destroy this coordinator and a slow GetPlaylist does not keep the map
    // locked.
    if (std::shared_ptr<Coordinator> coordinator = Find(path->key)) {
      playlist = coordinator->GetPlaylist();
      if (coordinator->IsExpired()) PurgeCoordinators(false);  // a stream the origin does not know
    }
    if (playlist.error) {
      VLOG_ERROR_C("agent", path->key) << "[player][m3u8] <<   500 " << *playlist.error << " " << path->stripped;
      res.status = 500;
      res.set_header("EXCEPTION_WHAT", *playlist.error);
      return;
    }
    if (playlist.text.empty()) {
      res.status = 404;
      VLOG_ERROR_C("agent", path->key) << "[player][m3u8] <<   404 Null body " << path->stripped;
    } else {
      VLOG_INFO << "[player][m3u8] <<   " << req.path;
    }
    SetContent(res, std::move(playlist.text), "application/vnd.apple.mpegurl");
  });

  server_->Get(kSegmentPattern, [this](const Request& req, Response& res) {
    VLOG_INFO << "[player][ ts ]   >> \t" << req.path;
    std::string error;
    std::optional<StreamPath> path = ParseStreamPath(req.path, &error);
    if (!path) {
      VLOG_ERROR_T("agent") << "[player][ ts ] <<   400 " << error;
      res.status = 400;
      return;
    }
    SetStreamHeaders(res);
    std::string body;
    // No coordinator is created here: a segment asked for before the stream's playlist, or after a
    // purge, gets 404 until a playlist request makes one.
    if (std::shared_ptr<Coordinator> coordinator = Find(path->key)) {
      body = coordinator->GetChunk(path->stripped);
    } else {
      VLOG_ERROR_C("agent", path->key) << "[player][ ts ] <<   \tNull coordinator " << path->stripped;
    }
    if (body.empty()) {
      res.status = 404;
      VLOG_ERROR_C("agent", path->key) << "[player][ ts ] <<   \t404 Null body " << path->stripped;
    }
    SetContent(res, std::move(body), "video/MP2T");
  });

  server_->Get("/isstart", [](const Request&, Response& res) { res.set_content("true\n", "text/plain"); });

  server_->DebugGet("/slow", [this](const Request&, Response& res) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
    res.set_content("Slow...\n", "text/plain");
  });

  server_->DebugGet("/dump", [](const Request& req, Response& res) {
    std::string body;
    for (const auto& [name, value] : req.headers) body += name + ": " + value + "\n";
    res.set_content(body, "text/plain");
  });

  server_->DebugGet("/stop", [this](const Request&, Response& res) {
    VLOG_INFO << "[player] /stop";
    // Only the HTTP side is asked to stop; stop_ stays false, so the sweeping thread runs on until
    // Release.
    server_->RequestStop();
    res.status = 200;
  });

  server_->SetErrorPage([](const Request&, Response& res) {
    char page[96];
    // The fixed text takes 53 characters and an int at most 11, so the buffer holds any status.
    std::snprintf(page, sizeof page, "<p>Error Status: <span style='color:red;'>%d</span></p>", res.status);
    res.set_content(page, "text/html");
  });
}

void CHTTPServer::KeepAliveThread() {
  VLOG_INFO << "[Initialize] KeepAliveThread";
  std::unique_lock lock(mutex_);
  while (true) {
    bool stopped = wake_.wait_for(lock, options_.sweep_interval, [this] { return stop_; });
    // Purging waits for map_lock_ and may destroy coordinators, so mutex_ is let go first;
    // otherwise Release and /slow would be held up for that time.
    lock.unlock();
    if (stopped) {
      PurgeCoordinators(true);
      VLOG_INFO << "[Release] KeepAliveThread";
      return;
    }
    PurgeCoordinators(false);
    lock.lock();
  }
}

void CHTTPServer::AddCoordinator(const StreamPath& path) {
  // Check, creation and insertion share one exclusive lock, so two simultaneous requests for a
  // stream make one coordinator. The factory runs under this lock and must not call back into the
  // server, since the lock is not recursive.
  std::unique_lock lock(map_lock_);
  if (coordinators_.count(path.key) != 0) return;
  std::shared_ptr<Coordinator> coordinator = factory_(path);
  if (!coordinator) return;
  coordinator->SetLocation(path.location, path.name);
  coordinators_.emplace(path.key, std::move(coordinator));
}

void CHTTPServer::PurgeCoordinators(bool all) {
  std::unique_lock lock(map_lock_);
  for (auto it = coordinators_.begin(); it != coordinators_.end();) {
    // Erasing drops only the map's reference: a handler still using the coordinator keeps it
    // alive, otherwise its destructor runs here under the lock.
    if (all || it->second->IsExpired()) {
      it = coordinators_.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the coordinators whether expired or not, so a stream starts afresh with its next playlist
// request.
void CHTTPServer::ResumeSystem() {
  VLOG_INFO << "\t[ResumeSys] Start\t";
  PurgeCoordinators(true);
  VLOG_INFO << "\t[ResumeSys] End\t";
}

size_t CHTTPServer::coordinator_count() const {
  std::shared_lock lock(map_lock_);
  return coordinators_.size();
}

std::shared_ptr<Coordinator> CHTTPServer::Find(const std::string& key) const {
  std::shared_lock lock(map_lock_);
  auto it = coordinators_.find(key);
  return it == coordinators_.end() ? nullptr : it->second;
}

}  // namespace vesk
