// Percent-escaping through the HTTP library: every byte other than ASCII letters,
// digits and "-._~" becomes "%XX" (upper-case hex).
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

// "" for no input and on failure.
std::string UrlEscape(const char* text, size_t size);

}  // namespace vesk
