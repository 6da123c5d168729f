/*
 * Runs the embedded web server on a thread of its own, with a table that ties URL prefixes to
 * route functions. Start creates a new EmbeddedWebServer and the thread that blocks in it; Stop
 * wakes that server and joins the thread. The route functions share one RouteContext, held by
 * reference, which must outlive this object.
 */
#include "web/web_api_server.h"

#include <system_error>

#include "host/agent_param.h"
#include "host/kr_log.h"
#include "routes/agent_route.h"
#include "routes/session_routes.h"

AMWebServerW::AMWebServerW(RouteContext& context) : context_(context) {}

AMWebServerW::~AMWebServerW() { Stop(); }

std::vector<WebRoute> AMWebServerW::Routes(RouteContext& context) {
  auto bind = [&context](int32_t (*handler)(RouteContext&, WebRequest*)) {
    return [&context, handler](WebRequest* request) { return handler(context, request); };
  };
  // Prefixes are compared from the start of the path, so "v4/rtc/check" is not caught by
  // "rtc/check" and needs its own entry. Entries with {} are answered 404.
  return {
      {"agent/", bind(uhAgent)},
      {"crossdomain.xml", bind(uhCrossDomain)},
      {"live/stream/", {}},
      {"live/status/", {}},
      {"live/stop/", {}},
      {"live/monitor/", {}},
      {"rtc/check", bind(uhRtcCheck)},
      {"rtc/offer", bind(uhRtcOffer)},
      {"hls/check", bind(uhHlsCheck)},
      {"hls/create", bind(uhHlsCreate)},
      {"v4/rtc/check", bind(uhRtcCheck)},
      {"v4/rtc/offer", bind(uhRtcOffer)},
      {"v4/hls/check", bind(uhHlsCheck)},
      {"v4/hls/create", bind(uhHlsCreate)},
      {"v4/dash/check", bind(uhDashCheck)},
      {"v4/dash/create", bind(uhDashCreate)},
      {"vesk/create", bind(uhVeskCreate)},
      {"version", bind(uhVerson)},
  };
}

int32_t AMWebServerW::Start(const AgentParam& param, EmbeddedWebOptions options) {
  // A thread whose server has already given up is still joinable, so Stop must come before another
  // Start.
  if (thread_.joinable()) return -1;
  options.port = param.a_port;
  options.allowed_origins = context_.allowed_origins;
  server_ = std::make_unique<EmbeddedWebServer>();
  try {
    // The options are copied into the thread, as this call returns while the server runs.
    thread_ = std::thread([this, options] { server_->Start(options, Routes(context_)); });
  } catch (const std::system_error& error) {
    KRLOGA(1, "error[%d]: create thread", error.code().value());
    server_.reset();
    return -1;
  }
  return 0;
}

void AMWebServerW::Stop() {
  // The order matters: the thread sleeps inside the server's Start, and a join without the stop
  // would not return.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

uint16_t AMWebServerW::WaitUntilListening() { return server_ ? server_->WaitUntilListening() : 0; }
