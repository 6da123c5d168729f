/*
 * Reads the tracker's peer list and registration bodies into structs, treating malformed JSON as a
 * result and not as an exception. Both functions parse through ParseBody, take over the members
 * that have the expected type and leave the rest at their defaults, then hand the whole document
 * to the answer. The peer list also collects texts saying what was wrong, which the caller can
 * log.
 */
#include "server/tracker_answer.h"

#include <limits>

namespace vesk {
namespace {

using nlohmann::json;

// Enough to say what is wrong with a list without one line per broken element.
constexpr size_t kMaxProblems = 8;

// The last argument turns exceptions off: broken JSON, an empty body included, comes back as a
// discarded value that the callers test for.
json ParseBody(std::span<const uint8_t> body) {
  return json::parse(body.begin(), body.end(), nullptr, false);
}

void Note(std::vector<std::string>& problems, std::string problem) {
  if (problems.size() < kMaxProblems) problems.push_back(std::move(problem));
}

// The library counts unsigned numbers as integers too, so the unsigned case goes first and huge
// values are not read as int64_t. 65535 passes; 0, 65536, -1, 80.0 and "80" do not.
bool IsPort(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= 65535;
  if (value.is_number_integer()) return value.get<int64_t>() >= 1 && value.get<int64_t>() <= 65535;
  return false;
}

}  // namespace

PeerListAnswer ParsePeerListAnswer(std::span<const uint8_t> body) {
  PeerListAnswer answer;
  json document = ParseBody(body);
  if (document.is_discarded()) {
    answer.problems.push_back("peer list is not JSON (" + std::to_string(body.size()) + " bytes)");
    return answer;
  }
  answer.parsed = true;
  const json* peers = nullptr;
  if (!document.is_object()) {
    answer.problems.push_back("peer list is not a JSON object");
  } else if (auto it = document.find("peers"); it == document.end()) {
    answer.problems.push_back("peer list has no \"peers\"");
  } else if (!it->is_array()) {
    answer.problems.push_back("\"peers\" is not an array");
  } else {
    peers = &*it;
  }
  if (peers) {
    size_t index = 0;
    for (const json& element : *peers) {
      const json* id = element.is_object() && element.contains("id") ? &element["id"] : nullptr;
      if (!id || !id->is_string()) {
        Note(answer.problems, "peer " + std::to_string(index) + " has no text \"id\"; the rest is skipped");
        // Peers read so far are kept. In a list of three whose second element has no text "id",
        // the answer holds one peer and one problem, and the third is not looked at.
        break;
      }
      TrackerPeerEntry entry;
      entry.id = id->get<std::string>();
      if (auto ip = element.find("public_ip"); ip != element.end()) entry.public_ip = *ip;
      if (auto port = element.find("port"); port != element.end()) entry.port = *port;
      // A missing member is still a JSON null here and fails the test. Unlike a missing id, this
      // only clears the flag: the entry stays in the list and reading goes on.
      entry.well_formed = entry.public_ip.is_string() && IsPort(entry.port);
      if (!entry.well_formed) {
        Note(answer.problems, "peer " + std::to_string(index) + " has no text \"public_ip\" or port 1..65535");
      }
      answer.peers.push_back(std::move(entry));
      ++index;
    }
  }
  // Moved last, because `peers` and the iterators above point into `document`.
  answer.document = std::move(document);
  return answer;
}

RegisterAnswer ParseRegisterAnswer(std::span<const uint8_t> body) {
  RegisterAnswer answer;
  json document = ParseBody(body);
  if (document.is_discarded()) return answer;
  answer.parsed = true;
  if (document.is_object()) {
    if (auto it = document.find("code"); it != document.end()) {
      if (it->is_number_unsigned()) {
        // A value above the int64_t maximum, such as 2^63, leaves `code` empty instead of wrapping
        // to a negative number. 3001 is stored; 3001.0 and "3001" are not integers and leave it
        // empty too.
        if (it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
          answer.code = static_cast<int64_t>(it->get<uint64_t>());
        }
      } else if (it->is_number_integer()) {
        answer.code = it->get<int64_t>();
      }
    }
  }
  answer.document = std::move(document);
  return answer;
}

}  // namespace vesk
