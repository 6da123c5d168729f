// The routes through which web pages ask whether the manager is there and create their
// sessions: a create route starts the agent that serves the session through the
// launcher, hands it the page's query and answers the page.
#pragma once

#include <string>
#include <string_view>

#include "routes/route_context.h"

inline constexpr std::string_view kCheckReply = "OK!!!";
// A create whose agent could not be started or handed the page's query.
inline constexpr std::string_view kCreateFailedReply = "FAIL!!!";
inline constexpr std::string_view kVersionReply = "1.6.0.3";
extern const unsigned char kPixelGif[43];

// The cross-domain policy naming the hosts of the allowed origins.
std::string CrossDomainPolicy(const std::vector<std::string>& allowed_origins);
// The VESK session's reply for a unique id and profile id.
std::string VeskReply(const std::string& uniqid, const std::string& profileid);

// The manager's reading of a create query.
struct HlsCreateQuery {
  std::string uniqid;
  std::string profileid;
  std::string vesk_test;
  bool ip_given = false;
  std::string ip;
};
HlsCreateQuery ReadHlsCreateQuery(std::string_view request_text);

int32_t uhCrossDomain(RouteContext& context, WebRequest* request);
int32_t uhRtcCheck(RouteContext& context, WebRequest* request);
int32_t uhRtcOffer(RouteContext& context, WebRequest* request);
int32_t uhHlsCheck(RouteContext& context, WebRequest* request);
int32_t uhDashCheck(RouteContext& context, WebRequest* request);
int32_t uhVerson(RouteContext& context, WebRequest* request);
int32_t uhHlsCreate(RouteContext& context, WebRequest* request);
int32_t uhDashCreate(RouteContext& context, WebRequest* request);
int32_t uhVeskCreate(RouteContext& context, WebRequest* request);

// Launch, again after a second for as long as an update runs.
int32_t LaunchWithRetry(RouteContext& context, int32_t type);
