// The agents' windows as the manager finds them: each agent program writes its window
// handle into a slot of its type's handle block; the manager trusts a handle only when
// the window behind it is served by a process of this user (and, when asked, by the
// process it expects).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/shell_commands.h"
#include "platform/window_message.h"

// In the order the manager closes them at exit.
inline constexpr const char* kAgentHandleBlocks[] = {kOldAgentHandleBlock, kWebRtcHandleBlock, kHlsHandleBlock,
                                                     kVeskHandleBlock};

// The non-zero handles of the block, slot 0 before slot 1; none when it cannot be opened.
std::vector<platform::WindowHandle> ReadHandleBlock(const char* block);

// A window in the block that `pid` serves, or 0.
platform::WindowHandle FindProcessWindow(pid_t pid, const char* block);
// A window in the block that some process of this user serves, or 0.
platform::WindowHandle FindServedWindow(const char* block);

// Asks every served window of the handle blocks to close (SC_CLOSE, lParam -2), in block
// order, slot 0 before slot 1. Each send waits for its answer at most its share of
// `budget`, so a hung agent cannot hold the manager. Answers the windows asked.
int CloseRegisteredAgents(std::chrono::milliseconds budget);
