// Three engine processes (vesk_host over libvesk) follow one live stream of the operator
// imitations while a polluting peer process joins them: it handshakes with each,
// announces every segment it hears of under the MD5 and size of forged bytes, and serves
// those bytes. Every segment each player reads is compared with the origin's; every
// engine drops the polluter and refuses it when it dials again; the engines go on
// taking segments from each other afterwards; the spot checks' cost in origin bytes is
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "segment/segment_builder.h"
#include "util/hex.h"
#include "vesk_host_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;
using vesk::host_run::Host;
using vesk::host_run::Operators;
using vesk::host_run::OperatorOptions;

constexpr const char* kChannel = "live_poll";
constexpr const char* kPolluter = "pollute01";
constexpr auto kWait = 60s;

std::filesystem::path Program(const char* name) { return testsupport::ExecutableDir() / name; }

json ReadJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  json value = json::parse(in, nullptr, false);
  return value.is_discarded() ? json::object() : value;
}

// Bytes each engine took from its peers and from the origin for the segments above
// `after`, by client id, from the segment records the engines sent the log service.
struct Share {
  uint64_t peer = 0;
  uint64_t origin = 0;
  double PeerShare() const { return peer + origin == 0 ? 0.0 : static_cast<double>(peer) / (peer + origin); }
};
std::map<std::string, Share> SharesAbove(Operators& operators, uint32_t after) {
  std::map<std::string, std::map<uint32_t, Share>> latest;  // the last record of each segment counts
  for (const auto& received : operators.log().Records()) {
    if (received.record.value("type", "") != "segment") continue;
    const std::string client = received.record.value("client_id", "");
    for (const auto& document : received.record.value("logs", json::array())) {
      if (document.value("channel", "") != kChannel || !document.contains("index")) continue;
      const uint32_t index = document.value("index", 0u);
      if (index <= after) continue;
      latest[client][index] = Share{document.value("download_peer", uint64_t{0}),
                                    document.value("download_origin", uint64_t{0})};
    }
  }
  std::map<std::string, Share> shares;
  for (const auto& [client, segments] : latest)
    for (const auto& [index, share] : segments) {
      shares[client].peer += share.peer;
      shares[client].origin += share.origin;
    }
  return shares;
}

TEST(VeskPollutionTest, ForgedSegmentsReachNoPlayerAndEveryEngineDropsThePolluter) {
  Operators operators;
  OperatorOptions options;
  options.channel_id = kChannel;
  options.window = 8;
  std::string error;
  ASSERT_TRUE(operators.Start(options, error)) << error;

  const json request = {{"type", 1}, {"service", 1}, {"channel", kChannel}, {"location", operators.mount() + "/"}};
  // The players read until the test stops them, however long a loaded machine takes to
  // reach each step below; the bound only ends a host the test lost.
  const json script = {{"log_level", 3},
                       {"requests", json::array({request})},
                       {"playlist", operators.PlaylistScript()},
                       {"read", {{"for_ms", std::chrono::milliseconds(10 * kWait).count()}, {"timeout_ms", 500}}}};
  std::vector<std::unique_ptr<Host>> hosts;
  for (const char* name : {"polla", "pollb", "pollc"}) {
    hosts.push_back(std::make_unique<Host>(name, operators.Deployment(), script));
    ASSERT_TRUE(hosts.back()->Start(Program("vesk_host"))) << hosts.back()->Output();
  }
  // Every engine registered its peer port with the tracker.
  auto registered = [&] { return operators.set().tracker()->Peers("fennlive", kChannel); };
  ASSERT_TRUE(WaitUntil([&] { return registered().size() >= hosts.size(); }, kWait));
  for (auto& host : hosts)
    ASSERT_TRUE(WaitUntil([&] { return host->Status().contains("start_index"); }, kWait)) << host->Output();

  // The origin's MD5 of every segment any player read, fetched while it is listed.
  std::map<uint32_t, std::string> origin_md5;
  auto fetch_origin = [&] {
    for (auto& host : hosts)
      for (const auto& read : host->Status().value("reads", json::array())) {
        const uint32_t index = read.value("index", 0u);
        if (!read.contains("md5") || origin_md5.count(index) != 0) continue;
        const auto answer = vesk::host_run::Get(operators.origin().base_url() + operators.segment_path(index),
                                                operators.ca());
        if (answer.status == 200)
          origin_md5[index] = vesk::HexDigest("md5", reinterpret_cast<const uint8_t*>(answer.body.data()), answer.body.size());
      }
  };
  // Each player's reads in brief, for failure messages: index, then "m" if missed.
  auto reads_line = [&] {
    std::string line;
    for (auto& host : hosts) {
      line += "\n" + host->dir().filename().string() + ":";
      for (const auto& read : host->Status().value("reads", json::array()))
        line += " " + std::to_string(read.value("index", 0u)) + (read.contains("md5") ? "" : "m");
    }
    return line;
  };
  auto newest_read = [&] {
    uint32_t newest = 0;
    for (auto& host : hosts)
      for (const auto& read : host->Status().value("reads", json::array()))
        if (read.contains("md5")) newest = std::max(newest, read.value("index", 0u));
    return newest;
  };

  testsupport::TempDir polluter_dir("vesk-polluter");
  const std::filesystem::path status_file = polluter_dir.path() / "status.json";
  std::vector<std::string> argv = {Program("vesk_polluting_peer").string(), status_file.string(), kPolluter, kChannel,
                                   operators.origin_authority() + operators.mount() + "/"};
  for (const auto& peer : registered()) argv.push_back(std::to_string(peer.port));
  fetch_origin();
  const uint32_t joined_at = newest_read();
  auto polluter = testsupport::ChildProcess::Start(argv, {}, polluter_dir.path() / "polluter.log");
  ASSERT_TRUE(polluter);
  auto polluter_agents = [&] { return ReadJson(status_file).value("agents", json::array()); };

  // Every engine takes the polluter's forged pieces, catches them at the spot check,
  // drops it and refuses it when it dials again.
  const bool all_dropped = WaitUntil(
      [&] {
        fetch_origin();
        const json agents = polluter_agents();
        if (agents.size() != hosts.size()) return false;
        for (const auto& agent : agents)
          if (!agent.value("redialled", false)) return false;
        return true;
      },
      kWait);
  const json agents = polluter_agents();
  ASSERT_TRUE(all_dropped) << agents.dump() << "\n" << ReadJson(status_file).dump();
  for (const auto& agent : agents) {
    EXPECT_TRUE(agent.value("established", false)) << agent.dump();
    EXPECT_GT(agent.value("haves", 0u), 0u) << agent.dump();
    EXPECT_TRUE(agent.value("closed", false)) << agent.dump();
    EXPECT_TRUE(agent.value("refused", false)) << agent.dump();
  }
  for (const auto& agent : agents)
    std::printf("[pollution] polluter at port %u: %u HAVEs, %u forged pieces served, dropped %s, refused again %s\n",
                agent.value("port", 0u), agent.value("haves", 0u), agent.value("pieces", 0u),
                agent.value("closed", false) ? "yes" : "no", agent.value("refused", false) ? "yes" : "no");
  for (auto& host : hosts) {
    const std::string log = host->EngineLog();
    EXPECT_NE(log.find("Peer (" + std::string(kPolluter) + ") banned"), std::string::npos) << host->dir();
    std::printf("[pollution] %s: %zu lies caught\n", host->dir().filename().c_str(),
                vesk::host_run::CountOf(log, std::string(kPolluter) + " announced what the origin's bytes disprove"));
  }
  const uint32_t dropped_at = newest_read();

  // The players go on for a few more segments, now among honest peers only.
  const uint32_t until = dropped_at + 8;
  ASSERT_TRUE(WaitUntil(
      [&] {
        fetch_origin();
        for (auto& host : hosts) {
          bool reached = false;
          for (const auto& read : host->Status().value("reads", json::array()))
            reached = reached || (read.contains("md5") && read.value("index", 0u) >= until);
          if (!reached) return false;
        }
        return true;
      },
      kWait))
      << "until " << until << reads_line();
  fetch_origin();

  // Every segment every player read is the origin's.
  size_t compared = 0;
  size_t wrong = 0;
  for (auto& host : hosts) {
    for (const auto& read : host->Status().value("reads", json::array())) {
      if (!read.contains("md5")) continue;
      const uint32_t index = read.value("index", 0u);
      auto origin = origin_md5.find(index);
      if (origin == origin_md5.end()) continue;
      ++compared;
      if (read["md5"].get<std::string>() != origin->second) {
        ++wrong;
        ADD_FAILURE() << host->dir() << " segment " << index << " is not the origin's";
      }
    }
  }
  std::printf("[pollution] segments compared with the origin: %zu, wrong: %zu\n", compared, wrong);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GE(compared, hosts.size() * 8);

  // The spot checks: ranged GETs of several ranges, against every origin byte.
  uint64_t spot_bytes = 0;
  size_t spot_checks = 0;
  for (const auto& request : operators.origin().Requests("media")) {
    if (request.path.find("/seg") == std::string::npos) continue;
    const std::string range = request.Header("Range");
    if (range.find(',') == std::string::npos) continue;
    ++spot_checks;
    for (size_t at = range.find('=') + 1; at != 0 && at < range.size();) {
      size_t comma = range.find(',', at);
      if (comma == std::string::npos) comma = range.size();
      const std::string pair = range.substr(at, comma - at);
      const size_t dash = pair.find('-');
      spot_bytes += std::stoull(pair.substr(dash + 1)) - std::stoull(pair.substr(0, dash)) + 1;
      at = comma + 1;
    }
  }
  std::printf("[pollution] spot checks: %zu, %llu origin bytes (%.1f KiB a segment read)\n", spot_checks,
              static_cast<unsigned long long>(spot_bytes), compared == 0 ? 0.0 : spot_bytes / 1024.0 / compared);

  std::ofstream(status_file.string() + ".stop") << "stop";
  EXPECT_TRUE(polluter->Wait(20s));
  for (auto& host : hosts) EXPECT_EQ(host->Stop(), 0) << host->Output();

  // After the drop the engines still take segments from each other (each channel's last
  // segment records go out as it ends).
  uint64_t peer_after = 0;
  WaitUntil(
      [&] {
        peer_after = 0;
        for (const auto& [client, share] : SharesAbove(operators, dropped_at)) peer_after += share.peer;
        return peer_after > 0;
      },
      kWait);
  const auto before = SharesAbove(operators, joined_at);
  for (const auto& [client, share] : SharesAbove(operators, dropped_at)) {
    const auto earlier = before.find(client);
    std::printf("[pollution] %s peer share: %.0f%% from the polluter's arrival on, %.0f%% after its drop\n",
                client.c_str(), earlier == before.end() ? 0.0 : 100 * earlier->second.PeerShare(),
                100 * share.PeerShare());
  }
  EXPECT_GT(peer_after, 0u) << "no engine took a segment from its peers after the drop";
}

}  // namespace
