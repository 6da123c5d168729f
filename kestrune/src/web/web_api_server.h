// AMWebServerW: the manager's local web API. One thread serves the route table through
// the embedded web server on the web API port until the manager stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "routes/route_context.h"
#include "web/embedded_web_server.h"

struct AgentParam;

class AMWebServerW {
 public:
  explicit AMWebServerW(RouteContext& context);
  ~AMWebServerW();
  AMWebServerW(const AMWebServerW&) = delete;
  AMWebServerW& operator=(const AMWebServerW&) = delete;

  // The route table, in matching order.
  static std::vector<WebRoute> Routes(RouteContext& context);

  // Starts the server thread on `param`'s a_port (0: any free port) with the context's
  // allowed origins: 0, or -1 when the thread cannot be made or runs already.
  int32_t Start(const AgentParam& param, EmbeddedWebOptions options = {});
  // Stops the server and waits for its thread; without one it returns at once.
  void Stop();
  // The port once the server listens; 0 when it could not.
  uint16_t WaitUntilListening();

 private:
  RouteContext& context_;
  std::unique_ptr<EmbeddedWebServer> server_;
  std::thread thread_;
};
