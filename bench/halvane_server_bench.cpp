// The streamer's loopback server answering a 2 MiB fragment of a live session under wrk,
// beside nginx serving the same file on loopback in the same run, with keep-alive
// connections and with a new connection per request. The fragment is a real muxed one
// padded with a free box to 2 MiB. Prints requests per second of both and their ratios
// (streamer / nginx; the goal is 1 or more with keep-alive). Needs wrk and nginx;
// arguments: [seconds per run] [connections].
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_feed.h"
#include "server/hls_server.h"
#include "testing/process.h"
#include "wrk_reference.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr size_t kFragmentSize = 2 << 20;

// The fragment with a trailing free box that brings it to `size` bytes.
std::vector<uint8_t> Padded(std::vector<uint8_t> fragment, size_t size) {
  if (fragment.size() + 8 > size) return fragment;
  uint32_t box = static_cast<uint32_t>(size - fragment.size());
  for (int shift : {24, 16, 8, 0}) fragment.push_back(static_cast<uint8_t>(box >> shift));
  for (char c : {'f', 'r', 'e', 'e'}) fragment.push_back(static_cast<uint8_t>(c));
  fragment.resize(size, 0);
  return fragment;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  testsupport::TempDir dir("halvane-server-bench");

  auto units = halvane::fixture::EncodeUnits(dir.path(), "bench", {.width = 320, .height = 180, .seconds = 6});
  auto outputs = halvane::fixture::MuxUnits(units, 320, 180);
  if (outputs.size() < 3) {
    std::fprintf(stderr, "the fixture could not be made (ffmpeg)\n");
    return 1;
  }
  halvane::fixture::FakeProgram program;
  halvane::HlsServerOptions options;
  options.port = testsupport::FreeLoopbackPort();
  options.allowed_servers = {"127.0.0.1"};
  std::ofstream sink("/dev/null");
  options.exchange_log = &sink;  // written as in production, to a sink that costs no terminal
  halvane::CHLSServer server(options, program.AsSubscribe());
  if (!server.Start()) {
    std::fprintf(stderr, "the streamer's server did not start\n");
    return 1;
  }
  server.CreateData("prgmid=1001&pprgmid=1001&rprgmid=1001&ip=127.0.0.1");
  program.SetInit(outputs[0].bytes);
  std::vector<uint8_t> fragment = Padded(outputs[1].bytes, kFragmentSize);
  program.Push(fragment);
  program.Push(Padded(outputs[2].bytes, kFragmentSize));
  if (!testsupport::WaitUntil([&] { return server.IsStarted(1001); }, 30s)) {
    std::fprintf(stderr, "the session did not take the fragments\n");
    return 1;
  }
  std::string path;
  for (uint32_t sequence = 0; sequence < 8 && path.empty(); ++sequence) {
    auto stored = server.GetMediaSegment(1001, sequence);
    if (stored && stored->bytes == fragment) path = "/1001/" + std::to_string(sequence) + ".m4s";
  }
  if (path.empty()) {
    std::fprintf(stderr, "the fragment is not served\n");
    return 1;
  }
  bench_support::PlaceFile(dir.path(), path, std::string(fragment.begin(), fragment.end()));

  uint16_t nginx_port = testsupport::FreeLoopbackPort();
  const auto nginx = bench_support::Nginx::Start(dir.path(), nginx_port);
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  struct Row {
    const char* name;
    bool keep_alive;
  } rows[] = {{"keep-alive", true}, {"new connection", false}};
  std::printf("2 MiB fragment, %d connections, %d s per run\n", connections, seconds);
  for (const Row& row : rows) {
    auto streamer = bench_support::Wrk(dir.path(), server.port(), path, row.keep_alive, seconds, connections);
    auto reference = bench_support::Wrk(dir.path(), nginx_port, path, row.keep_alive, seconds, connections);
    if (!streamer || !reference) {
      std::fprintf(stderr, "wrk failed (%s)\n", row.name);
      return 1;
    }
    std::printf("%-15s streamer server %10.1f req/s   nginx %10.1f req/s   ratio %.2f%s\n", row.name, *streamer,
                *reference, *streamer / *reference, row.keep_alive ? " (goal >= 1)" : "");
  }
  server.Release();
  return 0;
}
