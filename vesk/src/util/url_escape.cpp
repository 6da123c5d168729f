#include "util/url_escape.h"

#include <climits>
#include <memory>

#include <curl/curl.h>

namespace vesk {

std::string UrlEscape(const char* text, size_t size) {
  // The library reads a length of 0 as "measure with strlen", which would run past
  // an unterminated view; no input escapes to nothing anyway.
  if (text == nullptr || size == 0 || size > INT_MAX) return {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return {};
  char* escaped = curl_easy_escape(handle.get(), text, static_cast<int>(size));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace vesk
