// The operator imitations for program tests of the agent: config service (with the
// "hls" settings pointing at the media origin), tracker, log service and a media origin
// with one live HLS stream at /u1/main/p1, all over HTTPS under a CA made here.
#pragma once

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "testing/operator/operator_set.h"

namespace vesklive_test {

inline const std::string kMount = "/u1/main/p1";

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
};

inline size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One plain GET to the agent; `host` replaces the Host header when given.
inline HttpAnswer AgentGet(uint16_t port, const std::string& target, const std::string& host = {},
                           long timeout_ms = 10000) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_slist* headers = nullptr;
  if (!host.empty()) headers = curl_slist_append(headers, ("Host: " + host).c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return answer;
}

class AgentOperators {
 public:
  // `hls` settings over the origin's domain.
  bool Start(const testsupport::TempDir& dir, nlohmann::json hls, std::string& error) {
    const nlohmann::json config = {
        {"address", "127.0.0.1"},
        {"tls", {{"make_ca", (dir.path() / "ca").string()}}},
        {"config_service", {{"port", 0}, {"vesk_config", {{"log_server", {{"logging_interval", 500}}}}}}},
        {"tracker", {{"port", 0}}},
        {"log_service", {{"port", 0}}},
        {"media_origin",
         {{"port", 0},
          {"live",
           nlohmann::json::array(
               {{{"mount", kMount}, {"seconds", 16}, {"segment_seconds", 2}, {"window", 5}, {"advance_ms", 2000}}})}}},
    };
    if (!set_.Start(config, dir.path(), error)) return false;
    hls["domain"] = "127.0.0.1:" + std::to_string(set_.media_origin()->port());
    set_.config_service()->SetServiceConfig("fennlive", nlohmann::json{{"hls", hls}}.dump());
    for (const auto& line : set_.Describe()) {
      if (line.rfind("ca=", 0) == 0) ca_ = line.substr(3);
    }
    return !ca_.empty();
  }
  nlohmann::json Deployment() const {
    return {{"services",
             {{"config_server", set_.config_service()->base_url()},
              {"tracker", set_.tracker()->base_url()},
              {"log_server", set_.log_service()->base_url()},
              {"fennlive", set_.media_origin()->base_url()}}},
            {"ca_bundle", ca_},
            {"peer_listen_address", "127.0.0.1"}};
  }
  testsupport::imitation::MediaOrigin& origin() { return *set_.media_origin(); }
  // The documents of the log records of `type` received so far.
  std::vector<nlohmann::json> LogDocuments(const std::string& type) const {
    std::vector<nlohmann::json> documents;
    for (const auto& received : set_.log_service()->Records()) {
      if (received.record.value("type", "") != type) continue;
      for (const auto& document : received.record.value("logs", nlohmann::json::array())) documents.push_back(document);
    }
    return documents;
  }

 private:
  mutable testsupport::imitation::OperatorSet set_;
  std::string ca_;
};

// The agent started in `folder`, stopped (SIGTERM, then waited for) at the end.
struct RunningAgent {
  explicit RunningAgent(AgentFolder& folder) : folder_(folder) {
    auto child = testsupport::swarm::StartAgentProcess(AgentProgram(), kParameters, folder.dir.path(),
                                                       folder.Environment(), folder.output());
    if (child) process = std::move(*child);
  }
  bool Ready() {
    return testsupport::WaitUntil([&] { return AgentGet(folder_.port, "/isstart", {}, 1000).status == 200; },
                                  std::chrono::seconds(60));
  }
  // SIGTERM; the exit status.
  std::optional<int> Stop() {
    process.Kill(SIGTERM);
    return process.Wait(std::chrono::seconds(60));
  }
  AgentFolder& folder_;
  testsupport::ChildProcess process;
};

}  // namespace vesklive_test
