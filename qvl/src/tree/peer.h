// CQVLPeer: one remote party of the engine (addresses, port, ids, attribute bits, its TCP
// socket and the text every log line names it by). Candidates, parents and children
// derive from it; list handlers create plain records of it. The creator fills the fields
// before it hands the record to another thread; the owner deletes it when no other
// thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wex/locks.h"
#include "wex/socket.h"
#include "wex/steady_clock.h"

namespace qvl {

class CQVLChannel;

inline constexpr uint64_t kUnsetId = 0xFFFFFFFFFFFFFFFFull;

class CQVLPeer {
 public:
  explicit CQVLPeer(CQVLChannel* owner = nullptr, wex::SteadyClock clock = wex::SteadyNowNs);
  // Copies the addresses, port, ids, owner, attributes and clock; the copy gets its own
  // locks and an unconnected socket, and forms its own text.
  CQVLPeer(const CQVLPeer& other) : CQVLPeer(other, other.clock_) {}
  // The same copy, reading time from `clock`.
  CQVLPeer(const CQVLPeer& other, wex::SteadyClock clock);
  CQVLPeer& operator=(const CQVLPeer&) = delete;
  // Closes a socket handle that is still open.
  virtual ~CQVLPeer();

  // Address equality: a non-empty IPv4 text equal to the other's, or else a non-empty
  // IPv6 text equal to the other's. Exact and case-sensitive; the port does not count.
  bool IsEqual(const CQVLPeer& other) const;
  // Whether `address` is this peer's IPv4 or IPv6 text; false for null or empty.
  bool IsEqual(const char16_t* address) const;
  // The exact party: address equality and both ids.
  bool IsSamePeer(const CQVLPeer& other) const {
    return IsEqual(other) && channelId == other.channelId && peerId == other.peerId;
  }

  // "%lld@[%s(%s)]:%d" of peer id, IPv4, IPv6 and port, formed on the first call and kept
  // as it was then; valid while the peer lives.
  const std::string& ToString() const;

  // Milliseconds of the peer's clock.
  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  const wex::SteadyClock& clock() const { return clock_; }

  std::u16string ipv4;
  std::u16string ipv6;  // empty when the peer has none
  uint16_t port = 0;
  uint64_t channelId = kUnsetId;
  uint64_t peerId = kUnsetId;  // 0 for a relay server
  std::unique_ptr<CWexSocket> socket;
  CQVLChannel* channel = nullptr;        // not owned
  uint64_t createdTick = 0;              // ms
  uint64_t attr = 0;

 private:
  wex::SteadyClock clock_;
  mutable std::string text_;
  mutable CWexCritSec textLock_;
};

// Narrow text of an address (the address texts are ASCII numeric literals; anything else
// shows as '?').
std::string AddressText(const std::u16string& address);

// The one address a connected party has, as its connection gave it: its IPv4 text, else
// its IPv6 text. What caps and counts per source are keyed by.
std::string ConnectionAddress(const CQVLPeer& peer);

}  // namespace qvl
