// What one agent took from where, counted from the outside: from the request log of the
// media origin that serves only that agent, and from the records the agents send to the
// log service. Pure functions over what the imitations recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/operator/https_imitation.h"
#include "testing/operator/log_service.h"

namespace testsupport::swarm {

struct OriginTally {
  uint64_t engine_segments = 0;  // segment GETs of the engine (whole or ranged)
  uint64_t engine_bytes = 0;
  uint64_t direct_segments = 0;  // the agent's own direct GETs: the engine had nothing in time
  uint64_t direct_bytes = 0;
  uint64_t playlists = 0;         // playlist GETs, both paths
  uint64_t direct_playlists = 0;
  std::set<std::string> direct_names;  // paths of the segments fetched directly
  uint64_t engine_names = 0;       // distinct segments the engines fetched
  uint64_t engine_name_bytes = 0;  // their sizes: engine_bytes / this = times each was served
};

// The agent's direct path speaks with its own HTTP library, which names itself in
// "User-Agent"; the engine's client sends none.
bool IsDirectPathRequest(const imitation::RecordedRequest& request);

// `size_of` answers the size of the file at a request path (nothing when unknown).
OriginTally TallyOrigin(const std::vector<imitation::RecordedRequest>& requests,
                        const std::function<std::optional<uint64_t>(const std::string&)>& size_of);

// The engines' segments grouped by when the origin first answered a request for each
// (windows of `window` from `start`), and how many times the origin served each of a
// window's segments in all (their bytes over their sizes): the origin's load over time.
struct OriginWindow {
  int64_t from_ms = 0;  // since `start`
  uint64_t segments = 0;
  double served_per_segment = 0;
};
std::vector<OriginWindow> ServedPerSegmentOverTime(
    const std::vector<imitation::RecordedRequest>& requests,
    const std::function<std::optional<uint64_t>(const std::string&)>& size_of,
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds window);

struct ReportTally {
  uint64_t segments = 0;      // per-segment statistic records
  uint64_t peer_bytes = 0;    // their "download_peer"
  uint64_t origin_bytes = 0;  // their "download_origin"
  uint64_t direct_buffers = 0;  // "agent_download" records: segments served by the direct path
};

// Per client id. A segment reported more than once counts once (the last report).
std::map<std::string, ReportTally> TallyReports(const std::vector<imitation::ReceivedLog>& records);

// A swarm's totals over its peers' tallies. Each segment comes from the origin at least
// once, so with N peers at most 1 - 1/N of the bytes can come from peers: the ceiling.
struct SwarmShare {
  uint64_t peer_bytes = 0;
  uint64_t origin_bytes = 0;
  uint64_t late = 0;  // direct buffers
  size_t peers = 0;
  double share = 0;    // peer bytes over all
  double ceiling = 0;
};
SwarmShare ShareOf(const std::map<std::string, ReportTally>& tallies, const std::vector<std::string>& peers);

}  // namespace testsupport::swarm
