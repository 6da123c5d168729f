/*
 * Loads two loopback servers from a thread of its own: slow connections to both stay open while
 * create requests with foreign page headers alternate between them, and the answers are counted by
 * status. Stop() cuts both loops short.
 */
#include "testing/swarm/hostile_phase.h"

#include <utility>
#include <vector>

#include "testing/hostile_page.h"

namespace testsupport::swarm {

// The thread starts inside the initializer list, so thread_ must be declared after every member
// Run() uses.
HostilePhase::HostilePhase(HostileTargets targets) : targets_(std::move(targets)), thread_([this] { Run(); }) {}

HostilePhase::~HostilePhase() { Stop(); }

void HostilePhase::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void HostilePhase::Run() {
  const auto begin = std::chrono::steady_clock::now();
  {
    // The inner block destroys both sets of connections before done_ is set.
    SlowConnections slow_manager(targets_.manager_port, kSlowConnections);
    SlowConnections slow_streamer(targets_.streamer_port, kSlowConnections);
    const std::vector<std::vector<std::string>> pages = ForeignPageHeaders(targets_.page_origin);
    const std::string paths[] = {"/v4/hls/create?protocol=hls&" + targets_.create_query,
                                 "/create?protocol=hls&" + targets_.create_query};
    const uint16_t ports[] = {targets_.manager_port, targets_.streamer_port};
    for (int n = 0; n < kCreates && !stopping_; ++n) {
      // Even n takes the manager, odd the streamer; halving n sends each header set to both, so 2
      // and 3 share set 1.
      const size_t target = static_cast<size_t>(n) % 2;
      const int status =
          LoopbackGetStatus(ports[target], paths[target], pages[static_cast<size_t>(n) / 2 % pages.size()],
                            std::chrono::seconds(10));
      slow_ = slow_manager.opened() + slow_streamer.opened();
      ++creates_;
      if (status == 403) ++refused_;
      if (status >= 200 && status < 300) ++accepted_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!stopping_ && std::chrono::steady_clock::now() - begin < kHold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      slow_ = slow_manager.opened() + slow_streamer.opened();
    }
  }
  done_ = true;
}

}  // namespace testsupport::swarm
