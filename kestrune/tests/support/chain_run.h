// What a run of the whole chain needs beside the manager: the deployment settings that
// the manager and the streamer it launches share (they read the same working folder),
// and the browser player (testing/browser/play.mjs: hls.js or dash.js in headless
// Chromium) whose JSON lines report the run.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"

namespace kestrune_chain {

inline std::filesystem::path BrowserPlayerDir() { return testsupport::BuildTreeFile("testing/browser"); }

inline std::filesystem::path InstalledProgram(const char* name) {
  return testsupport::BuildTreeFile("kestrune/install") / name;
}

// The page's origin must be allowed by both; the streamer takes channels from `server`
// only and serves players at `player_port`.
inline void WriteDeployment(const std::filesystem::path& folder, const std::string& page, const std::string& server,
                            uint16_t player_port) {
  std::ofstream(folder / "deployment.json") << R"({"allowed_origins": [")" << page << R"("], "channel_servers": [")"
                                            << server << R"("], "player_port": )" << player_port << "}";
}

// Why the browser player cannot run here, or nothing when it can.
inline std::optional<std::string> BrowserPlayerMissing() {
  if (!std::filesystem::exists("/usr/bin/chromium")) return "chromium is missing (scripts/setup installs it)";
  if (!std::filesystem::exists(BrowserPlayerDir() / "npm-ci.stamp")) {
    return "the browser player is not installed; see " + (BrowserPlayerDir() / "npm-ci.log").string();
  }
  return std::nullopt;
}

// One run of the browser player from a page at 127.0.0.2:`page_port`.
class PlayerRun {
 public:
  PlayerRun(const std::filesystem::path& folder, const std::string& url, const std::string& player, int seconds,
            uint16_t page_port)
      : log_(folder / ("player-" + player + ".log")) {
    process_ = testsupport::ChildProcess::Start(
        {"node", (BrowserPlayerDir() / "play.mjs").string(), "--url", url, "--player", player,
         "--seconds", std::to_string(seconds), "--page-port", std::to_string(page_port)},
        {}, log_);
  }
  bool started() const { return process_.has_value(); }
  bool running() { return process_ && process_->running(); }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    return process_ ? process_->Wait(timeout) : std::nullopt;
  }
  void Stop() {
    if (running()) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(30));
    }
  }

  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    std::istringstream lines(Text());
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object()) events.push_back(event);
    }
    return events;
  }
  // The first event of that name, or null.
  nlohmann::json Find(const std::string& name) const {
    for (const auto& event : Events()) {
      if (event.value("event", "") == name) return event;
    }
    return nullptr;
  }
  bool Has(const std::string& name) const { return !Find(name).is_null(); }
  // The player's lines, each cut short: a failure names what happened, not every byte.
  std::string Summary() const {
    std::string summary;
    std::istringstream all(Text());
    for (std::string line; std::getline(all, line);) summary += line.substr(0, 400) + "\n";
    return summary;
  }

 private:
  std::string Text() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path log_;
  std::optional<testsupport::ChildProcess> process_;
};

}  // namespace kestrune_chain
