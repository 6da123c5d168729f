// What the two-process tests of the peer layer and the scheduler share: one helper engine
// process (vesk_peer_node, vesk_scheduler_node) in a folder of its own that holds its
// client id, its deployment settings (the tracker imitation and the test CA) and its
// settings file, with the status it writes there; and a fixture that runs the tracker
// imitation the processes register with.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/operator/tracker.h"
#include "testing/process.h"
#include "tls_test_server.h"

namespace vesk::test {

inline constexpr std::chrono::seconds kTwoProcessWait{60};

class NodeProcess {
 public:
  using json = nlohmann::json;

  // `program` beside the test executable, `settings` written to `settings_file`.
  NodeProcess(const std::string& program, const std::string& settings_file, const std::string& id,
              const std::string& tracker_url, const json& settings)
      : dir_(program + "-" + id), program_(program), id_(id) {
    std::ofstream(dir_.path() / "user.json") << json{{"user", id}}.dump();
    std::ofstream(dir_.path() / "deployment.json")
        << json{{"services", {{"tracker", tracker_url}}}, {"ca_bundle", tls_test::TestPki::Get().ca_file().string()},
                {"peer_listen_address", "127.0.0.1"}}
               .dump();
    std::ofstream(dir_.path() / settings_file) << settings.dump();
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() { Stop(); }

  // Starts the process and waits until it listens.
  bool Start() {
    auto child = testsupport::ChildProcess::Start({(testsupport::ExecutableDir() / program_).string()}, {},
                                                  dir_.path() / "node.log", dir_.path());
    if (!child) return false;
    process_ = std::move(*child);
    return testsupport::WaitUntil([&] { return Status().value("listening_port", 0) != 0; }, kTwoProcessWait);
  }
  // SIGTERM: an orderly stop. True when the process ended by itself with status 0.
  bool Stop() {
    if (!started()) return true;
    process_->Kill(SIGTERM);
    auto status = process_->Wait(std::chrono::seconds(30));
    process_.reset();
    return status == 0;
  }
  bool started() const { return process_.has_value(); }

  // The last status.json, or an empty object.
  json Status() const {
    json status = json::parse(Read("status.json"), nullptr, false);
    return status.is_discarded() ? json::object() : status;
  }
  std::string Log() const { return Read("node.log"); }
  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::TempDir dir_;
  std::string program_;
  std::string id_;
  std::optional<testsupport::ChildProcess> process_;
};

// The tracker imitation for the nodes of one test; they register for "live_ch1".
class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_test::TestPki::Get().ok());
    const auto& cert = tls_test::TestPki::Get().loopback();
    ASSERT_TRUE(tracker_.Start({cert.certificate, cert.key}));
  }
  bool Registered(const std::string& id) const {
    for (const auto& peer : tracker_.Peers("fennlive", "live_ch1"))
      if (peer.id == id) return true;
    return false;
  }

  testsupport::imitation::Tracker tracker_;
};

}  // namespace vesk::test
