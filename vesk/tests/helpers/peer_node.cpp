// One engine process for the peer layer's two-process tests and benchmarks: a router, a
// tracker client and one fake channel with its peer manager (start-up, status file and
// stop as in node_runtime.h). Its settings file is peer_node.json {"channel_id",
// "library_version", "start_index", "peer_manager": {...}}; status.json shows what its
// channel and manager hold. A session key is shown only as its SHA-256, never in the clear.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_channel.h"
#include "node_runtime.h"
#include "util/hex.h"

namespace {

using nlohmann::json;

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

}  // namespace

int main() {
  vesk::test::NodeRuntime node("peer_node", "peer_node.json");
  if (!node.ok()) return 2;
  auto channel = std::make_unique<vesk::test::FakeChannel>(node.channel_options());
  node.ApplyPeerManagerSettings(*channel);
  if (!channel->Start()) {
    std::fprintf(stderr, "peer_node: the channel did not start\n");
    return 3;
  }
  node.ReportUntilStopped([&] { return Status(*channel); });
  return node.Finish(std::move(channel));
}
