// A viewer host of the engine library, as a player linking libpeloqvl.so would be: it
// starts the engine on its own loopback address, acquires one channel, reads its media
// for a while and prints what it saw, one "name=value" line each, for the test that
// started it. SIGTERM ends the reading early; the channel is still released.
//
//   qvl_viewer_host <settings folder> <server address> <server port> <channel id> <seconds> <own address> [measure]
//
// With "measure" the engine starts its services with the server as its redirect server,
// and the channel is acquired once the bandwidth test has given an upload figure
// (up_bandwidth=), so that the node has upload to offer children.
//
// Per type (video_, audio_): units, gaps (running numbers skipped), duplicates (numbers
// not above the last), bytes, hash (CRC-32 over the payloads in reading order),
// first_sequence and last_sequence; then sequence_errors (sequences not above the last
// of any type), network_mode, stopped and release.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qvl/peloqvl.h"

namespace {

constexpr uint32_t kQueueEmpty = 0xE0000304;
constexpr uint32_t kAnyType = 3;
constexpr uint32_t kVideo = 1;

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

  void Print(const char* name) const {
    std::printf("%s_units=%lld\n%s_gaps=%lld\n%s_duplicates=%lld\n%s_bytes=%lld\n%s_hash=%08lx\n", name, units, name,
                gaps, name, duplicates, name, bytes, name, static_cast<unsigned long>(hash));
    std::printf("%s_first_sequence=%lld\n%s_last_sequence=%lld\n", name, first_sequence, name, last_sequence);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const bool measure = argc == 8 && std::string(argv[7]) == "measure";
  if (argc != 7 && !measure) {
    std::fprintf(stderr,
                 "usage: qvl_viewer_host <settings folder> <server address> <server port> <channel id> <seconds> "
                 "<own address> [measure]\n");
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

  // The node's own address reaches the engine as a deployment setting.
  const std::filesystem::path deployment = folder / "qvl_deployment.json";
  {
    std::ofstream out(deployment);
    out << "{\"local_address\":\"" << argv[6] << "\"";
    // The bandwidth test goes to the redirect server at its default port.
    if (measure) out << ",\"redirect_port\":" << port;
    out << "}";
  }
  setenv("QVL_DEPLOYMENT_FILE", deployment.c_str(), 1);
  if (measure) {
    QVL_SetRedirServerName(server.c_str());
  }
  std::printf("init=%u\n", QVL_InitializeEx(4, Wide(argv[1]).c_str(), 0, measure));
  if (measure) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!terminated && QVL_GetPeerUpBW() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    std::printf("up_bandwidth=%u\n", QVL_GetPeerUpBW());
  }

  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle =
      QVL_AcquireChannel_V2(server.c_str(), nullptr, port, channel_id, u"", 2, nullptr, nullptr, &error, nullptr);
  std::printf("acquire=%u\n", error);
  std::fflush(stdout);
  if (handle == nullptr) {
    QVL_Finalize();
    return 0;
  }

  TypeTally video;
  TypeTally audio;
  long long sequence_errors = 0;
  long long last_sequence = 0;
  const auto end = std::chrono::steady_clock::now() + seconds;
  while (!terminated && std::chrono::steady_clock::now() < end) {
    QVL_MEDIA_DATA_EX unit{};
    const uint32_t result = QVL_GetMediaDataEx(handle, kAnyType, &unit);
    if (result == kQueueEmpty) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (result != 0) {
      std::printf("read_error=%u\n", result);
      break;
    }
    if (unit.sequence <= last_sequence) ++sequence_errors;
    last_sequence = unit.sequence;
    (unit.type == kVideo ? video : audio).Add(unit);
    QVL_FreeMediaDataEx(&unit);
  }
  video.Print("video");
  audio.Print("audio");
  std::printf("sequence_errors=%lld\n", sequence_errors);
  std::printf("network_mode=%d\n", QVL_GetNetworkMode());
  std::printf("stopped=%d\n", QVL_IsChannelStopped(handle) ? 1 : 0);
  std::printf("release=%u\n", QVL_ReleaseChannel(handle));
  QVL_Finalize();
  std::fflush(stdout);
  return 0;
}
