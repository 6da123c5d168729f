/*
 * Turns the origin's request records and the agents' log records into figures on how much of a
 * stream came from peers. TallyOrigin sorts requests by path ending and User-Agent and adds up the
 * bytes sent. ServedPerSegmentOverTime splits the same requests into time windows and runs
 * TallyOrigin on each group. TallyReports reduces the log records to one tally per client, which
 * ShareOf then adds up over a list of peers. No state is kept between calls, so a caller passes
 * the full records each time.
 */
#include "testing/swarm/origin_tally.h"

#include <tuple>

#include "testing/operator/byte_ranges.h"

namespace testsupport::swarm {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The bytes are derived from the status and the request's Range header: a 200 counts the whole
// file, a 206 the sum of its ranges, and other statuses count 0. Range ends are inclusive, so a
// range from 0 to 99 adds 99 - 0 + 1 = 100 bytes.
uint64_t AnsweredBytes(const imitation::RecordedRequest& request, uint64_t size) {
  if (request.status == 200) return size;
  if (request.status != 206) return 0;
  auto specs = imitation::ParseRangeHeader(request.Header("Range"));
  if (!specs) return 0;
  uint64_t bytes = 0;
  for (const auto& range : imitation::ResolveRanges(*specs, size)) bytes += range.last - range.first + 1;
  return bytes;
}

// A missing key, a negative number, a fraction or a string all give 0, so an odd field adds
// nothing to the sums.
uint64_t Number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

bool IsDirectPathRequest(const imitation::RecordedRequest& request) {
  // With 0 as the start position rfind can match only at the beginning, so this is a prefix test.
  return request.Header("User-Agent").rfind("cpp-httplib", 0) == 0;
}

OriginTally TallyOrigin(const std::vector<imitation::RecordedRequest>& requests,
                        const std::function<std::optional<uint64_t>(const std::string&)>& size_of) {
  OriginTally tally;
  std::set<std::string> engine_names;
  for (const auto& request : requests) {
    const bool direct = IsDirectPathRequest(request);
    if (EndsWith(request.path, ".m3u8")) {
      // A playlist counts whatever its status, and its bytes enter no sum.
      ++tally.playlists;
      if (direct) ++tally.direct_playlists;
      continue;
    }
    if (!EndsWith(request.path, ".ts") || request.status == 0) continue;
    // A segment whose size is not known counts as a request, but a 200 for it adds no bytes.
    const uint64_t size = size_of(request.path).value_or(0);
    uint64_t bytes = AnsweredBytes(request, size);
    if (direct) {
      ++tally.direct_segments;
      tally.direct_bytes += bytes;
      tally.direct_names.insert(request.path);
    } else {
      ++tally.engine_segments;
      tally.engine_bytes += bytes;
      // The insert succeeds once per path, so a segment's full size enters engine_name_bytes once
      // however many engines fetch it. Three whole fetches of one 1000-byte segment give 3000
      // engine_bytes over 1000 engine_name_bytes, or 3.0 served per segment.
      if (bytes > 0 && engine_names.insert(request.path).second) {
        ++tally.engine_names;
        tally.engine_name_bytes += size;
      }
    }
  }
  return tally;
}

std::vector<OriginWindow> ServedPerSegmentOverTime(
    const std::vector<imitation::RecordedRequest>& requests,
    const std::function<std::optional<uint64_t>(const std::string&)>& size_of,
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds window) {
  std::vector<OriginWindow> windows;
  // The window length is a divisor below.
  if (window.count() <= 0) return windows;
  // The window of each segment: that of the engines' first answered request for it.
  std::map<std::string, size_t> window_of;
  for (const auto& request : requests) {
    if (!EndsWith(request.path, ".ts") || request.status == 0 || IsDirectPathRequest(request)) continue;
    const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(request.received - start).count();
    // Requests from before the start go to window 0. With a window of 10000 ms, a request at 25000
    // ms falls in window 2.
    const size_t index = since < 0 ? 0 : static_cast<size_t>(since / window.count());
    auto [it, added] = window_of.emplace(request.path, index);
    // The records need not be in order of time: the earliest window wins.
    if (!added && index < it->second) it->second = index;
  }
  std::vector<std::vector<imitation::RecordedRequest>> grouped;
  for (const auto& request : requests) {
    // The second pass puts all engine requests for a segment into its one window, even those that
    // came much later, so its served bytes and its size stay in the same ratio.
    auto it = window_of.find(request.path);
    if (it == window_of.end() || IsDirectPathRequest(request)) continue;
    // Windows in which no segment was first asked for stay as empty groups and come out with 0
    // segments and a ratio of 0.0.
    if (grouped.size() <= it->second) grouped.resize(it->second + 1);
    grouped[it->second].push_back(request);
  }
  for (size_t i = 0; i < grouped.size(); ++i) {
    const OriginTally tally = TallyOrigin(grouped[i], size_of);
    OriginWindow entry;
    entry.from_ms = static_cast<int64_t>(i) * window.count();
    entry.segments = tally.engine_names;
    entry.served_per_segment = tally.engine_name_bytes == 0 ? 0.0
                                                            : static_cast<double>(tally.engine_bytes) /
                                                                  static_cast<double>(tally.engine_name_bytes);
    windows.push_back(entry);
  }
  return windows;
}

std::map<std::string, ReportTally> TallyReports(const std::vector<imitation::ReceivedLog>& records) {
  // (client, channel, index) -> (peer, origin) of the last report
  std::map<std::tuple<std::string, std::string, uint64_t>, std::pair<uint64_t, uint64_t>> segments;
  std::map<std::string, ReportTally> tallies;
  for (const auto& received : records) {
    const nlohmann::json& record = received.record;
    if (!record.is_object()) continue;
    const std::string client = record.value("client_id", "");
    const std::string type = record.value("type", "");
    auto logs = record.find("logs");
    if (client.empty() || logs == record.end() || !logs->is_array()) continue;
    for (const auto& entry : *logs) {
      if (!entry.is_object()) continue;
      if (type == "segment" && entry.contains("index")) {
        // Assignment replaces an earlier report of the same segment: 400 peer bytes reported first
        // and 1000 later count as 1000, not 1400.
        segments[{client, entry.value("channel", ""), Number(entry, "index")}] = {Number(entry, "download_peer"),
                                                                                  Number(entry, "download_origin")};
      } else if (type == "agent_download") {
        ++tallies[client].direct_buffers;
      }
    }
  }
  for (const auto& [key, bytes] : segments) {
    ReportTally& tally = tallies[std::get<0>(key)];
    ++tally.segments;
    tally.peer_bytes += bytes.first;
    tally.origin_bytes += bytes.second;
  }
  return tallies;
}

// A peer without a tally adds no bytes but still counts in peers, and so in the ceiling.
SwarmShare ShareOf(const std::map<std::string, ReportTally>& tallies, const std::vector<std::string>& peers) {
  SwarmShare out;
  out.peers = peers.size();
  for (const auto& peer : peers) {
    const auto it = tallies.find(peer);
    if (it == tallies.end()) continue;
    out.peer_bytes += it->second.peer_bytes;
    out.origin_bytes += it->second.origin_bytes;
    out.late += it->second.direct_buffers;
  }
  const uint64_t all = out.peer_bytes + out.origin_bytes;
  out.share = all == 0 ? 0.0 : static_cast<double>(out.peer_bytes) / static_cast<double>(all);
  // The ceiling is reached when the origin sends one copy for the whole group: with 4 peers it is
  // 1 - 1/4 = 0.75, and with a single peer 0.
  out.ceiling = peers.empty() ? 0.0 : 1.0 - 1.0 / static_cast<double>(peers.size());
  return out;
}

}  // namespace testsupport::swarm
