// Choosing peers from the candidate list: all sub-streams at once with the sequence to
// start from (the opening's choice), or replacements for one sub-stream (a restore, or
// alternatives for a refused child). Pure decisions over a snapshot of the candidates'
// figures and the channel's values; the candidate list takes the snapshot under its lock
// and turns the decision into peer copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "result_codes.h"
#include "tree/peer.h"

namespace qvl {

// GetCandidatesEx flags.
inline constexpr uint32_t kSelectFromServerSeq = 0x2;  // the server's newest sequence is the reference
inline constexpr uint32_t kSelectSinglePass = 0x4;     // one assignment pass, no server fill

// GetCandidateEx modes.
inline constexpr int kModeNoData = 3;        // straight to the server
inline constexpr int kModeNoRestore = 4;     // no server; the queue allowance applies even when late
inline constexpr int kModeAlternatives = 5;  // alternatives for a refused child: no server

inline constexpr uint64_t kHoldOnMs = 1500;

// The bandwidth one sub-stream needs: (video + audio kbps) x factor / sub-streams, in
// single precision. A count of 0 or less is taken as 1.
float PerStreamNeed(uint32_t video_kbps, uint32_t audio_kbps, float factor, int32_t sub_streams);
// curBW / need truncated, within 0..INT32_MAX (a need of 0 counts as unlimited capacity).
int32_t CapacityOf(int32_t cur_bw, float need);

// One candidate as selection sees it: its figures copied under the list's lock, and the
// answers of the children list and the parent set about it.
struct SelectionEntry {
  const CQVLPeer* peer = nullptr;  // identity, and the source of the copies handed out
  uint32_t aveBW = 0;
  int32_t curBW = 0;
  int64_t firstSeq = 0;
  int64_t lastSeq = 0;
  uint64_t tmLastUpdate = 0;
  int32_t depth = 0;
  uint32_t cpu = 0;
  uint32_t memory = 0;
  int32_t isp = 0;
  uint64_t attr = 0;
  bool isChild = false;            // a child of this channel
  bool isConnectedParent = false;  // a parent of this channel whose link is connected
  // Scratch of one decision.
  float selectBW = 0;
  int32_t capacity = 0;
};

// The channel's values and the parameters a decision reads.
struct SelectionContext {
  uint64_t now = 0;  // ms
  float need = 0;
  int32_t subStreams = 16;
  int32_t seqRate = 0;           // sequence numbers per second
  int64_t window = 600;          // W: the initial-copy window in sequence numbers
  int64_t serverFirstSeq = 0;
  int64_t serverLastSeq = 0;
  std::string serverText;        // "[ipv4(ipv6)]:port", for the log
  uint32_t maxCpu = 100;         // QVL_CHECK_USER_CPU
  uint32_t maxMemory = 100;      // QVL_CHECK_USER_MEMORY
  int32_t infoPeriod = 5;        // QVL_INFO_DEF_PERIOD, s
  int32_t lowBoundGap = 0;       // G: QVL_BUFFER_MAP_LOW_BOUND_GAP when P2P-mode bit 7 is set, else 0
  bool onlyNewbie = false;       // QVL_ONLY_NEWBIE
  bool ispBonus = false;         // P2P-mode bit 22 and this host's ISP index is not 0
  uint32_t ownIsp = 0;
  bool tooLate = false;          // the channel judges itself too late
  uint64_t holdOnTick = 0;       // ms of the last hold-on notice, 0 for none
};

// W from the parameters: the initial-copy time (ms, truncated to whole seconds) x 60.
int64_t InitialCopyWindow(int32_t copy_time_ms);

struct CandidatesChoice {
  uint32_t result = 0;
  std::vector<const SelectionEntry*> peers;  // one per sub-stream dealt, in order
  int32_t serverCopies = 0;                  // server copies appended after them
  int64_t reqInitSeq = 0;
};
// `already` counts the peers the caller's output holds before this call.
CandidatesChoice SelectCandidates(std::span<SelectionEntry> entries, const SelectionContext& context, uint32_t flags,
                                  size_t already = 0);

struct CandidateRequest {
  int32_t stream = -1;  // a sub-stream, or -1 for any
  int64_t wanted = 0;
  int32_t aQTime = 0;  // s
  const CQVLPeer* exclude = nullptr;
  int32_t mode = 0;
  std::span<const CQVLPeer* const> failed;
  int32_t maxCount = 0;    // 0 or less: no limit
  int32_t depthLimit = 1;  // 1 stands for 128
  // This node's own depth on `stream`: a candidate reporting a greater one may take that
  // sub-stream through this node, and would leave it circling with no source.
  int32_t streamDepth = 128;
};

enum class Fallback { kNone, kServer, kNotNecessary, kHoldingOn };

struct CandidateChoice {
  std::vector<const SelectionEntry*> peers;
  Fallback fallback = Fallback::kNone;  // what happened when no peer fitted
  bool searchedAgain = false;           // the only-newbies rule was dropped for a second search
};
CandidateChoice SelectCandidate(std::span<SelectionEntry> entries, const SelectionContext& context,
                                const CandidateRequest& request);

// Orders by curBW descending, each entry before the first one whose curBW is less than or
// equal to its own (so among equals the later one comes first), skips null entries, and
// sets each one's capacity.
template <typename Candidate>
void SortByBW(std::vector<Candidate*>& candidates, float need) {
  std::list<Candidate*> ordered;
  for (Candidate* candidate : candidates) {
    if (candidate == nullptr) continue;
    auto at = std::find_if(ordered.begin(), ordered.end(),
                           [candidate](const Candidate* other) { return other->curBW <= candidate->curBW; });
    ordered.insert(at, candidate);
  }
  candidates.assign(ordered.begin(), ordered.end());
  for (Candidate* candidate : candidates) candidate->capacity = CapacityOf(candidate->curBW, need);
}

// Removes from `candidates`, for each failed peer, the first entry that is that peer
// (address and both ids).
void FilterFailedPeer(std::vector<SelectionEntry*>& candidates, std::span<const CQVLPeer* const> failed);

}  // namespace qvl
