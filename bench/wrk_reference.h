// What the loopback-server benchmarks share: wrk's requests per second against a port,
// and nginx serving a folder on loopback as the reference, both as child processes.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/process.h"

namespace bench_support {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Requests per second of `url_path` on the port, or nothing when wrk failed or saw an
// error status.
inline std::optional<double> Wrk(const std::filesystem::path& dir, uint16_t port, const std::string& url_path,
                                 bool keep_alive, int seconds, int connections) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s"};
  if (!keep_alive) argv.insert(argv.end(), {"-H", "Connection: close"});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + url_path);
  static int run = 0;
  auto out = dir / ("wrk" + std::to_string(++run) + ".txt");
  auto child = testsupport::ChildProcess::Start(argv, {}, out);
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

// nginx serving `dir`/www on 127.0.0.1:`port` for as long as it lives, started once its
// pid file is written. It ends with SIGQUIT and a wait: a killed master leaves its
// workers behind.
class Nginx {
 public:
  static std::unique_ptr<Nginx> Start(const std::filesystem::path& dir, uint16_t port) {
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
    auto process = testsupport::ChildProcess::Start(
        {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"}, {},
        dir / "logs/nginx.out");
    if (!process) return nullptr;
    std::unique_ptr<Nginx> nginx(new Nginx(std::move(*process)));
    testsupport::WaitUntil([&] { return std::filesystem::exists(dir / "nginx.pid"); }, std::chrono::seconds(10));
    return nginx;
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() {
    process_.Kill(SIGQUIT);
    process_.Wait(std::chrono::seconds(10));
  }

 private:
  explicit Nginx(testsupport::ChildProcess process) : process_(std::move(process)) {}
  testsupport::ChildProcess process_;
};

// Writes `bytes` as `dir`/www/`url_path`, readable by nginx's workers (they drop privileges).
inline void PlaceFile(const std::filesystem::path& dir, const std::string& url_path, const std::string& bytes) {
  auto file = dir / "www" / url_path.substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  for (auto p = file.parent_path(); p != dir.parent_path(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
}

}  // namespace bench_support
