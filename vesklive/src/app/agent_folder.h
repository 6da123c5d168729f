// What start-up checks of the agent's working folder before anything reads it: the two
// settings files must be regular files of bounded size (every reader of them opens them
// later without these checks), and the player server and the engine's monitor must not
// be given one port.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// The problem that stops the agent, as a line for its error output, or nothing. The
// ports are compared only when the engine runs its monitor (`monitor_runs`).
std::optional<std::string> CheckAgentFolder(const std::filesystem::path& folder, bool monitor_runs);

}  // namespace vesk
