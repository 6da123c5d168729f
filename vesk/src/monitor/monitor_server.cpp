/*
 * Answers HTTP requests by asking the source for channels each time and handing their documents to
 * the page functions. Start creates the server, registers the handlers and only then begins to
 * serve; after a successful start, Stop is final and a further Start is refused. The handlers
 * capture `this` and reach the channels through source_, so both must live until the server has
 * stopped.
 */
#include "monitor/monitor_server.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/monitor_pages.h"
#include "monitor/monitor_request.h"
#include "util/settings_file.h"
#include "wex/http/loopback_server.h"

namespace vesk {

namespace {

constexpr const char* kHtml = "text/html";
constexpr const char* kJson = "application/json";

void InvalidChannel(httplib::Response& res) {
  res.status = 404;
  res.set_content("Invalid channel id", "text/plain");
}

}  // namespace

uint16_t ReadMonitoringPort(const std::filesystem::path& user_json) {
  const nlohmann::json settings = ReadSettingsObject(user_json);
  auto port = settings.find("monitoring_port");
  if (port == settings.end()) return kDefaultMonitoringPort;
  // An unsigned number too large for int64_t turns negative in the conversion, so the range check
  // sends it to the default as well. A string such as "9000" or a fraction is not an integer and
  // also gives the default.
  if (port->is_number_unsigned() || port->is_number_integer()) {
    const int64_t value = port->get<int64_t>();
    if (value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
  }
  return kDefaultMonitoringPort;
}

MonitorServer::MonitorServer(MonitorSource& source) : source_(source) {}

MonitorServer::~MonitorServer() { Stop(); }

bool MonitorServer::listening() const { return server_ && server_->listening(); }

uint16_t MonitorServer::port() const { return server_ ? server_->port() : 0; }

bool MonitorServer::Start(uint16_t port) {
  std::lock_guard guard(lock_);
  if (started_ || stopped_) return false;
  wex::http::LoopbackServerOptions options;
  options.port = port;
  // The pages are for a person at this machine; connections are few.
  options.limits.max_connections = 16;
  options.limits.max_connections_per_client = 8;
  server_ = std::make_unique<wex::http::LoopbackServer>(std::move(options));
  RegisterRoutes();
  if (!server_->Start()) {
    // Neither flag is set on this path, so Start may be called again, for instance with another
    // port, and port() answers 0 meanwhile.
    server_.reset();
    return false;
  }
  started_ = true;
  return true;
}

void MonitorServer::Stop() {
  std::lock_guard guard(lock_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  // This joins the serving thread while lock_ is held, so a handler must never take lock_ or call
  // Stop, or both threads would wait forever.
  server_->Stop();
}

void MonitorServer::RegisterRoutes() {
  wex::http::LoopbackServer& server = *server_;
  server.Get("/monitor/channels", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json answer;  // stays null without channels
    for (std::string& id : source_.GetChannelIds()) answer["channels"].push_back(std::move(id));
    res.set_content(MonitorJson(answer), kJson);
  });

  server.Get("/monitor/snapshot", [this](const httplib::Request&, httplib::Response& res) {
    std::vector<std::pair<std::string, nlohmann::json>> channels;
    for (std::string& id : source_.GetChannelIds()) {
      auto channel = source_.Find(id);
      if (!channel) continue;  // gone since the list was taken
      // Opening this page switches collection on for each channel it lists, while the page of a
      // single channel below leaves the switch alone.
      channel->SetMonitoring(true);
      channels.emplace_back(std::move(id), channel->GetStatus());
    }
    res.set_content(AllSnapshotsPage(channels), kHtml);
  });

  server.Get("/monitor/[0-9a-z_]*/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
    // The pattern also matches an empty id, so "/monitor//snapshot" looks up "" like any other id.
    const std::string id(MonitorChannelId(req.path).value_or(""));
    auto channel = source_.Find(id);
    if (!channel) return InvalidChannel(res);
    const nlohmann::json status = channel->GetStatus();
    // Only the presence of the parameter counts: "?json=0" gives JSON too.
    if (req.has_param("json")) {
      res.set_content(MonitorJson(status), kJson);
    } else {
      res.set_content(SnapshotPage(id, status), kHtml);
    }
  });

  for (const auto& [route, on] :
       {std::pair{"/monitor/[0-9a-z_]*/on", true}, std::pair{"/monitor/[0-9a-z_]*/off", false}}) {
    // The flag is copied into the handler because the list being looped over is gone by the time a
    // request arrives.
    server.Get(route, [this, on = on](const httplib::Request& req, httplib::Response& res) {
      auto channel = source_.Find(MonitorChannelId(req.path).value_or(""));
      if (!channel) return InvalidChannel(res);
      channel->SetMonitoring(on);
      res.status = 200;
    });
  }

  server.Get("/monitor/[0-9a-z_]*/record", [this](const httplib::Request& req, httplib::Response& res) {
    auto channel = source_.Find(MonitorChannelId(req.path).value_or(""));
    if (!channel) return InvalidChannel(res);
    channel->SetMonitoring(true);
    const nlohmann::json events = channel->GetRecentEvents();
    if (req.has_param("json")) {
      res.set_content(MonitorJson(events), kJson);
    } else {
      res.set_content(RecordPage(events), kHtml);
    }
  });
}

}  // namespace vesk
