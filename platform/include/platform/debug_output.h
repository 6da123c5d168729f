// Debugger output of programs that have no debugger attached: one line on standard error,
// flushed at once so that it keeps its place among the lines of other threads.
#pragma once

#include <string_view>

namespace platform {

void DebugOutput(std::string_view line);

}  // namespace platform
