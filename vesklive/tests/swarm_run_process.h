// The main job's orchestrator (testing/swarm, program swarm_run) as a child process of a
// test: it runs the imitations, the live stream, the agents and their players; the test
// reads the agents' addresses from its console, talks to the agents itself while they
// run, and reads the final figures from its report.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/swarm/agent_folder.h"
#include "testing/swarm/live_encoder.h"

namespace vesklive_test {

using testsupport::swarm::ListedSegments;
using testsupport::swarm::ReadText;

class SwarmRun {
 public:
  // Starts swarm_run with `args` (besides --work and --report, which it sets).
  explicit SwarmRun(const std::vector<std::string>& args) : dir_("swarm-run") {
    program_ = testsupport::ExecutableDir().parent_path() / "testing" / "swarm" / "swarm_run";
    std::vector<std::string> argv = {program_.string(), "--work", work().string(), "--report", report_path().string(),
                                     "--interval", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (std::filesystem::exists(program_)) process_ = testsupport::ChildProcess::Start(argv, {}, console_path());
  }
  ~SwarmRun() {
    if (process_ && process_->running()) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(60));
    }
  }

  bool started() const { return process_.has_value(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Ends swarm_run at once, so that it can clean up nothing.
  void KillHard() {
    process_->Kill(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
  }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::filesystem::path console_path() const { return dir_.path() / "console.log"; }
  std::filesystem::path report_path() const { return dir_.path() / "report.json"; }
  std::filesystem::path media_dir() const { return work() / "media" / "u1" / "main" / "p1"; }
  std::filesystem::path agent_dir(int number) const { return work() / ("agent" + std::to_string(number)); }
  std::string console() const { return ReadText(console_path()); }
  // The players are done and swarm_run has begun to stop the agents: from here on an
  // agent may refuse or drop a request.
  bool stopping() const { return console().find("swarm: stopping") != std::string::npos; }

  // The loopback port of agent `number` as the console names it, once it does.
  std::optional<uint16_t> WaitForAgentPort(int number, std::chrono::milliseconds timeout) {
    std::optional<uint16_t> port;
    const std::regex line("swarm: agent a" + std::to_string(number) + R"(  http://127\.0\.0\.1:(\d+)/)");
    testsupport::WaitUntil(
        [&] {
          std::smatch match;
          std::string text = console();
          if (std::regex_search(text, match, line)) port = static_cast<uint16_t>(std::stoi(match[1]));
          return port.has_value() || !process_->running();
        },
        timeout, std::chrono::milliseconds(100));
    return port;
  }

  // Waits for the orchestrator to end by itself; its report, or null.
  nlohmann::json WaitForReport(std::chrono::milliseconds timeout) {
    auto status = process_->Wait(timeout);
    if (!status) {
      ADD_FAILURE() << "swarm_run did not end in time";
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(60));
      return nullptr;
    }
    EXPECT_EQ(*status, 0) << console();
    return nlohmann::json::parse(ReadText(report_path()), nullptr, false);
  }

  void Stop() {
    process_->Kill(SIGTERM);
    process_->Wait(std::chrono::seconds(60));
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path program_;
  std::optional<testsupport::ChildProcess> process_;
};

// "seg_<n>.ts" -> n.
inline std::optional<uint64_t> SegmentNumber(const std::string& name) {
  std::smatch match;
  static const std::regex pattern(R"(seg_(\d+)\.ts)");
  if (!std::regex_match(name, match, pattern)) return std::nullopt;
  return std::stoull(match[1]);
}

// The agent process that runs in `dir`.
inline std::optional<pid_t> AgentIn(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && cwd == dir && exe.filename() == "vesklive") return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

}  // namespace vesklive_test
