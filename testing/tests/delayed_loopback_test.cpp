/*
 * Measures what connecting and echoing over TCP cost inside a delayed loopback, and checks that
 * the rest of the process keeps its own network. One thread enters the namespace, runs the timed
 * connections there and leaves its results in locals of the test. The test reads them after the
 * join, so nothing needs a lock. The namespace and packet rules outside are read before that
 * thread starts and again after it ends, and a machine that does not permit the namespace skips
 * the test.
 */
#include "testing/delayed_loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/process.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test expects half of this each way, 20 ms. Times are checked only against this as a lower
// bound, so a slow machine does not fail it.
constexpr auto kRoundTrip = 40ms;
constexpr int kEchoes = 5;

// A network namespace belongs to a thread, so this asks for thread-self: /proc/self would show the
// main thread's. Returns 0 when the stat fails.
ino_t NamespaceOfThisThread() {
  struct stat info {};
  return stat("/proc/thread-self/ns/net", &info) == 0 ? info.st_ino : 0;
}

double MsSince(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

sockaddr_in Address(const char* ip) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// A connect that fails leaves connect_ms at -1, below the bound the test checks, and `error` stays
// empty only when every echo came back.
struct Trips {
  std::string error;
  double connect_ms = -1;
  std::vector<double> echo_ms;
};

// A TCP connection from `from` to `to`, and one-byte echoes over it, each timed.
Trips MeasureTrips(const char* from, const char* to) {
  Trips trips;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int server = -1;
  // The port is still 0 here, so bind picks a free one, and getsockname writes it back into this
  // same address for connect to use.
  sockaddr_in listening = Address(to);
  socklen_t size = sizeof listening;
  const sockaddr_in client_address = Address(from);
  // Bounds each receive at 30 seconds, so a byte that never arrives ends the echoes with an error
  // instead of hanging the test.
  const timeval upper_bound{30, 0};
  const int one = 1;
  const bool ready = listener >= 0 && client >= 0 &&
                     bind(listener, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&listening), &size) == 0 &&
                     bind(client, reinterpret_cast<const sockaddr*>(&client_address), sizeof client_address) == 0 &&
                     setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &upper_bound, sizeof upper_bound) == 0 &&
                     setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  if (ready) {
    const auto began = Clock::now();
    // The kernel completes the handshake from the listen backlog before accept is called, so one
    // thread can play both ends. The time covers the SYN and its answer, one round trip.
    if (connect(client, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) == 0) {
      trips.connect_ms = MsSince(began);
      server = accept(listener, nullptr, nullptr);
    }
  }
  if (server >= 0) {
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &upper_bound, sizeof upper_bound);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < kEchoes; ++i) {
      char byte = static_cast<char>('a' + i);
      const auto began = Clock::now();
      // The byte crosses once each way, and each receive waits out its half: 20 ms + 20 ms = 40
      // ms. TCP_NODELAY on both sockets keeps Nagle's algorithm from adding to that.
      if (send(client, &byte, 1, 0) != 1 || recv(server, &byte, 1, 0) != 1 || send(server, &byte, 1, 0) != 1 ||
          recv(client, &byte, 1, 0) != 1) {
        break;
      }
      trips.echo_ms.push_back(MsSince(began));
    }
  }
  // Read errno before the closes below, which may overwrite it.
  if (trips.echo_ms.size() != kEchoes) trips.error = std::string("the echo failed: ") + std::strerror(errno);
  for (int fd : {listener, client, server})
    if (fd >= 0) close(fd);
  return trips;
}

// The -w makes iptables wait for its lock when another process holds it, rather than fail at once.
std::string OutsideRawOutputRules() {
  TempDir dir("delayed-loopback-test");
  auto rules = ChildProcess::Start({"iptables", "-w", "-t", "raw", "-S", "OUTPUT"}, {}, dir.path() / "rules");
  if (!rules || rules->Wait(60s) != 0) return "(iptables failed)";
  std::ifstream in(dir.path() / "rules");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  const char* name;
  const char* from;
  const char* to;
};

TEST(DelayedLoopback, EveryRoundTripInsideCostsTheWholeAndNothingOutsideChanges) {
  const Case kCases[] = {
      {"one address", "127.0.0.1", "127.0.0.1"},
      {"two agents' addresses", "127.0.0.12", "127.0.0.40"},
  };
  const ino_t outside = NamespaceOfThisThread();
  const std::string outside_rules = OutsideRawOutputRules();
  bool permitted = true;
  std::string error;
  ino_t inside = 0;
  uint64_t packets = 0;
  std::vector<Trips> trips;
  // Only this thread, and what it starts, enters the namespace.
  std::thread([&] {
    DelayedLoopbackEntry entry = EnterDelayedLoopback(kRoundTrip);
    permitted = entry.permitted;
    error = entry.error;
    // Without a loopback the measurements are skipped, and the checks after the join decide
    // between a skip and a failure.
    if (!entry.loopback) return;
    inside = NamespaceOfThisThread();
    for (const Case& c : kCases) trips.push_back(MeasureTrips(c.from, c.to));
    // Counted after both cases: at least 2 * (2 + 2 * 5) = 24 packets. Acknowledgements and closes
    // can add more, so the check below is a lower bound.
    packets = entry.loopback->packets();
    EXPECT_EQ(entry.loopback->lost(), 0u);
    EXPECT_EQ(entry.loopback->one_way(), kRoundTrip / 2);
  }).join();
  // Only a missing permission skips; an error on a machine that permits the namespace fails the
  // test.
  if (!permitted) GTEST_SKIP() << "no delayed loopback on this machine: " << error;
  ASSERT_EQ(error, "");

  EXPECT_NE(inside, outside);
  EXPECT_EQ(NamespaceOfThisThread(), outside);
  EXPECT_EQ(OutsideRawOutputRules(), outside_rules);
  EXPECT_EQ(outside_rules.find("NFQUEUE"), std::string::npos) << outside_rules;
  // A connection and each echo: a SYN and its answer, a byte and its echo.
  EXPECT_GE(packets, trips.size() * (2 + 2 * kEchoes));
  const double round_trip_ms = std::chrono::duration<double, std::milli>(kRoundTrip).count();
  // Results were pushed in the order of kCases, so the index names the right case.
  for (size_t i = 0; i < trips.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(trips[i].error, "");
    EXPECT_GE(trips[i].connect_ms, round_trip_ms);
    ASSERT_EQ(trips[i].echo_ms.size(), static_cast<size_t>(kEchoes));
    for (double ms : trips[i].echo_ms) EXPECT_GE(ms, round_trip_ms);
  }
}

}  // namespace
}  // namespace testsupport
