// An engine process of the UPnP tests: runs the port-mapping check, reports it, waits
// for the test's go-file and shuts down as an engine does.
//
//   wex_upnp_engine (--url URL | --ssdp) --go FILE [--base N] [--delay MS]
//                   [--settle MS] [--force 0|1] [--log FILE]
//
// Prints "check=N lan=ADDRESS ports=P,P,..." (ports=none when nothing is mapped),
// then "released" after ReleaseAvailPortList(force).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "wex/file_log.h"
#include "wex/upnp_wrapper.h"

namespace {

void WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CUPnPOptions options = CUPnPOptions::OldEngine();
  std::string go;
  bool force = false;
  bool ssdp = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ssdp") {
      ssdp = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    std::string value = argv[++i];
    if (arg == "--url") options.description_url = value;
    else if (arg == "--go") go = value;
    else if (arg == "--base") options.base_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (arg == "--delay") options.discovery_delay_ms = std::atoi(value.c_str());
    else if (arg == "--settle") options.settle_ms = std::atoi(value.c_str());
    else if (arg == "--force") force = value == "1";
    else if (arg == "--log") {
      CWexLog::Get()->Open(value);
      CWexLog::Get()->SetMaxLevel(kWexLogInfo);
    } else {
      return 2;
    }
  }
  if (go.empty() || (options.description_url.empty() && !ssdp)) return 2;

  CUPnPWrapper* upnp = CUPnPWrapper::GetInstance(options);
  int check = upnp->DoCheck();
  std::vector<uint16_t> ports;
  upnp->GetMappedPorts(ports);
  std::string list;
  for (uint16_t p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
  std::printf("check=%d lan=%s ports=%s\n", check, upnp->lan_address().c_str(), list.empty() ? "none" : list.c_str());
  std::fflush(stdout);

  WaitForFile(go);
  upnp->ReleaseAvailPortList(force);
  CUPnPWrapper::DeleteInstance();
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
