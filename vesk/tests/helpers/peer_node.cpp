// One engine process for the peer layer's two-process tests and benchmarks: a router, a
// tracker client (from the deployment settings in the working folder) and one fake
// channel with its peer manager. It runs in the folder it is started in, which holds
//   user.json        {"user": "<client id>"}
//   deployment.json  the tracker's base URL and the test CA
//   peer_node.json   {"channel_id", "library_version", "start_index", "peer_manager": {...}}
// and writes status.json there (replaced whole, every 50 ms) with what its channel and
// manager hold. A session key is shown only as its SHA-256, never in the clear. SIGTERM
// or SIGINT stops the channel in order (CLOSE to every peer) and ends the process.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/channel_config_reader.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "fake_channel.h"
#include "peer/peer_manager_config.h"
#include "server/config_manager.h"
#include "server/settings.h"
#include "server/tracker.h"
#include "util/client_id.h"
#include "util/hex.h"
#include "util/library_version.h"

namespace {

using nlohmann::json;

json ReadJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

std::string Fingerprint(const std::string& key) {
  return vesk::HexDigest("sha256", reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

json Status(vesk::test::FakeChannel& channel) {
  vesk::PeerManager& manager = channel.manager();
  json status;
  status["client_id"] = manager.identity().client_id;
  status["listening_port"] = manager.listening_port();
  status["peers"] = json::object();
  const json report = channel.LastStatusReport();
  // Peers of the last report plus a live look at each one's state.
  std::vector<std::string> ids;
  if (report.contains("peers")) {
    for (const auto& peer : report["peers"]) ids.push_back(peer.value("id", ""));
  }
  for (const auto& id : channel.ConnectedPeers()) ids.push_back(id);
  for (const vesk::Message& m : channel.PeerMessages()) ids.push_back(m.from);
  for (const auto& id : ids) {
    auto peer = manager.FindPeer(id);
    json entry;
    entry["state"] = peer ? std::string(peer->state_name()) : "absent";
    if (peer) entry["listening_port"] = peer->listening_port();
    if (auto key = channel.SessionKey(id)) entry["key_sha256"] = Fingerprint(*key);
    if (auto code = manager.RefusedCode(id)) entry["refused"] = *code;
    status["peers"][id] = entry;
  }
  json received = json::array();
  for (const vesk::Message& m : channel.PeerMessages()) received.push_back({{"from", m.from}, {"id", m.id}});
  status["received"] = received;
  status["removed"] = channel.RemovedPeers();
  status["problems"] = channel.Problems();
  if (auto code = manager.RefusedCode("")) status["refused_unnamed"] = *code;
  status["candidates"] = manager.Candidates();
  return status;
}

void WriteStatus(const json& status) {
  {
    std::ofstream out("status.json.tmp", std::ios::trunc);
    out << status.dump();
  }
  std::filesystem::rename("status.json.tmp", "status.json");
}

}  // namespace

int main() {
  // Signals are taken by sigwait on this thread only: block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const json settings = ReadJson("peer_node.json");
  if (!settings.is_object()) {
    std::fprintf(stderr, "peer_node: no peer_node.json\n");
    return 2;
  }
  vesk::Logger::GetInstance().Initialize(0, "peer_node");
  vesk::LoadProcessDeploymentSettings(std::filesystem::current_path());

  vesk::HostIdentity host;
  host.client_id = vesk::GetClientId();
  host.library_version = static_cast<uint16_t>(
      (vesk::kLibraryVersionMajor << 12) | (vesk::kLibraryVersionMinor << 8) | (vesk::kLibraryVersionBuild << 4) |
      vesk::kLibraryVersionRevision);
  host.library_version = static_cast<uint16_t>(settings.value("library_version", host.library_version));
  host.library_version_text = "1.0.0.0";
  vesk::ConfigManager config;
  config.SetDefault(*vesk::GetDeploymentSettings(), host);
  config.tracker.client_ip.Set("127.0.0.1");
  config.tracker.request_timeout = 10000;
  vesk::Tracker::GetInstance().Initialize(&config.tracker);

  vesk::test::FakeChannel::Options options;
  options.channel_id = settings.value("channel_id", "live_ch1");
  options.identity = {host.client_id, host.library_version};
  options.start_index = settings.value("start_index", 0u);
  auto channel = std::make_unique<vesk::test::FakeChannel>(options);
  if (settings.contains("peer_manager")) vesk::MergePeerManagerSection(channel->config(), settings["peer_manager"]);
  if (!channel->Start()) {
    std::fprintf(stderr, "peer_node: the channel did not start\n");
    return 3;
  }

  std::atomic<bool> running{true};
  std::thread reporter([&] {
    while (running.load()) {
      WriteStatus(Status(*channel));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  running.store(false);
  reporter.join();

  channel->Stop();
  channel.reset();
  vesk::Tracker::GetInstance().Release();
  vesk::MessageRouter::Release();
  std::printf("peer_node: stopped\n");
  return 0;
}
