// vesk::SegmentContext: the channel's description of one announced segment (where the
// origin keeps it, its size, checksum and play time, when and how it became known, and
// whom its checksum and size are believed from). Always held through a shared pointer by
// the context store, the scheduler, the segment builders and the download controller.
// The store and the builders change checksum, size, trust, location, created time, source
// and the host and dispute flags while other holders read them, so those fields are
// atomic and the checksum, its trust, the location and the peers' claims sit behind a
// small lock of their own. Where the segment lives is the host's word only: a peer's
// announcement names a segment by its index, and the origin is asked only at the location
// the host (or VOD metadata) gave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

// How a context became known; the download controller picks its peer wait by it.
enum class SegmentSource : uint8_t {
  Local = 0x80,          // the host (or VOD metadata), no earlier peer pre-announcement
  PreHaveDirect = 0x40,  // an earlier PHAVE straight from the peer that added it
  Peer = 0x01,           // a HAVE, a relayed PHAVE, or a duplicate announcement
};

// Whom a checksum or size is believed from. What a peer announces is a claim: it fills
// in what nobody else said and never takes the place of what the host said or what the
// origin's own bytes showed.
enum class Trust : uint8_t {
  None = 0,     // not known
  Peer = 1,     // a peer's announcement only
  Trusted = 2,  // the host, or the origin's bytes
  // Peer bytes that passed a spot check against the origin: good enough to play and to
  // pass on, never enough to blame anyone who disagrees (the origin's whole copy then
  // settles it).
  Checked = 3,
};

// One peer's announcement of the segment's checksum and size, kept until the segment's
// real checksum is known, so that the peers that lied can be named then.
struct PeerClaim {
  std::string peer_id;
  std::string checksum;
  uint32_t size = 0;
};

class SegmentContext {
 public:
  // Claims kept per segment; a peer past them is neither believed nor blamed.
  static constexpr size_t kMaxClaims = 8;

  // The host's checksum, size and location (host_added 1) are trusted as given; a peer's
  // checksum and size are claims, and its location is not one.
  SegmentContext(uint32_t index, uint32_t size, uint32_t duration, bool server_download_only,
                 int64_t created_time, SegmentSource source, uint8_t host_added, std::string name,
                 std::string checksum, std::string origin);
  SegmentContext(const SegmentContext&) = delete;
  SegmentContext& operator=(const SegmentContext&) = delete;

  // Lowercase hex MD5 of the whole segment; empty while nobody knows it.
  std::string checksum() const;
  Trust checksum_trust() const;
  void set_checksum(std::string value, Trust trust);
  // Nobody's checksum any more: it is to come from the origin's bytes. Claims stay.
  void ForgetChecksum();

  // The segment's name and its location at the origin, as the host gave them; empty
  // while only peers announced the segment.
  std::string name() const;
  std::string origin() const;
  bool located() const;
  // The host's name and location take the place of whatever was there.
  void Locate(std::string name, std::string origin);

  // Records the announcement of `peer_id` (bounded; one claim per peer).
  void AddClaim(const std::string& peer_id, const std::string& checksum, uint32_t size);
  std::vector<PeerClaim> claims() const;
  // The checksum and size are now known for sure (the host or the origin's bytes): stores
  // them as trusted, drops the claims and answers the peers whose claim disagrees with
  // them.
  std::vector<std::string> Settle(const std::string& checksum, uint32_t size);
  // Peer bytes with this checksum passed a spot check: stored as Checked; the claims stay
  // (the origin's whole copy may still have to name who lied) and nobody is blamed.
  void SetChecked(const std::string& checksum, uint32_t size);
  // The peers that claimed `checksum` (a checksum the origin's bytes just disproved).
  std::vector<std::string> ClaimantsOf(const std::string& checksum) const;

  const uint32_t index;
  std::atomic<uint32_t> size;          // bytes
  std::atomic<Trust> size_trust;
  const uint32_t duration;             // microseconds
  std::atomic<int64_t> created_time;   // server-synchronised microseconds since 1970
  const bool server_download_only;     // as announced (and relayed)
  // Peers disagreed about the segment, or its bytes failed a check: it comes from the
  // origin only and no peer piece is taken for it.
  std::atomic<bool> disputed{false};
  std::atomic<SegmentSource> source;
  std::atomic<uint8_t> host_added;     // 1 when the host announced it, 0 when only a peer did
  // When an origin request for the segment began to wait for the host to locate it
  // (steady ns; 0: none waits). It goes when the host does.
  std::atomic<int64_t> location_awaited_ns{0};

 private:
  mutable std::mutex checksum_lock_;
  std::string name_;
  std::string origin_;
  bool located_ = false;
  std::string checksum_;
  Trust checksum_trust_ = Trust::None;
  std::vector<PeerClaim> claims_;
};

// The MD5 of no bytes: a context of size 0 with this checksum is complete at once.
inline constexpr const char* kEmptySegmentChecksum = "d41d8cd98f00b204e9800998ecf8427e";

// Whether `text` can be an MD5 that the builders compare against (32 lowercase hex).
bool IsWellFormedChecksum(const std::string& text);

}  // namespace vesk
