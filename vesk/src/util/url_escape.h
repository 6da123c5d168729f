// Percent-escaping of URL query values: every byte other than ASCII letters, digits
// and "-._~" becomes "%XX" (upper-case hex), as the HTTP library writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wex/url_escape.h"

namespace vesk {

// "" for no input.
inline std::string UrlEscape(const char* text, size_t size) {
  if (text == nullptr) return {};
  return wex::UrlEscape(std::string_view(text, size), wex::UrlEscapeStyle::kUnreserved);
}

}  // namespace vesk
