#include "routes/route_context.h"

#include <algorithm>
#include <cstring>

#include "wex/http/loopback_request.h"

bool FromAllowedPage(const WebConnection& connection, const std::vector<std::string>& allowed) {
  if (!connection.origin.empty()) return wex::http::IsAllowedOrigin(connection.origin, allowed);
  if (connection.referer.empty()) return false;
  // The Referer's origin: scheme, "://" and the authority.
  std::string_view referer = connection.referer;
  const size_t scheme_end = referer.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const size_t authority_end = referer.find_first_of("/?#", scheme_end + 3);
  return wex::http::IsAllowedOrigin(referer.substr(0, authority_end), allowed);
}

int32_t Answer(WebRequest* request, std::string_view text, int32_t type) {
  const size_t length = std::min(text.size(), kWebReplyCapacity);
  std::memcpy(request->replyBuffer, text.data(), length);
  request->replyLength = static_cast<int32_t>(length);
  request->replyType = type;
  return kWebAnswered;
}
