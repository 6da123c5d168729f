/*
 * Writes the line and its newline to stderr in one call, then flushes.
 */
#include "platform/debug_output.h"

#include <cstdio>
#include <string>

namespace platform {

void DebugOutput(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
