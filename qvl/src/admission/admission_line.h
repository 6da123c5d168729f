#pragma once

#include <cstdio>
#include <string>

namespace qvl {

// The text of an admission's log line, printf-style, cut at 511 characters.
template <typename... Values>
std::string AdmissionLine(const char* format, Values... values) {
  char text[512];
  int written = std::snprintf(text, sizeof text, format, values...);
  return written > 0 ? std::string(text) : std::string();
}

}  // namespace qvl
