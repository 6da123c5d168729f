// One 4 MiB segment from engine A to engine B through the scheduler, against the same
// bytes by an HTTPS GET from the media origin imitation, in the same run. A and B are two
// vesk_scheduler_node processes on loopback that find each other through the tracker
// imitation and shake hands through their schedulers. Each round A completes a new
// segment; its scheduler announces it (HAVE), B's asks for the pieces (MPREQ), A's sends
// them sealed under the session key (PRES) and B opens each one. The peer time is B's,
// from the HAVE it acted on to the last piece opened (B checks the whole segment against
// what A made after that, outside the time); the round also fetches the
// same size once from the origin over a kept-alive HTTPS connection (libcurl, verified
// against the test CA). One warm-up round each, then the medians of the measured rounds.
//   scheduler_transfer_bench [rounds (default 9)]
// Goal: peer time no longer than the HTTPS fetch (ratio peer / https <= 1).
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_goal.h"
#include "testing/operator/media_origin.h"
#include "testing/operator/tracker.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kSegmentSize = 4u << 20;
constexpr uint32_t kPieceSize = 65536;  // the channel's default piece size
constexpr uint32_t kFirstSegment = 10;
constexpr double kPieces = kSegmentSize / kPieceSize;
const char* const kOriginPath = "/live/bench/segment.ts";

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One vesk_scheduler_node in its own folder.
class Node {
 public:
  Node(const std::string& id, const std::string& tracker_url, const std::string& ca_file, json settings)
      : dir_("sched-bench-" + id) {
    std::ofstream(dir_.path() / "user.json") << json{{"user", id}}.dump();
    std::ofstream(dir_.path() / "deployment.json")
        << json{{"services", {{"tracker", tracker_url}}}, {"ca_bundle", ca_file}}.dump();
    settings["channel_id"] = "live_ch1";
    settings["piece_size"] = kPieceSize;
    std::ofstream(dir_.path() / "scheduler_node.json") << settings.dump();
  }
  ~Node() {
    if (!process_) return;
    process_->Kill(SIGTERM);
    process_->Wait(30s);
  }
  bool Start() {
    const auto program = testsupport::ExecutableDir().parent_path() / "vesk" / "vesk_scheduler_node";
    process_ = testsupport::ChildProcess::Start({program.string()}, {}, dir_.path() / "node.log", dir_.path());
    return process_ && testsupport::WaitUntil([&] { return Status().value("listening_port", 0) != 0; }, 30s);
  }
  void Trigger(const std::string& name) const { std::ofstream(dir_.path() / name) << "go"; }
  json Status() const {
    std::ifstream in(dir_.path() / "status.json");
    std::stringstream text;
    text << in.rdbuf();
    json status = json::parse(text.str(), nullptr, false);
    return status.is_discarded() ? json::object() : status;
  }
  // Monotonic microseconds of `what` ("requested_us", "completed_us") for a segment.
  std::optional<int64_t> Stamp(const json& status, const char* what, uint32_t segment) const {
    const std::string key = std::to_string(segment);
    if (!status.contains(what) || !status[what].contains(key)) return std::nullopt;
    return status[what][key].get<int64_t>();
  }

 private:
  testsupport::TempDir dir_;
  std::optional<testsupport::ChildProcess> process_;
};

size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One GET over the handle's kept-alive connection; seconds, or nothing on failure.
std::optional<double> Fetch(CURL* curl, std::string& body) {
  body.clear();
  const auto start = std::chrono::steady_clock::now();
  const CURLcode result = curl_easy_perform(curl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200 || body.size() != kSegmentSize) {
    std::fprintf(stderr, "GET: %s, status %ld, %zu bytes\n", curl_easy_strerror(result), status, body.size());
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (rounds < 1 || rounds > 50) {
    std::fprintf(stderr, "usage: scheduler_transfer_bench [rounds 1..50]\n");
    return 2;
  }
  testsupport::TempDir pki("sched-bench-pki");
  auto ca = testsupport::TestCa::Create(pki.path());
  if (!ca) {
    std::fprintf(stderr, "no test CA (openssl)\n");
    return 1;
  }
  const testsupport::imitation::TlsFiles tls{ca->server().certificate, ca->server().key};
  testsupport::imitation::Tracker tracker;
  testsupport::imitation::MediaOrigin origin;
  std::string segment(kSegmentSize, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 7 + (i >> 8) + (i >> 16) * 13);
  origin.SetFile(kOriginPath, segment, "video/mp2t");
  if (!tracker.Start(tls) || !origin.Start(tls)) {
    std::fprintf(stderr, "the imitations did not start\n");
    return 1;
  }

  // A dials what the tracker lists and completes one new segment per round; B only accepts.
  json late = json::array();
  for (int i = 0; i <= rounds; ++i) {
    const uint32_t index = kFirstSegment + static_cast<uint32_t>(i);
    late.push_back({{"index", index}, {"size", kSegmentSize}, {"trigger", "complete_" + std::to_string(index)}});
  }
  const std::string ca_file = ca->ca_certificate().string();
  Node b("b", tracker.base_url(), ca_file,
         {{"start_index", kFirstSegment}, {"peer_manager", {{"min_candidates", 0}, {"monitoring_interval", 200}}}});
  Node a("a", tracker.base_url(), ca_file,
         {{"start_index", 0},
          {"late_segments", late},
          {"peer_manager", {{"min_candidates", 10}, {"monitoring_interval", 200}}}});
  if (!b.Start() || !a.Start()) {
    std::fprintf(stderr, "the nodes did not start (is vesk_scheduler_node built?)\n");
    return 1;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  body.reserve(kSegmentSize);
  const std::string url = origin.base_url() + kOriginPath;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  std::vector<double> peer_ms, https_ms, announce_ms;
  // Stages of the peer transfer, from the nodes' stamps (one monotonic clock on one
  // machine): B asks -> A's first request seen, A serving (first request -> last piece
  // queued), of which A's sealing and queueing, A's first request -> B's first piece,
  // of which A waited for B's next request with everything asked answered, B's opening,
  // A's last piece queued -> B complete; the requests A got and B's request capacity for A.
  std::vector<double> ask_ms, serve_span_ms, serve_ms, idle_ms, first_piece_ms, open_ms, transit_ms, tail_ms, requests,
      capacity;
  int status = 0;
  for (int i = 0; i <= rounds && status == 0; ++i) {
    const uint32_t index = kFirstSegment + static_cast<uint32_t>(i);
    a.Trigger("complete_" + std::to_string(index));
    json b_status;
    const bool arrived = testsupport::WaitUntil(
        [&] {
          b_status = b.Status();
          return b.Stamp(b_status, "completed_us", index).has_value();
        },
        20s, 2ms);
    const auto https = Fetch(curl, body);
    if (!arrived || !https) {
      b_status.erase("received");
      std::fprintf(stderr, "round %d: %s\nB: %s\n", i, arrived ? "the HTTPS GET failed" : "B did not get the segment",
                   b_status.dump().c_str());
      status = 1;
      break;
    }
    if (b_status.value("mismatched", 1) != 0) {
      std::fprintf(stderr, "B opened pieces that differ from what A sealed\n");
      status = 1;
      break;
    }
    const json a_status = a.Status();
    const int64_t requested = *b.Stamp(b_status, "requested_us", index);
    const int64_t completed = *b.Stamp(b_status, "completed_us", index);
    const auto announced = a.Stamp(a_status, "completed_us", index);
    if (i == 0) continue;  // warm-up: connections, request capacity
    peer_ms.push_back((completed - requested) / 1000.0);
    https_ms.push_back(*https * 1000.0);
    if (announced) announce_ms.push_back((completed - *announced) / 1000.0);
    const std::string key = std::to_string(index);
    const json a_stage = a_status.value("stages", json::object()).value(key, json::object());
    const json b_stage = b_status.value("stages", json::object()).value(key, json::object());
    const int64_t first_request = a_stage.value("first_request_us", int64_t{0});
    const int64_t last_queued = a_stage.value("last_queued_us", int64_t{0});
    if (first_request != 0 && last_queued != 0) {
      ask_ms.push_back((first_request - requested) / 1000.0);
      serve_span_ms.push_back((last_queued - first_request) / 1000.0);
      serve_ms.push_back(a_stage.value("serve_us", int64_t{0}) / 1000.0);
      idle_ms.push_back(a_stage.value("idle_us", int64_t{0}) / 1000.0);
      requests.push_back(a_stage.value("requests", 0));
      const json b_capacity = b_status.value("capacity", json::object());
      for (const auto& [peer, peer_capacity] : b_capacity.items()) capacity.push_back(peer_capacity.get<double>());
      first_piece_ms.push_back((b_stage.value("first_piece_us", first_request) - first_request) / 1000.0);
      open_ms.push_back(b_stage.value("open_us", int64_t{0}) / 1000.0);
      transit_ms.push_back(b_stage.value("transit_us", int64_t{0}) / 1000.0 / kPieces);
      tail_ms.push_back((completed - last_queued) / 1000.0);
    }
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  if (status != 0) return status;

  const double peer = Median(peer_ms), https = Median(https_ms);
  std::printf("4 MiB segment, %u-byte pieces, %d rounds after one warm-up (medians)\n", kPieceSize, rounds);
  std::printf("peer transfer (HAVE -> MPREQ -> sealed PRES -> opened): %8.2f ms  (min %.2f, max %.2f)\n", peer,
              *std::min_element(peer_ms.begin(), peer_ms.end()), *std::max_element(peer_ms.begin(), peer_ms.end()));
  std::printf("  completed on A -> complete on B:                       %8.2f ms\n", Median(announce_ms));
  std::printf("  stages (medians): B asks -> A sees the request         %8.2f ms\n", Median(ask_ms));
  std::printf("                    A serving, first request -> last piece queued %8.2f ms\n", Median(serve_span_ms));
  std::printf("                      of which sealing and queueing on A  %8.2f ms\n", Median(serve_ms));
  std::printf("                      of which A waiting for a request    %8.2f ms\n", Median(idle_ms));
  std::printf("                      requests A answered (MPREQ, PREQ)   %8.0f  (B's capacity for A %.0f)\n",
              Median(requests), Median(capacity));
  std::printf("                    A's first request -> B's first piece  %8.2f ms\n", Median(first_piece_ms));
  std::printf("                    opening on B                         %8.2f ms\n", Median(open_ms));
  std::printf("                    a piece from A's response to B        %8.2f ms  (mean per piece)\n",
              Median(transit_ms));
  std::printf("                    A's last piece queued -> B complete   %8.2f ms\n", Median(tail_ms));
  std::printf("HTTPS GET from the origin imitation (kept-alive):       %8.2f ms  (min %.2f, max %.2f)\n", https,
              *std::min_element(https_ms.begin(), https_ms.end()), *std::max_element(https_ms.begin(), https_ms.end()));
  const double ratio = https > 0 ? peer / https : 0.0;
  std::printf("ratio peer/https: %.2f  (goal <= 1)\n", ratio);
  bench_goal::Print("scheduler_transfer_bench:peer/https", ratio, "<=1", https > 0 && ratio <= 1);
  return 0;
}
