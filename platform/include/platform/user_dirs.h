// Where per-user files live: configuration, state (logs, records), application data
// and the private runtime folder for lock files and message sockets.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path UserConfigDir();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path UserStateDir();   // $XDG_STATE_HOME, else ~/.local/state
std::filesystem::path UserDataDir();    // $XDG_DATA_HOME, else ~/.local/share

// $XDG_RUNTIME_DIR/vantor, else /tmp/vantor-<uid>; created 0700 and checked to belong to
// this user. Empty when no such folder can be had.
std::filesystem::path RuntimeDir();

// The folder of the host programs' log files: <state>/orvelvantor/log, created when
// missing.
std::filesystem::path HostLogDir();

// Creates `dir` and its parents, each new one with mode 0700.
bool MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace platform
