// Two engine processes (vesk_host over libvesk, UPnP off) on one live channel with the
// operator imitations: A takes segment N from the origin; B, started later, assembles N
// from A's pieces. The origin sees one whole GET of N only (A's) and B's spot check of an
// eighth of it (once B has A's first segment compared whole), both read the same bytes, the peer traffic on loopback never carries the
// segment in the clear, and B's segment record counts N's bytes as from peers.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "segment/segment_builder.h"
#include "vesk_host_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;
using vesk::host_run::Host;
using vesk::host_run::Operators;
using vesk::host_run::OperatorOptions;

constexpr auto kWait = 60s;

// The engine log's peer protocol, download controller, origin request, completion and
// warning lines, for failure messages.
std::string PeerLines(const std::string& log) {
  std::string lines;
  size_t begin = 0;
  while (begin < log.size() && lines.size() < 12000) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    if (line.find("[P2P]") != std::string::npos || line.find("[DC]") != std::string::npos ||
        line.find("Peer") != std::string::npos || line.find("FennLive") != std::string::npos ||
        line.find("OnSegment") != std::string::npos || line.find("WARN") != std::string::npos)
      lines += line + "\n";
    begin = end + 1;
  }
  return lines;
}

std::filesystem::path HostProgram() { return testsupport::ExecutableDir() / "vesk_host"; }

// TCP payload on the loopback interface to or from the peer ports (11000..11999),
// through a packet socket (needs CAP_NET_RAW).
class PeerPortCapture {
 public:
  bool Start() {
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~PeerPortCapture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string Payload() {
    std::lock_guard guard(lock_);
    return payload_;
  }

 private:
  void Run() {
    std::vector<uint8_t> packet(70000);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
      if (ip->protocol != IPPROTO_TCP) continue;
      const size_t ip_length = ip->ihl * 4u;
      if (static_cast<size_t>(n) < ip_length + sizeof(tcphdr)) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(packet.data() + ip_length);
      const uint16_t source = ntohs(tcp->source);
      const uint16_t dest = ntohs(tcp->dest);
      const auto peer_port = [](uint16_t port) { return port >= 11000 && port <= 11999; };
      if (!peer_port(source) && !peer_port(dest)) continue;
      const size_t header = ip_length + tcp->doff * 4u;
      if (static_cast<size_t>(n) <= header) continue;
      std::lock_guard guard(lock_);
      payload_.append(reinterpret_cast<const char*>(packet.data() + header), n - header);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string payload_;
};

// The bytes a spot check of a segment of `size` bytes fetches.
uint64_t SpotCheckBytes(uint32_t size) {
  uint64_t bytes = 0;
  for (const auto& [first, last] : vesk::SpotCheckRanges(size, [](uint64_t) { return 0; }))
    bytes += uint64_t{last} - first + 1;
  return bytes;
}

// The bytes a Range header ("bytes=a-b,c-d,...") asks for.
uint64_t RangeBytes(const std::string& header) {
  uint64_t bytes = 0;
  for (size_t at = header.find('=') + 1; at != 0 && at < header.size();) {
    size_t comma = header.find(',', at);
    if (comma == std::string::npos) comma = header.size();
    const std::string pair = header.substr(at, comma - at);
    const size_t dash = pair.find('-');
    bytes += std::stoull(pair.substr(dash + 1)) - std::stoull(pair.substr(0, dash)) + 1;
    at = comma + 1;
  }
  return bytes;
}

// B joins as a live viewer does and reads from its start index on. What it must take
// from the origin by design is kept away from N: the first segments a reader asks for
// count as a seek, and the download controller fetches them (seeking_consecutive_count
// of them) from the origin at once; and a new peer is told by HAVE only about the run of
// segments its partner holds from the peer's start index on. So B starts at a segment A
// holds, N lies kBeyondSeek segments further on (past the seek's segments, and with room
// in N's playback time for the peer path on a loaded machine), and B's host announces
// its playlist only once A's HAVE of N is in: a segment the host announces before any
// peer has announced it is the host's own, and goes to the origin after the short
// pre-announcement wait. A keeps every segment it reads, so that the run from B's start
// index is still A's when their handshake ends, however long a loaded machine takes.
TEST(VeskSwarmTest, LaterEngineAssemblesTheSegmentFromItsPeer) {
  constexpr uint32_t kBeyondSeek = 6;
  constexpr uint32_t kReadByA = 40;
  Operators operators;
  OperatorOptions options;
  options.channel_id = "live_swarm";
  options.window = 8;
  options.channel_config = {{"segment_manager", {{"segment_max_count", kReadByA}}}};
  std::string error;
  ASSERT_TRUE(operators.Start(options, error)) << error;
  PeerPortCapture capture;
  const bool capturing = capture.Start();

  const json request = {{"type", 1}, {"service", 1}, {"channel", "live_swarm"},
                        {"location", operators.mount() + "/"}};
  const json script_a = {{"log_level", 3},
                         {"requests", json::array({request})},
                         {"playlist", operators.PlaylistScript()},
                         {"read", {{"count", kReadByA}, {"timeout_ms", 500}}}};
  Host a("swarma", operators.Deployment(), script_a);
  ASSERT_TRUE(a.Start(HostProgram())) << a.Output();
  ASSERT_TRUE(WaitUntil([&] { return a.Status().contains("start_index"); }, kWait)) << a.Output();
  // N: the newest segment A has read once it has the playlist's first window, taken
  // from the origin; A still holds the segments from N - kBeyondSeek on.
  const uint32_t a_start = a.Status()["start_index"].get<uint32_t>();
  const uint32_t first_window_end = a_start + static_cast<uint32_t>(options.window) - 1;
  ASSERT_TRUE(WaitUntil([&] { return a.ReadOf(first_window_end).contains("md5"); }, kWait))
      << a.Status().dump() << "\nA's lines:\n" << PeerLines(a.EngineLog());
  uint32_t n = first_window_end;
  for (const auto& read : a.Status().value("reads", json::array()))
    if (read.contains("md5")) n = std::max(n, read.value("index", 0u));
  const std::string path = operators.segment_path(n);
  ASSERT_EQ(operators.OriginGets(path), 1u);

  json indexes = json::array();
  for (uint32_t i = n - kBeyondSeek; i <= n; ++i) indexes.push_back(i);
  const json script_b = {{"log_level", 3},
                         {"requests", json::array({request})},
                         {"start_index", n - kBeyondSeek},
                         {"announce_when_file", "announce"},
                         {"playlist", operators.PlaylistScript()},
                         {"read", {{"indexes", indexes}, {"timeout_ms", 500}}},
                         {"delete_subscriber", true}};
  Host b("swarmb", operators.Deployment(), script_b);
  ASSERT_TRUE(b.Start(HostProgram())) << b.Output();
  // B's host announces once A's HAVE of N is in (a loaded machine may take seconds).
  const std::string have_n = "<<   [HAVE ][" + std::to_string(n) + "]";
  ASSERT_TRUE(WaitUntil([&] { return b.EngineLog().find(have_n) != std::string::npos; }, kWait))
      << "B's peer lines:\n" << PeerLines(b.EngineLog()) << "A's peer lines:\n" << PeerLines(a.EngineLog());
  std::ofstream(b.dir() / "announce") << "go";
  ASSERT_TRUE(WaitUntil([&] { return b.Status().value("reads_done", false); }, kWait)) << b.Status().dump();

  const json read_a = a.ReadOf(n);
  const json read_b = b.ReadOf(n);
  ASSERT_TRUE(read_b.contains("md5")) << read_b.dump();
  EXPECT_EQ(read_b["md5"], read_a["md5"]);
  EXPECT_EQ(read_b["size"], read_a["size"]);
  // No whole GET of N from B: besides A's GET the origin saw only B's spot check (only
  // peers vouched for N's checksum, and A proved itself with an earlier segment), asked
  // again if its answer was later than the download controller's wait.
  std::vector<std::string> ranges;
  for (const auto& got : operators.origin().Requests("media"))
    if (got.path == path && got.HasHeader("Range")) ranges.push_back(got.Header("Range"));
  EXPECT_EQ(operators.OriginGets(path), 1u + ranges.size()) << "B's peer lines:\n" << PeerLines(b.EngineLog());
  ASSERT_GE(ranges.size(), 1u);
  const uint64_t check_bytes = SpotCheckBytes(read_b["size"].get<uint32_t>());
  for (const std::string& range : ranges) {
    EXPECT_EQ(range, ranges[0]);
    EXPECT_EQ(RangeBytes(range), check_bytes) << range;
  }

  // B's channel went with its subscriber; its final segment record names N's bytes as
  // from peers.
  const auto peer_record = [&] {
    for (const auto& document : operators.LogDocuments("segment"))
      if (document.value("channel", "") == "live_swarm" && document.value("index", 0u) == n &&
          document.value("download_peer", 0u) > 0)
        return document;
    return json();
  };
  ASSERT_TRUE(WaitUntil([&] { return !peer_record().is_null(); }, kWait))
      << "B's segment records: " << json(operators.LogDocuments("segment")).dump() << "\nB's peer lines:\n"
      << PeerLines(b.EngineLog());
  const json record = peer_record();
  EXPECT_EQ(record.value("download_peer", 0u), read_b["size"].get<uint32_t>()) << record.dump();
  EXPECT_GE(record.value("download_origin", 0u), check_bytes) << record.dump();
  EXPECT_LE(record.value("download_origin", 0u), ranges.size() * check_bytes) << record.dump();

  if (capturing) {
    // The origin's bytes (fetched only now) never crossed a peer connection in the clear.
    const auto origin = vesk::host_run::Get(operators.origin().base_url() + path, operators.ca());
    ASSERT_EQ(origin.status, 200);
    const std::string payload = capture.Payload();
    EXPECT_GT(payload.size(), origin.body.size());
    for (size_t at = 0; at + 64 <= origin.body.size(); at += origin.body.size() / 16)
      EXPECT_EQ(payload.find(origin.body.substr(at, 64)), std::string::npos) << "plaintext at " << at;
  } else {
    ADD_FAILURE() << "no packet capture on lo (CAP_NET_RAW needed)";
  }
  EXPECT_EQ(b.Stop(), 0) << b.Output();
  EXPECT_EQ(a.Stop(), 0) << a.Output();
}

}  // namespace
