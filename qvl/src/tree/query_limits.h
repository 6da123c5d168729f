// Anyone can connect to a node's listener and ask. These caps keep a prober or a flood of
// monitors from draining the node's upload: per source address and period, a number of
// answers of each kind and a number of probe bytes; a source that passes a cap is refused
// everything for a while. The same table bounds the parties a neighbour's gossip may
// introduce as candidates, and how often the node dials one address however many
// neighbours name it. The table of sources is bounded too, and a full table makes room
// for a newcomer: many addresses asking once each never lock new ones out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wex/steady_clock.h"

namespace qvl {

class QueryLimits {
 public:
  enum class Query : uint8_t { kProbe, kMemberList, kMonitor, kIntroduction, kDial };

  struct Caps {
    uint64_t period_ms = 10'000;
    uint32_t probes = 6;              // probe answers per period
    uint64_t probe_bytes = 4 * 65536;  // probe block bytes per period
    uint32_t member_lists = 6;
    uint32_t monitors = 6;
    uint32_t introductions = 8;       // parties one neighbour's gossip offers per period
    uint32_t dials = 6;               // connections this node opens to one address per period
    uint64_t refusal_ms = 60'000;     // how long a source that passed a cap is refused
    size_t sources = 1024;            // sources tracked at once
  };

  explicit QueryLimits(wex::SteadyClock clock = wex::SteadyNowNs) : QueryLimits(Caps{}, std::move(clock)) {}
  QueryLimits(Caps caps, wex::SteadyClock clock) : caps_(caps), clock_(std::move(clock)) {}

  // Whether `source` may have one more answer of `kind` (with `probe_bytes` of probe
  // block) now; counts it when it may.
  bool Admit(std::string_view source, Query kind, uint64_t probe_bytes = 0);
  // The caps of a table of dials: the address's next period is never taken away.
  static Caps DialCaps() {
    Caps caps;
    caps.refusal_ms = 0;
    return caps;
  }
  size_t SourceCount();
  // How many times Admit said no.
  uint64_t RefusedCount();

 private:
  struct Source {
    uint64_t window_start = 0;
    uint32_t probes = 0;
    uint64_t probe_bytes = 0;
    uint32_t member_lists = 0;
    uint32_t monitors = 0;
    uint32_t introductions = 0;
    uint32_t dials = 0;
    uint64_t refused_until = 0;
    uint64_t last_ms = 0;  // its last query
  };
  uint64_t NowMs() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  void DropIdle(uint64_t now);
  // Room for one more source in a full table: the source idle longest among those not
  // refused goes, else the refused one whose refusal ends first.
  void DropOne(uint64_t now);

  const Caps caps_;
  const wex::SteadyClock clock_;
  std::mutex lock_;
  std::unordered_map<std::string, Source> sources_;
  uint64_t refused_ = 0;
};

}  // namespace qvl
