// The streamer's deployment settings, read once at start from "deployment.json" in its
// working folder. Every member is optional; without a file no page may read the server
// and no channel server is accepted, so nothing can be created.
//
//   {
//     "allowed_origins": ["https://www.example.net"],  pages that may read the server
//     "channel_servers": ["203.0.113.7"],              numeric addresses a creation may name
//     "player_port": 9091,                             the loopback server's port
//     "exchange_log": false,                           one line per exchange on standard output
//     "debug_routes": false                            "/slow", "/dump" and "/stop" (no page reaches them)
//   }
// A member of the wrong form is left out with a line in `problems`; a list keeps at most its
// first 32 entries (the bounds of wex/settings_reader.h, which the manager reads this file with).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

inline constexpr std::string_view kStreamerSettingsFileName = "deployment.json";

struct StreamerSettings {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> channel_servers;
  uint16_t player_port = 9091;
  bool exchange_log = false;
  bool debug_routes = false;
};

StreamerSettings ParseStreamerSettings(std::string_view text, std::vector<std::string>* problems);
// A missing file gives the defaults without a problem; one that is not a regular file of
// at most 64 KiB gives them with one.
StreamerSettings LoadStreamerSettings(const std::filesystem::path& file, std::vector<std::string>* problems);

// The pinned certificates' file the installation names ("update_signer_certificate" of
// the deployment settings in `install_dir`, trusted as the manager trusts it); empty
// when that file is refused or names none.
std::string InstalledSignerCertificate(const std::filesystem::path& install_dir);

}  // namespace halvane
