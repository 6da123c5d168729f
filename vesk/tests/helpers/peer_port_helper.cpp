// Another engine process for the port tests: sets up the peer port range for the client
// id given as its argument, takes its group in the session's local port table, prints
// "port=<first port>" and then waits to be ended.
#include <cstdio>
#include <string>
#include <thread>

#include "peer/peer_port.h"
#include "wex/upnp_wrapper.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vesk::PeerPortBase(argv[1]);
  CUPnPWrapper* upnp = CUPnPWrapper::ExistingInstance();
  if (upnp == nullptr) return 3;
  const uint16_t port = upnp->port_map().Allocate({}, "127.0.0.1");
  std::printf("port=%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
