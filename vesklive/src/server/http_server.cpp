#include "server/http_server.h"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "server/exchange_log.h"

namespace vesk {
namespace {

constexpr const char* kPlaylistPattern = R"(\/[0-9a-z_].*\.m3u8|$)";
constexpr const char* kSegmentPattern = R"(\/[0-9a-z_].*\.ts$)";
constexpr const char* kNoCache = "no-cache, no-store, must-revalidate";

std::string AllowedOrigin(const httplib::Request& req) {
  std::string origin = req.get_header_value("Origin");
  return origin.empty() ? "*" : origin;
}

void SetStreamHeaders(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", AllowedOrigin(req));
  res.set_header("Cache-Control", kNoCache);
  res.status = 200;
}

std::vector<std::pair<std::string, std::string>> Pairs(const httplib::Headers& headers) {
  return {headers.begin(), headers.end()};
}

}  // namespace

CHTTPServer::CHTTPServer(CoordinatorFactory factory, HttpServerOptions options)
    : factory_(std::move(factory)), options_(options), server_(std::make_unique<httplib::Server>()) {
  port_ = options_.port != 0 ? options_.port : GetAgentServicePort();
  // On a kept-alive connection the tail of a segment would otherwise wait for the
  // player's delayed acknowledgement before it leaves.
  server_->set_tcp_nodelay(true);
  // A player keeps one connection for the whole stream; the library's default would
  // close it every few requests.
  server_->set_keep_alive_max_count(1000);
}

CHTTPServer::~CHTTPServer() {
  Release();
  std::unique_lock lock(map_lock_);
  coordinators_.clear();
}

uint16_t CHTTPServer::GetAgentServicePort(const std::filesystem::path& user_json) {
  uint16_t port = kDefaultAgentPort;
  std::ifstream file(user_json);
  if (file) {
    nlohmann::json json = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    if (json.is_object() && json.contains("agent_port") && json["agent_port"].is_number_unsigned()) {
      uint64_t value = json["agent_port"].get<uint64_t>();
      if (value >= 1 && value <= 65535) port = static_cast<uint16_t>(value);
    }
  }
  VLOG_INFO << "[Initialize] 127.0.0.1:" << port;
  return port;
}

void CHTTPServer::Initialize() {
  try {
    if (!server_thread_.joinable()) {
      stop_server_ = false;
      server_done_ = false;
      server_thread_ = std::thread([this] { CreationThread(); });
    }
    if (!keep_alive_thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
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
    if (server_thread_.joinable()) {
      // stop() is a no-op until listen has begun: repeat it until the thread is out.
      stop_server_ = true;
      while (!server_done_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      server_thread_.join();
    }
    if (keep_alive_thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      wake_.notify_all();
      keep_alive_thread_.join();
    }
  } catch (const std::system_error& error) {
    VLOG_FATAL << "[Release] HTTP server: " << error.what();
  }
}

bool CHTTPServer::listening() const { return server_->is_running(); }

void CHTTPServer::CreationThread() {
  if (!server_->is_valid()) {
    std::fputs("server has an error...\n", stdout);
    server_done_ = true;
    return;
  }
  RegisterRoutes();
  if (!stop_server_ && server_->bind_to_port("127.0.0.1", port_)) {
    if (!stop_server_) server_->listen_after_bind();
  } else if (!stop_server_) {
    VLOG_ERROR << "[Initialize] cannot bind 127.0.0.1:" << port_;
  }
  server_done_ = true;
}

void CHTTPServer::RegisterRoutes() {
  using httplib::Request;
  using httplib::Response;

  // Only this machine's names reach the routes: a page on another site that made its
  // name resolve to 127.0.0.1 still sends its own Host.
  server_->set_pre_routing_handler([this](const Request& req, Response& res) {
    if (IsLoopbackHost(req.get_header_value("Host"), port_)) return httplib::Server::HandlerResponse::Unhandled;
    VLOG_ERROR_T("agent") << "[player] refused Host \"" << req.get_header_value("Host") << "\"";
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });

  server_->Get(kPlaylistPattern, [this](const Request& req, Response& res) {
    VLOG_INFO << "[player][m3u8]   >> \t" << req.path;
    std::string error;
    std::optional<StreamPath> path = ParseStreamPath(req.path, &error);
    if (!path) {
      VLOG_ERROR_T("agent") << "[player][m3u8] <<   400 " << error;
      res.status = 400;
      return;
    }
    SetStreamHeaders(req, res);
    AddCoordinator(*path);
    PlaylistResult playlist;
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
    res.set_content(std::move(playlist.text), "application/vnd.apple.mpegurl");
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
    SetStreamHeaders(req, res);
    std::string body;
    if (std::shared_ptr<Coordinator> coordinator = Find(path->key)) {
      body = coordinator->GetChunk(path->stripped);
    } else {
      VLOG_ERROR_C("agent", path->key) << "[player][ ts ] <<   \tNull coordinator " << path->stripped;
    }
    if (body.empty()) {
      res.status = 404;
      VLOG_ERROR_C("agent", path->key) << "[player][ ts ] <<   \t404 Null body " << path->stripped;
    }
    res.set_content(std::move(body), "video/MP2T");
  });

  server_->Get("/slow", [this](const Request&, Response& res) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
    res.set_content("Slow...\n", "text/plain");
  });

  server_->Get("/dump", [](const Request& req, Response& res) {
    std::string body;
    for (const auto& [name, value] : req.headers) body += name + ": " + value + "\n";
    res.set_content(body, "text/plain");
  });

  server_->Get("/isstart", [](const Request& req, Response& res) {
    res.set_header("Access-Control-Allow-Origin", AllowedOrigin(req));
    res.set_content("true\n", "text/plain");
  });

  server_->Get("/stop", [this](const Request&, Response& res) {
    VLOG_INFO << "[player] /stop";
    server_->stop();
    res.status = 200;
  });

  server_->Options(".*", [](const Request& req, Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
    res.set_header("Access-Control-Allow-Origin", AllowedOrigin(req));
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    std::string headers = req.get_header_value("Access-Control-Request-Headers");
    if (!headers.empty()) res.set_header("Access-Control-Allow-Headers", headers);
    res.status = 200;
  });

  server_->set_error_handler([](const Request&, Response& res) {
    char page[96];
    std::snprintf(page, sizeof page, "<p>Error Status: <span style='color:red;'>%d</span></p>", res.status);
    res.set_content(page, "text/html");
  });

  if (options_.log_exchanges) {
    server_->set_logger([this](const Request& req, const Response& res) {
      ExchangeRecord record;
      record.method = req.method;
      record.version = req.version;
      record.path = req.path;
      record.params = {req.params.begin(), req.params.end()};
      record.request_headers = Pairs(req.headers);
      record.status = res.status;
      record.reply_headers = Pairs(res.headers);
      record.body_size = res.body.size();
      std::string text = FormatExchange(record);
      std::lock_guard lock(log_lock_);
      std::ostream& out = options_.exchange_log ? *options_.exchange_log : std::cout;
      out << text;
      out.flush();
    });
  }
}

void CHTTPServer::KeepAliveThread() {
  VLOG_INFO << "[Initialize] KeepAliveThread";
  std::unique_lock lock(mutex_);
  while (true) {
    bool stopped = wake_.wait_for(lock, options_.sweep_interval, [this] { return stop_; });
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
    if (all || it->second->IsExpired()) {
      it = coordinators_.erase(it);
    } else {
      ++it;
    }
  }
}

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
