// The web API as a page and an agent reach it: the manager's parameters downloaded from a
// parameter server imitation, the server on a loopback port, a fake launcher recording
// what would be launched and what query each agent would be handed.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>

#include "host/agent_param.h"
#include "param/sys_param.h"
#include "param_server.h"
#include "routes/session_routes.h"
#include "web/web_api_server.h"


inline constexpr const char* kPageOrigin = "http://127.0.0.2:8123";

// Calls write the records under lock_, but the tests read them without it, which holds only after
// the reply has arrived and while no other request is running.
class FakeLauncher : public AMVantor {
 public:
  int32_t Launch(int32_t type) override {
    std::lock_guard lock(lock_);
    launched.push_back(type);
    // Scripted results are used up in order, one per call; once they run out, a launch reports
    // kLaunchRunning.
    if (results.empty()) return kLaunchRunning;
    const int32_t result = results.front();
    results.pop_front();
    return result;
  }
  int16_t GetReceivePort(bool) override { return 9182; }
  bool SendData(int32_t type, const char* text) override {
    std::lock_guard lock(lock_);
    // The attempt is recorded even when deliver is false, so sent lists what was offered, not what
    // was taken.
    sent.emplace_back(type, text);
    return deliver;
  }
  bool IsLaunchedAgentPeer(const std::string& address, uint16_t port, uint16_t server_port) override {
    std::lock_guard lock(lock_);
    asked_peer = address + ":" + std::to_string(port) + ">" + std::to_string(server_port);
    return accept_peers;
  }
  // Leaves accept_peers, deliver and asked_peer as they are.
  void Clear() {
    std::lock_guard lock(lock_);
    launched.clear();
    sent.clear();
    results.clear();
  }

  std::mutex lock_;
  std::vector<int32_t> launched;
  std::vector<std::pair<int32_t, std::string>> sent;
  std::deque<int32_t> results;
  bool accept_peers = true;
  bool deliver = true;  // whether an agent window takes what SendData hands it
  std::string asked_peer;
};

class WebApiTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(param_server_.StartPlain());
    param_server_.SetFile(MakeParamFile(
        "<?xml version=\"1.0\"?><KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>7</KRN_STM_KEEPALIVE_PERIOD></KRN_PARAM>"));
    DeploymentSettings settings;
    settings.param_servers["production"] = param_server_.base_url();
    settings.allowed_origins = {kPageOrigin};
    ASSERT_EQ(params_.Update(settings, agent_param_), 0);

    context_.launcher = &launcher_;
    context_.params = &params_;
    context_.allowed_origins = settings.allowed_origins;
    // Counts the waits instead of sleeping, so retries cost no time.
    context_.wait = [this](std::chrono::milliseconds) { ++waits_; };
    context_.on_vesk_launch = [this] { ++vesk_events_; };
    // Port 0 lets the system pick a free port; the clients use the one WaitUntilListening reports.
    agent_param_.a_port = 0;
    ASSERT_EQ(server_.Start(agent_param_), 0);
    port_ = server_.WaitUntilListening();
    ASSERT_NE(port_, 0);
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    // Sends the path as written, so expected queries can be compared byte for byte.
    client.set_url_encode(false);
    return client.Get(path.c_str(), headers);
  }
  httplib::Result PagesGet(const std::string& path) { return Get(path, {{"Origin", kPageOrigin}}); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(), body, "text/plain");
  }

  ParamServer param_server_;
  AgentParam agent_param_;
  AMSysParam params_;
  FakeLauncher launcher_;
  RouteContext context_;
  // Must follow context_, from which it is initialised. Destruction runs in reverse, so the server
  // goes before the launcher and parameters that context_ points at.
  AMWebServerW server_{context_};
  uint16_t port_ = 0;
  int waits_ = 0;
  int vesk_events_ = 0;
};

