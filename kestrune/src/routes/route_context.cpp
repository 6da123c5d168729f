/*
 * Wraps the page-origin check for the handlers and copies a finished reply, with its length and
 * type, into the request; lengths count bytes, so binary replies pass whole.
 */
#include "routes/route_context.h"

#include <algorithm>
#include <cstring>

#include "wex/http/loopback_request.h"

bool FromAllowedPage(const WebConnection& connection, const std::vector<std::string>& allowed) {
  return wex::http::IsFromAllowedPage(connection.origin, connection.referer, allowed);
}

int32_t Answer(WebRequest* request, std::string_view text, int32_t type) {
  const size_t length = std::min(text.size(), kWebReplyCapacity);
  std::memcpy(request->replyBuffer, text.data(), length);
  request->replyLength = static_cast<int32_t>(length);
  request->replyType = type;
  return kWebAnswered;
}
