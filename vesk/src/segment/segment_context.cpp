/*
 * Holds what is known of one segment and how far each value is believed. One lock guards the name,
 * origin, checksum with its trust, and the claims, and the getters return copies made under it.
 * Size and its trust are atomics stored outside that lock, so they do not change in one step with
 * the checksum. Claims gather until Settle compares them with the final values and clears them.
 */
#include "segment/segment_context.h"

#include <algorithm>

namespace vesk {

// Trust follows host_added: a size of 5000 is Trusted with 1 and Peer with 0, while a size of 0 is
// None either way. An origin that comes without the host is dropped.
SegmentContext::SegmentContext(uint32_t index, uint32_t size, uint32_t duration, bool server_download_only,
                               int64_t created_time, SegmentSource source, uint8_t host_added, std::string name,
                               std::string checksum, std::string origin)
    : index(index),
      size(size),
      size_trust(size == 0 ? Trust::None : host_added != 0 ? Trust::Trusted : Trust::Peer),
      duration(duration),
      created_time(created_time),
      server_download_only(server_download_only),
      source(source),
      host_added(host_added),
      name_(std::move(name)),
      origin_(host_added != 0 ? std::move(origin) : std::string()),
      located_(host_added != 0),
      checksum_(std::move(checksum)) {
  // Tests the member, because the parameter has been moved from by now.
  checksum_trust_ = checksum_.empty() ? Trust::None : host_added != 0 ? Trust::Trusted : Trust::Peer;
}

std::string SegmentContext::checksum() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return checksum_;
}

Trust SegmentContext::checksum_trust() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return checksum_trust_;
}

void SegmentContext::set_checksum(std::string value, Trust trust) {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  checksum_ = std::move(value);
  // An empty checksum gets None whatever `trust` says, so no trust is ever recorded here for a
  // missing value.
  checksum_trust_ = checksum_.empty() ? Trust::None : trust;
}

void SegmentContext::ForgetChecksum() { set_checksum({}, Trust::None); }

std::string SegmentContext::name() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return name_;
}

std::string SegmentContext::origin() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return origin_;
}

bool SegmentContext::located() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return located_;
}

void SegmentContext::Locate(std::string name, std::string origin) {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  name_ = std::move(name);
  origin_ = std::move(origin);
  located_ = true;
}

void SegmentContext::AddClaim(const std::string& peer_id, const std::string& checksum, uint32_t size) {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  // Once eight claims are held, a further peer is ignored; a peer's first claim stands and its
  // later ones are dropped.
  if (claims_.size() >= kMaxClaims) return;
  for (const PeerClaim& claim : claims_)
    if (claim.peer_id == peer_id) return;
  claims_.push_back(PeerClaim{peer_id, checksum, size});
}

std::vector<PeerClaim> SegmentContext::claims() const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  return claims_;
}

std::vector<std::string> SegmentContext::Settle(const std::string& checksum, uint32_t settled_size) {
  std::vector<std::string> liars;
  {
    std::lock_guard<std::mutex> hold(checksum_lock_);
    checksum_ = checksum;
    checksum_trust_ = Trust::Trusted;
    // Either difference is enough: with a settled size of 5000, a claim of the right checksum but
    // 4800 bytes is named too.
    for (const PeerClaim& claim : claims_)
      if (claim.checksum != checksum || claim.size != settled_size) liars.push_back(claim.peer_id);
    // Cleared so that a second Settle does not name the same peers again.
    claims_.clear();
  }
  size = settled_size;
  size_trust = Trust::Trusted;
  return liars;
}

void SegmentContext::SetChecked(const std::string& checksum, uint32_t checked_size) {
  {
    std::lock_guard<std::mutex> hold(checksum_lock_);
    checksum_ = checksum;
    checksum_trust_ = Trust::Checked;
  }
  size = checked_size;
  size_trust = Trust::Trusted;  // the spot check's answer gave the origin's total
}

// Compares the checksum alone, not the size as Settle does, and keeps the claims.
std::vector<std::string> SegmentContext::ClaimantsOf(const std::string& checksum) const {
  std::lock_guard<std::mutex> hold(checksum_lock_);
  std::vector<std::string> peers;
  for (const PeerClaim& claim : claims_)
    if (claim.checksum == checksum) peers.push_back(claim.peer_id);
  return peers;
}

bool IsWellFormedChecksum(const std::string& text) {
  // Uppercase digits fail below as well, since checksums are compared as plain strings and "AB"
  // would not equal "ab".
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vesk
