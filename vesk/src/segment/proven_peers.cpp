/*
 * Keeps three sets of peer ids under one lock: proven, caught lying, and on trial. Verdicts and
 * trials are separate, so neither Prove nor Forget ends a trial; EndTrial has to be called as
 * well.
 */
#include "segment/proven_peers.h"

namespace vesk {

void ProvenPeers::Prove(const std::vector<std::string>& peers) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& peer : peers)
    if (proven_.size() < kMaxPeers && lied_.count(peer) == 0) proven_.insert(peer);
}

void ProvenPeers::Forget(const std::vector<std::string>& peers) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& peer : peers) {
    proven_.erase(peer);
    if (lied_.size() < kMaxPeers) lied_.insert(peer);
  }
}

// An empty list counts as proven.
bool ProvenPeers::AllProven(const std::vector<std::string>& peers) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& peer : peers)
    if (proven_.count(peer) == 0) return false;
  return true;
}

bool ProvenPeers::IsProven(const std::string& peer) const {
  std::lock_guard<std::mutex> hold(lock_);
  return proven_.count(peer) != 0;
}

bool ProvenPeers::StartTrial(const std::vector<std::string>& peers) {
  std::lock_guard<std::mutex> hold(lock_);
  bool untried = false;
  // Test and insertion share one lock hold, so two segments cannot both start the same peer's
  // trial. With A proven and B on trial, {A, B} gives false, while {B, C} gives true and adds C.
  for (const std::string& peer : peers)
    if (proven_.count(peer) == 0 && on_trial_.count(peer) == 0) untried = true;
  if (!untried) return false;
  for (const std::string& peer : peers)
    if (proven_.count(peer) == 0 && on_trial_.size() < kMaxPeers) on_trial_.insert(peer);
  return true;
}

void ProvenPeers::EndTrial(const std::vector<std::string>& peers) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& peer : peers) on_trial_.erase(peer);
}

}  // namespace vesk
