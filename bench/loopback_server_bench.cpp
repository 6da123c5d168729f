// The agent's loopback server answering a 2 MiB segment under wrk, beside nginx serving
// the same file on loopback in the same run, with keep-alive connections and with a new
// connection per request. Prints requests per second of both and their ratios (agent /
// nginx; the goal is 0.5 or more) and the agent's keep-alive / new-connection ratio (the
// goal is 1 or more). Needs wrk and nginx; arguments: [seconds per run] [connections].
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "coordinator/coordinator.h"
#include "server/http_server.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr size_t kSegmentSize = 2 << 20;
const char kSegmentPath[] = "/fennlive/u1/main/p1/seg1.ts";

// A stream whose every segment is the same bytes, as an engine holding it would give.
class FixedCoordinator : public vesk::Coordinator {
 public:
  explicit FixedCoordinator(const std::string& segment) : segment_(segment) {}
  void OnResponse(std::string_view) override {}
  void OnFailed() override {}
  void SetLocation(std::string, std::string) override {}
  vesk::PlaylistResult GetPlaylist() override { return {"#EXTM3U\n", std::nullopt}; }
  std::string GetChunk(std::string_view) override { return segment_; }
  bool IsExpired() const override { return false; }

 private:
  const std::string& segment_;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<double> Wrk(const std::filesystem::path& dir, uint16_t port, bool keep_alive, int seconds,
                          int connections) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s"};
  if (!keep_alive) argv.insert(argv.end(), {"-H", "Connection: close"});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + kSegmentPath);
  static int run = 0;
  auto out = dir / ("wrk" + std::to_string(++run) + ".txt");
  auto child = ChildProcess::Start(argv, {}, out);
  if (!child || child->Wait(std::chrono::seconds(seconds + 60)) != 0) return std::nullopt;
  std::string text = ReadFile(out);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
  if (text.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw error statuses from port %u:\n%s\n", port, text.c_str());
    return std::nullopt;
  }
  return std::stod(match[1]);
}

std::optional<ChildProcess> StartNginx(const std::filesystem::path& dir, uint16_t port) {
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "nginx.conf") << "worker_processes 2;\n"
                                       "pid " << (dir / "nginx.pid").string() << ";\n"
                                       "error_log " << (dir / "logs/error.log").string() << ";\n"
                                       "events { worker_connections 1024; }\n"
                                       "http {\n"
                                       "  access_log off;\n"
                                       "  sendfile on;\n"
                                       "  keepalive_requests 100000;\n"
                                       "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                       "  server {\n"
                                       "    listen 127.0.0.1:" << port << ";\n"
                                       "    root " << (dir / "www").string() << ";\n"
                                       "  }\n"
                                       "}\n";
  return ChildProcess::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                             {}, dir / "logs/nginx.out");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  testsupport::TempDir dir("loopback-bench");
  std::string segment(kSegmentSize, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 131 + 17);
  auto file = dir.path() / "www" / std::string(kSegmentPath).substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << segment;
  // nginx's workers drop privileges: they must be able to read the file.
  for (auto p = file.parent_path(); p != dir.path().parent_path(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));

  // The exchange log is written as in production, to a sink that costs no terminal.
  std::ofstream sink("/dev/null");
  vesk::HttpServerOptions options;
  options.port = testsupport::FreeLoopbackPort();
  options.exchange_log = &sink;
  vesk::CHTTPServer server([&](const vesk::StreamPath&) { return std::make_shared<FixedCoordinator>(segment); },
                           options);
  server.Initialize();
  if (!testsupport::WaitUntil([&] { return server.listening(); }, 10s)) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  vesk::StreamPath path;
  path.key = "u1_main_p1";
  server.AddCoordinator(path);

  uint16_t nginx_port = testsupport::FreeLoopbackPort();
  auto started = StartNginx(dir.path(), nginx_port);
  if (!started) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // A killed master leaves its workers behind: always ask it to quit and wait.
  struct NginxStop {
    ChildProcess& process;
    ~NginxStop() {
      process.Kill(SIGQUIT);
      process.Wait(10s);
    }
  } nginx{*started};
  testsupport::WaitUntil([&] { return std::filesystem::exists(dir.path() / "nginx.pid"); }, 10s);

  struct Row {
    const char* name;
    bool keep_alive;
  } rows[] = {{"keep-alive", true}, {"new connection", false}};
  double agent_rates[2] = {0, 0};
  std::printf("2 MiB segment, %d connections, %d s per run\n", connections, seconds);
  for (int i = 0; i < 2; ++i) {
    auto agent = Wrk(dir.path(), server.port(), rows[i].keep_alive, seconds, connections);
    auto reference = Wrk(dir.path(), nginx_port, rows[i].keep_alive, seconds, connections);
    if (!agent || !reference) {
      std::fprintf(stderr, "wrk failed (%s)\n", rows[i].name);
      return 1;
    }
    agent_rates[i] = *agent;
    std::printf("%-15s loopback server %10.1f req/s   nginx %10.1f req/s   ratio %.2f (goal >= 0.5)\n",
                rows[i].name, *agent, *reference, *agent / *reference);
  }
  std::printf("loopback server keep-alive / new connection: %.2f (goal >= 1)\n", agent_rates[0] / agent_rates[1]);
  server.Release();
  return 0;
}
