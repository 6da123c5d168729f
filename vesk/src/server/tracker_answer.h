// Reading the tracker's answers, which the tracker client passes on unchanged as bytes:
// the peer list {"peers":[{"id":text,"public_ip":text,"port":number},...]} and the
// registration answer (a JSON object, "code" 3001 being the one worth a DEBUG dump).
// Pure functions over the body; the peer side of a channel acts on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

struct TrackerPeerEntry {
  std::string id;
  nlohmann::json public_ip;  // as the tracker sent it (a candidate copies it unchanged)
  nlohmann::json port;
  // Both are of the expected kind: a text and an integer 1..65535.
  bool well_formed = false;
};

struct PeerListAnswer {
  bool parsed = false;  // the body is JSON
  std::optional<nlohmann::json> document;  // the parsed body, for a DEBUG dump
  std::vector<TrackerPeerEntry> peers;     // in order, up to the first element without a text "id"
  std::vector<std::string> problems;       // what was wrong, for a log line (no body text)
};
PeerListAnswer ParsePeerListAnswer(std::span<const uint8_t> body);

struct RegisterAnswer {
  bool parsed = false;
  std::optional<nlohmann::json> document;
  std::optional<int64_t> code;  // the integral member "code"
};
RegisterAnswer ParseRegisterAnswer(std::span<const uint8_t> body);

}  // namespace vesk
