// A viewer host of the engine library, as a player linking libpeloqvl.so would be: it
// starts the engine on its own loopback address, acquires one channel, reads its media
// for a while and prints what it saw, one "name=value" line each, for the test that
// started it. SIGTERM ends the reading early; the channel is still released.
//
//   qvl_viewer_host <settings folder> <server address> <server port> <channel id> <seconds> <own address>
//                   [measure] [report=<seconds>] [api=<host:port>] [units=<file>] [loglevel=<n>]
//
// With "measure" the engine starts its services with the server as its redirect server,
// and the channel is acquired once the bandwidth test has given an upload figure
// (up_bandwidth=), so that the node has upload to offer children. With "report=N" a
// "progress" line with the figures so far (the names below, space-separated) comes every
// N seconds, for a swarm that watches its nodes while they run. With "api=host:port" the
// engine takes its service parameters (the P2P mode among them) from that host. With
// "units=file" every unit read adds a line "<sequence> <length> <payload CRC-32>" to the
// file, so that each can be checked against the source's even when some are missing.
// With "netmode=M@S" the host changes the network mode to M, S seconds after the acquire
// (a viewer whose connection changes while it plays), and prints "netmode_changed=M".
// "loglevel=N" is the engine log's level (default 3: without the debug lines, which a
// reader polling an empty queue would write many times a second).
//
// Per type (video_, audio_): units, gaps (running numbers skipped), duplicates (numbers
// not above the last), bytes, hash (CRC-32 over the payloads in reading order),
// first_sequence and last_sequence; then sequence_errors (sequences not above the last
// of any type), peer_bytes and server_bytes (payload bytes of the sub-streams whose
// parent, sampled every second from the network status, was a peer or the server),
// sent_bytes (what the node's children got, in whole MiB per child, children that left
// included), first_unit_ms (from the acquire to the first unit read), network_mode,
// stopped and release. Progress lines also name the parents read from
// (parents=server,127.0.0.10:7000: the server and the peers).
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"

namespace {

constexpr uint32_t kQueueEmpty = 0xE0000304;
// The reader drains the queue, then pauses: the engine offers no wait for the next unit,
// and units come tens of milliseconds apart: a shorter pause mostly finds it still empty.
constexpr std::chrono::milliseconds kEmptyQueuePause{20};

std::atomic<bool> terminated{false};

void OnTerminate(int) { terminated = true; }

std::u16string Wide(const char* text) {
  std::u16string out;
  for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  return out;
}

struct TypeTally {
  long long units = 0;
  long long gaps = 0;
  long long duplicates = 0;
  long long bytes = 0;
  uLong hash = crc32(0, nullptr, 0);
  long long first_sequence = 0;
  long long last_sequence = 0;
  long long last_number = 0;

  void Add(const QVL_MEDIA_DATA_EX& unit) {
    if (units == 0) {
      first_sequence = unit.sequence;
    } else if (unit.number <= last_number) {
      ++duplicates;
    } else {
      gaps += unit.number - last_number - 1;
    }
    ++units;
    bytes += unit.length;
    hash = crc32(hash, unit.data, unit.length);
    last_sequence = unit.sequence;
    if (unit.number > last_number) last_number = unit.number;
  }

  // Ends every field with `separator`.
  void Print(const char* name, char separator) const {
    std::printf("%s_units=%lld%c%s_gaps=%lld%c%s_duplicates=%lld%c%s_bytes=%lld%c%s_hash=%08lx%c", name, units,
                separator, name, gaps, separator, name, duplicates, separator, name, bytes, separator, name,
                static_cast<unsigned long>(hash), separator);
    std::printf("%s_first_sequence=%lld%c%s_last_sequence=%lld%c", name, first_sequence, separator, name,
                last_sequence, separator);
  }
};

// Which sub-streams a peer serves, from the network status text: "idx=-1&parent=<server>"
// and ";idx=<i>&parent=<parent>&..." per sub-stream. A parent is named
// "<id>@[<address>(<address 6>)]:<port>"; it is the server when the part from '@' is the
// server's. Sub-streams the text does not name count as the server's.
struct ParentSample {
  std::vector<bool> from_peer;  // by sub-stream index
  std::string parents;          // "server" and the peers' "address:port", comma-separated
};

std::string_view Field(std::string_view piece, std::string_view key) {
  size_t at = 0;
  while (at <= piece.size()) {
    size_t end = piece.find('&', at);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view field = piece.substr(at, end - at);
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == '=') {
      return field.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

std::string_view Where(std::string_view parent) {
  size_t at = parent.find('@');
  return at == std::string_view::npos ? parent : parent.substr(at);
}

// "address:port" of "<id>@[<address>(<address 6>)]:<port>".
std::string AddressOf(std::string_view parent) {
  std::string_view where = Where(parent);
  size_t open = where.find('['), paren = where.find('('), close = where.find("]:");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(where);
  size_t address_end = paren != std::string_view::npos && paren < close ? paren : close;
  return std::string(where.substr(open + 1, address_end - open - 1)) + ":" + std::string(where.substr(close + 2));
}

void AddParent(std::string& list, const std::string& name) {
  if (("," + list + ",").find("," + name + ",") != std::string::npos) return;
  list += (list.empty() ? "" : ",") + name;
}

ParentSample SampleParents(QVL_CHANNEL_HANDLE handle) {
  std::vector<char16_t> buffer(8192, 0);
  QVL_GetNetworkStatus(handle, buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::string text;
  for (char16_t c : buffer) {
    if (c == 0) break;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  ParentSample sample;
  std::string_view server;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(at, end - at);
    at = end + 1;
    std::string_view index = Field(piece, "idx");
    std::string_view parent = Field(piece, "parent");
    if (index == "-1") {
      server = Where(parent);
      continue;
    }
    long i = std::strtol(std::string(index).c_str(), nullptr, 10);
    if (index.empty() || i < 0 || i >= 32) continue;
    if (sample.from_peer.size() <= static_cast<size_t>(i)) sample.from_peer.resize(static_cast<size_t>(i) + 1);
    const bool from_peer = !parent.empty() && Where(parent) != server;
    sample.from_peer[static_cast<size_t>(i)] = from_peer;
    AddParent(sample.parents, from_peer ? AddressOf(parent) : "server");
  }
  return sample;
}

// What this process's children got, from the "child=" and "totalsent=" figures (MiB) of
// its children status: each child's highest figure seen, so that children that left
// still count.
class SentToChildren {
 public:
  long long Read() {
    std::vector<char> buffer(65536, 0);
    QVL_GetChildsStatusA(buffer.data(), static_cast<uint32_t>(buffer.size()));
    buffer.back() = 0;
    const std::string_view text(buffer.data());
    const std::string_view child_key = "child=", sent_key = "totalsent=";
    for (size_t at = text.find(child_key); at != std::string_view::npos; at = text.find(child_key, at + 1)) {
      const size_t name_end = text.find('&', at);
      const size_t sent = name_end == std::string_view::npos ? name_end : text.find(sent_key, name_end);
      if (sent == std::string_view::npos) break;
      const std::string name(text.substr(at + child_key.size(), name_end - at - child_key.size()));
      const long long mib = std::strtoll(std::string(text.substr(sent + sent_key.size(), 24)).c_str(), nullptr, 10);
      long long& highest = highest_[name];
      highest = std::max(highest, mib);
    }
    long long sum = 0;
    for (const auto& [name, mib] : highest_) sum += mib;
    return sum << 20;
  }

 private:
  std::map<std::string, long long> highest_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  bool measure = false;
  long report_seconds = 0;
  std::string api_server;
  std::string units_file;
  std::optional<int32_t> mode_change;
  std::chrono::seconds mode_change_after{0};
  int log_level = 3;
  bool usage = argc < 7;
  for (int i = 7; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "measure") {
      measure = true;
    } else if (option.rfind("report=", 0) == 0) {
      report_seconds = std::strtol(option.c_str() + 7, nullptr, 10);
      usage = usage || report_seconds <= 0;
    } else if (option.rfind("api=", 0) == 0) {
      api_server = option.substr(4);
    } else if (option.rfind("units=", 0) == 0) {
      units_file = option.substr(6);
    } else if (option.rfind("loglevel=", 0) == 0) {
      log_level = static_cast<int>(std::strtol(option.c_str() + 9, nullptr, 10));
      usage = usage || log_level < 0 || log_level > 4;
    } else if (option.rfind("netmode=", 0) == 0 && option.find('@') != std::string::npos) {
      mode_change = std::strtol(option.c_str() + 8, nullptr, 10);
      mode_change_after = std::chrono::seconds(std::strtol(option.c_str() + option.find('@') + 1, nullptr, 10));
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: qvl_viewer_host <settings folder> <server address> <server port> <channel id> <seconds> "
                 "<own address> [measure] [report=<seconds>] [api=<host:port>] [units=<file>] "
                 "[netmode=<mode>@<seconds>] [loglevel=<n>]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::u16string server = Wide(argv[2]);
  const auto port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
  const uint64_t channel_id = std::strtoull(argv[4], nullptr, 0);
  const auto seconds = std::chrono::seconds(std::strtol(argv[5], nullptr, 10));

  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, nullptr);

  // The node's own address reaches the engine as a deployment setting. Several hosts
  // share this machine, each standing for a node of its own: each reports its own load.
  const std::filesystem::path deployment = folder / "qvl_deployment.json";
  {
    std::ofstream out(deployment);
    out << "{\"local_address\":\"" << argv[6] << "\",\"cpu_figure\":\"process\"";
    // The bandwidth test goes to the redirect server at its default port.
    if (measure) out << ",\"redirect_port\":" << port;
    out << "}";
  }
  setenv("QVL_DEPLOYMENT_FILE", deployment.c_str(), 1);
  if (measure) {
    QVL_SetRedirServerName(server.c_str());
  }
  if (!api_server.empty()) QVL_SetAPIServerName(Wide(api_server.c_str()).c_str());
  std::printf("init=%u\n", QVL_InitializeEx(log_level, Wide(argv[1]).c_str(), 0, measure));
  if (measure) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!terminated && QVL_GetPeerUpBW() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    std::printf("up_bandwidth=%u\n", QVL_GetPeerUpBW());
  }

  uint32_t error = 0xFFFFFFFF;
  const auto acquiring = std::chrono::steady_clock::now();
  QVL_CHANNEL_HANDLE handle =
      QVL_AcquireChannel_V2(server.c_str(), nullptr, port, channel_id, u"", 2, nullptr, nullptr, &error, nullptr);
  std::printf("acquire=%u\n", error);
  std::fflush(stdout);
  if (handle == nullptr) {
    QVL_Finalize();
    return 0;
  }

  std::FILE* unit_log = units_file.empty() ? nullptr : std::fopen(units_file.c_str(), "w");
  TypeTally video;
  TypeTally audio;
  long long sequence_errors = 0;
  long long last_sequence = 0;
  long long peer_bytes = 0;
  long long server_bytes = 0;
  long long first_unit_ms = -1;  // from the acquire to the first unit read
  const auto started = std::chrono::steady_clock::now();
  const auto end = started + seconds;
  ParentSample parents;
  SentToChildren sent_to_children;
  auto next_sample = started;
  auto next_report = started + std::chrono::seconds(report_seconds);
  while (!terminated && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (mode_change && now >= acquiring + mode_change_after) {
      QVL_SetNetworkMode(*mode_change);
      std::printf("netmode_changed=%d\n", *mode_change);
      std::fflush(stdout);
      mode_change.reset();
    }
    if (now >= next_sample) {
      parents = SampleParents(handle);
      next_sample = now + 1s;
    }
    if (report_seconds > 0 && now >= next_report) {
      std::printf("progress elapsed_ms=%lld ",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()));
      video.Print("video", ' ');
      audio.Print("audio", ' ');
      std::printf("sequence_errors=%lld peer_bytes=%lld server_bytes=%lld sent_bytes=%lld first_unit_ms=%lld parents=%s\n",
                  sequence_errors, peer_bytes, server_bytes, sent_to_children.Read(), first_unit_ms,
                  parents.parents.empty() ? "-" : parents.parents.c_str());
      std::fflush(stdout);
      if (unit_log != nullptr) std::fflush(unit_log);
      next_report = now + std::chrono::seconds(report_seconds);
    }
    QVL_MEDIA_DATA_EX unit{};
    const uint32_t result = QVL_GetMediaDataEx(handle, QVL_STREAM_ANY, &unit);
    if (result == kQueueEmpty) {
      std::this_thread::sleep_for(kEmptyQueuePause);
      continue;
    }
    if (result != 0) {
      std::printf("read_error=%u\n", result);
      break;
    }
    if (first_unit_ms < 0) {
      first_unit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acquiring)
                          .count();
    }
    if (unit.sequence <= last_sequence) ++sequence_errors;
    last_sequence = unit.sequence;
    (unit.type == QVL_STREAM_VIDEO ? video : audio).Add(unit);
    if (unit_log != nullptr) {
      std::fprintf(unit_log, "%lld %u %08lx\n", static_cast<long long>(unit.sequence), unit.length,
                   static_cast<unsigned long>(crc32(crc32(0, nullptr, 0), unit.data, unit.length)));
    }
    // The imitation serves sequence s on sub-stream s mod n.
    const size_t count = parents.from_peer.size();
    const bool from_peer = count > 0 && unit.sequence >= 0 && parents.from_peer[static_cast<size_t>(unit.sequence) % count];
    (from_peer ? peer_bytes : server_bytes) += unit.length;
    QVL_FreeMediaDataEx(&unit);
  }
  if (unit_log != nullptr) std::fclose(unit_log);
  video.Print("video", '\n');
  audio.Print("audio", '\n');
  std::printf("sequence_errors=%lld\n", sequence_errors);
  std::printf("peer_bytes=%lld\nserver_bytes=%lld\nsent_bytes=%lld\nfirst_unit_ms=%lld\n", peer_bytes, server_bytes,
              sent_to_children.Read(), first_unit_ms);
  std::printf("network_mode=%d\n", QVL_GetNetworkMode());
  std::printf("stopped=%d\n", QVL_IsChannelStopped(handle) ? 1 : 0);
  std::printf("release=%u\n", QVL_ReleaseChannel(handle));
  QVL_Finalize();
  std::fflush(stdout);
  return 0;
}
