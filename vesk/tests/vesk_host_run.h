// Support for tests (and the swarm bench) that run whole engine processes: the operator
// imitations in this process (config service, tracker, log service, and a media origin
// with one live HLS stream made by ffmpeg), and vesk_host processes, each in a working
// folder of its own with user.json, deployment.json and its host.json script.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/operator/operator_set.h"
#include "testing/process.h"
#include "tls_test_server.h"

namespace vesk::host_run {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline json ReadJsonFile(const std::filesystem::path& file) {
  json value = json::parse(ReadText(file), nullptr, false);
  return value.is_discarded() ? json::object() : value;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

inline size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One GET with libcurl; `host` replaces the Host header when given; `ca` for https.
inline HttpAnswer Get(const std::string& url, const std::string& ca = {}, const std::string& host = {}) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_slist* headers = nullptr;
  if (!host.empty()) headers = curl_slist_append(headers, ("Host: " + host).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return answer;
}

struct OperatorOptions {
  std::string channel_id = "live_ch";
  int segment_seconds = 2;
  int seconds = 16;              // media looped by the live stream
  uint64_t window = 5;           // playlist entries
  json channel_config = json::object();  // the channel document of the config service
  // Report bit 7 on: the detail records (add-context among them) are sent. The origin's
  // answers may take a loaded machine longer than the engine's 2 s, and the engine does not
  // ask again: a missed segment costs its reader 20 s.
  json vesk_config = {{"log_server", {{"logging_interval", 500}, {"report_flag", 129}}},
                      {"fennlive", {{"segment", {{"request_timeout", 20000}}}}}};
  // Members added to the media origin's configuration (testing/operator/operator_set.h):
  // its keep-alive and connections at once, where the imitation's defaults do not fit.
  json origin_settings = json::object();
};

// The four imitations over HTTPS on loopback with the run's test CA.
class Operators {
 public:
  bool Start(const OperatorOptions& options, std::string& error) {
    const auto& pki = vesk::tls_test::TestPki::Get();
    if (!pki.ok()) {
      error = "no test CA";
      return false;
    }
    mount_ = "/live/" + options.channel_id;
    json config = {
        {"address", "127.0.0.1"},
        {"tls", {{"certificate", pki.loopback().certificate.string()}, {"key", pki.loopback().key.string()}}},
        {"config_service",
         {{"port", 0},
          {"vesk_config", options.vesk_config},
          {"channel_configs", {{"fennlive", {{options.channel_id, options.channel_config}}}}}}},
        {"tracker", {{"port", 0}}},
        {"log_service", {{"port", 0}}},
        {"media_origin",
         {{"port", 0},
          {"live",
           json::array({{{"mount", mount_},
                         {"seconds", options.seconds},
                         {"segment_seconds", options.segment_seconds},
                         {"window", options.window},
                         {"advance_ms", options.segment_seconds * 1000}}})}}},
    };
    config["media_origin"].update(options.origin_settings);
    return set_.Start(config, std::filesystem::current_path(), error);
  }

  testsupport::imitation::OperatorSet& set() { return set_; }
  testsupport::imitation::MediaOrigin& origin() { return *set_.media_origin(); }
  testsupport::imitation::LogService& log() { return *set_.log_service(); }
  const std::string& mount() const { return mount_; }
  std::string ca() const { return vesk::tls_test::TestPki::Get().ca_file().string(); }
  std::string origin_authority() const { return "127.0.0.1:" + std::to_string(set_.media_origin()->port()); }
  std::string playlist_url() { return set_.media_origin()->base_url() + mount_ + "/index.m3u8"; }
  std::string segment_path(uint64_t index) const { return mount_ + "/seg" + std::to_string(index) + ".ts"; }

  json Deployment() {
    return {{"services",
             {{"config_server", set_.config_service()->base_url()},
              {"tracker", set_.tracker()->base_url()},
              {"log_server", set_.log_service()->base_url()},
              {"fennlive", set_.media_origin()->base_url()}}},
            {"ca_bundle", ca()},
            {"peer_listen_address", "127.0.0.1"}};
  }

  // The playlist part of a host script: follow the live stream of this origin.
  json PlaylistScript(uint32_t interval_ms = 300) {
    return {{"url", playlist_url()},
            {"ca", ca()},
            {"domain", origin_authority()},
            {"location", mount_ + "/"},
            {"interval_ms", interval_ms}};
  }

  // GETs of one path at the origin so far.
  size_t OriginGets(const std::string& path) const {
    size_t count = 0;
    for (const auto& request : set_.media_origin()->Requests("media"))
      if (request.path == path) ++count;
    return count;
  }

  // The decoded documents of the log records of `type` ("system", "addcontext", ...).
  std::vector<json> LogDocuments(const std::string& type) const {
    std::vector<json> documents;
    for (const auto& received : set_.log_service()->Records()) {
      if (received.record.value("type", "") != type) continue;
      for (const auto& document : received.record.value("logs", json::array())) documents.push_back(document);
    }
    return documents;
  }

 private:
  mutable testsupport::imitation::OperatorSet set_;
  std::string mount_;
};

// One vesk_host process.
class Host {
 public:
  Host(const std::string& name, const json& deployment, const json& script, json user = json::object())
      : dir_("vesk-host-" + name) {
    if (!user.contains("user")) user["user"] = name;
    if (!user.contains("monitoring_port")) user["monitoring_port"] = testsupport::FreeLoopbackPort();
    monitoring_port_ = user["monitoring_port"].get<uint16_t>();
    std::ofstream(dir_.path() / "user.json") << user.dump();
    std::ofstream(dir_.path() / "deployment.json") << deployment.dump();
    std::ofstream(dir_.path() / "host.json") << script.dump();
    std::filesystem::create_directories(dir_.path() / "appdata");
  }
  ~Host() { Stop(); }

  // UPnP is off unless `environment` names its own WEX_UPNP settings.
  bool Start(const std::filesystem::path& program, std::vector<std::string> environment = {}) {
    environment.push_back("APPDATA=" + (dir_.path() / "appdata").string());
    bool upnp_set = false;
    for (const auto& variable : environment) upnp_set = upnp_set || variable.starts_with("WEX_UPNP");
    if (!upnp_set) environment.push_back("WEX_UPNP=off");
    auto child = testsupport::ChildProcess::Start({program.string()}, environment, dir_.path() / "host.log",
                                                  dir_.path());
    if (!child) return false;
    process_ = std::move(*child);
    return testsupport::WaitUntil([&] { return Status().value("constructed", false) || !process_->running(); }, 60s) &&
           process_->running();
  }

  // Asks the host to destroy its interface and end; its exit status (nothing: no exit).
  std::optional<int> Stop(std::chrono::milliseconds timeout = 60s) {
    if (!process_) return exit_status_;
    std::ofstream(dir_.path() / "stop") << "stop";
    exit_status_ = process_->Wait(timeout);
    process_.reset();
    return exit_status_;
  }

  // Sends the host `signal` and waits for it to end; its exit status.
  std::optional<int> Kill(int signal, std::chrono::milliseconds timeout = 60s) {
    if (!process_) return exit_status_;
    process_->Kill(signal);
    exit_status_ = process_->Wait(timeout);
    process_.reset();
    return exit_status_;
  }

  json Status() const { return ReadJsonFile(dir_.path() / "status.json"); }
  // The read of `index`, or an empty object.
  json ReadOf(uint32_t index) const {
    for (const auto& read : Status().value("reads", json::array()))
      if (read.value("index", 0u) == index) return read;
    return json::object();
  }
  // Everything the engine wrote into its log folder ("log" under the working folder).
  std::string EngineLog() const {
    std::string text;
    if (!std::filesystem::exists(dir_.path() / "log")) return text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "log")) text += ReadText(entry.path());
    return text;
  }
  std::vector<std::string> LogFileNames() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir_.path() / "log")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "log"))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::string Output() const { return ReadText(dir_.path() / "host.log"); }
  uint16_t monitoring_port() const { return monitoring_port_; }
  int pid() const { return process_ ? process_->pid() : -1; }
  std::string MonitorUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(monitoring_port_) + path;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  uint16_t monitoring_port_ = 0;
  std::optional<testsupport::ChildProcess> process_;
  std::optional<int> exit_status_;
};

// Occurrences of `needle` in `text`.
inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace vesk::host_run
