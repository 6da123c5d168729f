// operator_imitation <configuration.json>
// Serves the imitations the configuration names on loopback, prints one line per service
// ("tracker=https://127.0.0.1:<port>", ...) and "ready", and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "testing/operator/operator_set.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: operator_imitation <configuration.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "operator_imitation: cannot read " << argv[1] << "\n";
    return 2;
  }
  auto config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded()) {
    std::cerr << "operator_imitation: " << argv[1] << " is not valid JSON\n";
    return 2;
  }

  // Block the stop signals before any server thread exists, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  testsupport::imitation::OperatorSet services;
  std::string error;
  auto base_dir = std::filesystem::absolute(argv[1]).parent_path();
  if (!services.Start(config, base_dir, error)) {
    std::cerr << "operator_imitation: " << error << "\n";
    return 1;
  }
  for (const auto& line : services.Describe()) std::cout << line << "\n";
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  services.Stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
