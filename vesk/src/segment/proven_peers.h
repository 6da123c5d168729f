// vesk::ProvenPeers: the peers whose pieces this channel has seen proven good by the
// origin's own bytes or the host's checksum. Until a peer is proven, a segment carrying
// its pieces against a checksum only peers announced is compared whole with the origin's
// copy (its trial, one at a time: the peer's other segments wait for the verdict until
// the origin is asked for them); afterwards a spot check of part of it suffices. Bounded
// (a peer past the bound stays unproven). Owned by the segment builders' map, shared
// with its builders.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {

class ProvenPeers {
 public:
  static constexpr size_t kMaxPeers = 4096;

  void Prove(const std::vector<std::string>& peers);
  // A liar is never proven again.
  void Forget(const std::vector<std::string>& peers);
  bool AllProven(const std::vector<std::string>& peers) const;
  bool IsProven(const std::string& peer) const;
  // Whether a segment with pieces of `peers` is to be compared whole now: true, and the
  // unproven ones put on trial, unless each unproven one is on trial already.
  bool StartTrial(const std::vector<std::string>& peers);
  // The trial of `peers` is over (proven, caught, or its segment went away).
  void EndTrial(const std::vector<std::string>& peers);

 private:
  mutable std::mutex lock_;
  std::set<std::string, std::less<>> proven_;
  std::set<std::string, std::less<>> lied_;
  std::set<std::string, std::less<>> on_trial_;
};

}  // namespace vesk
