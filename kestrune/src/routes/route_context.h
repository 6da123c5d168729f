// What the web API's handlers share: the launcher, the parameters, the page origins of
// the deployment, and the hooks tests replace (the wait between launch rounds, the
// analytics event of a new-generation agent).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "routes/agent_launcher.h"
#include "web/embedded_web_server.h"

class AMSysParam;

struct RouteContext {
  AMVantor* launcher = nullptr;
  AMSysParam* params = nullptr;
  std::vector<std::string> allowed_origins;
  std::string stylesheet_server;  // "http://host"; empty: the pages link no style sheet
  std::function<void(std::chrono::milliseconds)> wait;  // empty: sleep
  std::function<void()> on_vesk_launch;                 // empty: the analytics event
  // Serialises the storing of a report and the building of the status page.
  std::mutex status_lock;
};

// Whether the request comes from a page of an allowed origin: its Origin, or without
// one the origin of its Referer, is on the list.
bool FromAllowedPage(const WebConnection& connection, const std::vector<std::string>& allowed);

// Writes `text` as the reply (cut at the reply buffer's size).
int32_t Answer(WebRequest* request, std::string_view text, int32_t type);
