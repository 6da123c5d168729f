// The blocking probe of one candidate: one INFO_REQ / INFO_RES exchange on a fresh
// connection, and the thread that repeats it every probe period until the candidate is
// stopped. Every socket wait is cut short by the candidate's stop flag, so stopping ends
// the thread within one 50 ms wait slice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tree/peer_candidate.h"

namespace qvl {

// What a probe needs of the candidate's channel.
struct ProbeChannel {
  uint64_t chid = kAnyChannel;
  uint8_t version = kProtocolVersion;
  int32_t payloadCheckGap = 6;            // QVL_INFO_DEF_PAYLOAD_CHECK_GAP
  std::function<bool()> opened;           // the channel has finished opening
  std::function<uint32_t()> random;       // spreads the first probes of an opening channel
  std::function<bool(const std::string& host)> may_dial;  // the dial budget; none: unbounded
};

// The address text a connection to `peer` goes to: the one the IPv4/IPv6 preference
// (QVL_IPV4_V6_PREFER_OPTION) picks, else whichever it has.
std::string DialHost(const CQVLPeer& peer, int32_t prefer);

// One exchange with the candidate's current infoFlags (and payloadLen when flag bit 1 is
// set): connect, send, read and check the answer, take its fields and, on a measuring
// probe, a bandwidth sample. 0, or the failing step's code; a failure changes no figure.
uint32_t ProbeOnce(CQVLPeerCandidate& candidate, const ProbeChannel& channel);

// Whether probe number `count` (from 0) of a candidate measures bandwidth.
inline bool IsMeasuringProbe(uint32_t count, int32_t gap) { return gap <= 1 || count % static_cast<uint32_t>(gap) == 0; }

// The probe thread of one candidate (blocking mode): probes at once (spread over up to
// 400 ms while the channel opens), then every probePeriod seconds; probes 0, gap, 2 x gap,
// ... measure, and a failed first measuring probe is repeated as a measuring one.
class CandidateProbeThread {
 public:
  CandidateProbeThread(CQVLPeerCandidate& candidate, ProbeChannel channel);
  // Stops the candidate and waits for the thread.
  ~CandidateProbeThread();
  CandidateProbeThread(const CandidateProbeThread&) = delete;
  CandidateProbeThread& operator=(const CandidateProbeThread&) = delete;

  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvl
