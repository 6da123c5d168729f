/*
 * Answers the session routes: fixed check replies, the cross-domain policy, and the create
 * requests that start an agent for a page. A create handler first passes AcceptCreate, then
 * launches through LaunchWithRetry, and only after that hands the query over with SendData, which
 * needs a running agent. A VESK session gets a playlist address built from the query's ids instead
 * of a hand-over. The handlers keep no state of their own and work through the launcher in the
 * context.
 */
#include "routes/session_routes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/kr_log.h"
#include "host/wemba_log.h"
#include "routes/query_tokens.h"
#include "wex/url_escape.h"

const unsigned char kPixelGif[43] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                     0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04,
                                     0x01, 0x0A, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                     0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B};

namespace {

// The host of "scheme://host[:port]", or "" when the text has no such form.
std::string OriginHost(std::string_view origin) {
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  // Cuts off path, query and fragment first, so that a ":" in them is not taken for the port's.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// The host goes into an XML attribute unescaped, so only these characters may pass. An origin of
// "*" is refused too and cannot become a wildcard entry; ":" is there for IPv6 hosts.
bool IsPolicyDomain(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')) {
      return false;
    }
  }
  return true;
}

// A create request: from an allowed page, with a numeric "ip=" when it carries one.
bool AcceptCreate(RouteContext& context, WebRequest* request, const HlsCreateQuery& query) {
  if (!FromAllowedPage(*request->connection, context.allowed_origins)) {
    KRLOGA(2, "refused: not from an allowed page");
    return false;
  }
  // A request without "ip=" passes, but an empty "ip=" is refused, as it was given and is no
  // address.
  if (query.ip_given && !IsNumericAddress(query.ip)) {
    KRLOGA(2, "refused: ip is no numeric address");
    return false;
  }
  return true;
}

}  // namespace

std::string CrossDomainPolicy(const std::vector<std::string>& allowed_origins) {
  std::string policy = "<cross-domain-policy>";
  std::vector<std::string> hosts;
  for (const std::string& origin : allowed_origins) {
    std::string host = OriginHost(origin);
    if (!IsPolicyDomain(host) || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    policy += "<allow-access-from domain=\"" + host + "\"/>";
    hosts.push_back(std::move(host));
  }
  return policy + "</cross-domain-policy>";
}

// A value of the page's query as one segment of the playlist's path: what a page
// URL-encoded stays as it came; any other byte that could end the segment, the JSON text
// or start markup is encoded, so the reply never carries the page's markup.
namespace {

std::string PathSegment(const std::string& value) {
  std::string segment;
  for (unsigned char c : value) {
    // The first byte is preset to "%", so a "%" from the page is appended as that single
    // character: "a%2Fb" stays as it is, while the slash in "a/b" is encoded. The count is worked
    // out before append reads the buffer, so the escaped bytes are in place by then.
    char escaped[3] = {'%'};
    segment.append(escaped, c == '%' ? 1 : wex::EscapeUrlByte(c, wex::UrlEscapeStyle::kUnreserved, escaped));
  }
  return segment;
}

}  // namespace

std::string VeskReply(const std::string& uniqid, const std::string& profileid) {
  // An array rather than a pointer, so that sizeof below counts the pattern's length.
  static constexpr char kPattern[] =
      "{ \r\n \"master\":\"http://127.0.0.1:9092/fennlive/%s/main/%s/%s.m3u8\", \r\n "
      "\"isstart\":\"http://127.0.0.1:9092/isstart\" \r\n}";
  const std::string id = PathSegment(uniqid), profile = PathSegment(profileid);
  // Leaves 1024 bytes beyond the pattern for the ids, the profile being used twice. The clamp
  // keeps the length within the buffer when they need more.
  char text[sizeof kPattern + 1024];
  const int written = std::snprintf(text, sizeof text, kPattern, id.c_str(), profile.c_str(), profile.c_str());
  return std::string(text, static_cast<size_t>(std::clamp(written, 0, static_cast<int>(sizeof text) - 1)));
}

HlsCreateQuery ReadHlsCreateQuery(std::string_view request_text) {
  // The query follows the route's prefix after its "?", which is no part of the first key.
  std::string_view query = request_text;
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  HlsCreateQuery read;
  for (std::string_view token : SplitTokens(query, "&")) {
    auto take = [&token](std::string_view key, std::string& out) {
      if (token.substr(0, key.size()) != key) return false;
      out = std::string(token.substr(key.size()));
      return true;
    };
    // The chain stops at the first key that fits the token. When a key comes twice, its later
    // value replaces the earlier one.
    if (take("uniqid=", read.uniqid) || take("profileid=", read.profileid) || take("vesk_test=", read.vesk_test)) continue;
    if (take("ip=", read.ip)) read.ip_given = true;
  }
  return read;
}

// Holds the request for as long as Launch reports an update, asking again after each second. Any
// other result, failure included, goes back to the caller. Tests set context.wait to avoid the
// real sleep.
int32_t LaunchWithRetry(RouteContext& context, int32_t type) {
  int32_t result = context.launcher->Launch(type);
  while (result == kLaunchUpdating) {
    if (context.wait) context.wait(std::chrono::milliseconds(1000));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    result = context.launcher->Launch(type);
  }
  return result;
}

int32_t uhCrossDomain(RouteContext& context, WebRequest* request) {
  return Answer(request, CrossDomainPolicy(context.allowed_origins), kReplyCrossDomain);
}

int32_t uhRtcCheck(RouteContext&, WebRequest* request) {
  // The length comes from sizeof because the picture contains zero bytes, which would end a C
  // string early.
  return Answer(request, std::string_view(reinterpret_cast<const char*>(kPixelGif), sizeof kPixelGif), kReplyGif);
}

// The page gets the same picture whether or not the launch and the hand-over worked; only a
// refused request is answered differently.
int32_t uhRtcOffer(RouteContext& context, WebRequest* request) {
  if (!AcceptCreate(context, request, ReadHlsCreateQuery(request->requestText))) return kWebRefused;
  LaunchWithRetry(context, kAgentWebRtc);
  context.launcher->SendData(kAgentWebRtc, request->requestText);
  return uhRtcCheck(context, request);
}

int32_t uhHlsCheck(RouteContext&, WebRequest* request) {
  KRLOGA(3, "uhHlsCheck");
  return Answer(request, kCheckReply, kReplyText);
}

int32_t uhDashCheck(RouteContext&, WebRequest* request) {
  KRLOGA(3, "uhDashCheck");
  return Answer(request, kCheckReply, kReplyText);
}

int32_t uhVerson(RouteContext&, WebRequest* request) {
  KRLOGA(3, "uhVerson");
  return Answer(request, kVersionReply, kReplyText);
}

int32_t uhHlsCreate(RouteContext& context, WebRequest* request) {
  KRLOGA(3, "start:%s", request->requestText);
  const HlsCreateQuery query = ReadHlsCreateQuery(request->requestText);
  KRLOGA(3, "uhHLSCreate request:%s", request->requestText);
  if (!AcceptCreate(context, request, query)) return kWebRefused;
  // Every system this runs on is newer than the oldest one VESK sessions need.
  const bool vesk = query.vesk_test == "true" && !query.uniqid.empty() && !query.profileid.empty();
  const int32_t type = vesk ? kAgentVesk : kAgentHls;
  const int32_t launched = LaunchWithRetry(context, type);
  if (!vesk) {
    // The launch result is not looked at here: when no agent runs to take the query, SendData
    // returns false and the page gets the failed reply.
    const bool sent = context.launcher->SendData(kAgentHls, request->requestText);
    return Answer(request, sent ? kCheckReply : kCreateFailedReply, kReplyText);
  }
  // Nothing is sent to a VESK agent, so the launch result is what decides between failure and the
  // playlist reply.
  if (launched == kLaunchFailed) return Answer(request, kCreateFailedReply, kReplyText);
  if (context.on_vesk_launch) context.on_vesk_launch();
  else CWembaLog::SendAppLaunchFor(5);
  return Answer(request, VeskReply(query.uniqid, query.profileid), kReplyText);
}

int32_t uhDashCreate(RouteContext& context, WebRequest* request) {
  KRLOGA(3, "uhDashCreate request:%s", request->requestText);
  if (!AcceptCreate(context, request, ReadHlsCreateQuery(request->requestText))) return kWebRefused;
  LaunchWithRetry(context, kAgentDash);
  const bool sent = context.launcher->SendData(kAgentDash, request->requestText);
  return Answer(request, sent ? kCheckReply : kCreateFailedReply, kReplyText);
}

// Only starts the agent: no ids are read from the query and no playlist is returned, and the reply
// does not depend on the launch result.
int32_t uhVeskCreate(RouteContext& context, WebRequest* request) {
  KRLOGA(3, "uhVeskCreate");
  if (!AcceptCreate(context, request, ReadHlsCreateQuery(request->requestText))) return kWebRefused;
  LaunchWithRetry(context, kAgentVesk);
  return Answer(request, kCheckReply, kReplyText);
}
