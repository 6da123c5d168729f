// A viewer channel is also a relay. These are its rules for that role, as pure functions
// over the figures the channel collects: whether one more sub-stream may be served to a
// child (the relay bandwidth test) and how the own upload figure moves when children add
// or drop sub-streams.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "admission/child_admission.h"
#include "wire/monitor_messages.h"

namespace qvl {

// One in-stream's reception, as CQVLInStream::GetCurQuality gave it.
struct InStreamQuality {
  uint32_t result = 0;      // 0, kResultNotReady or another failure
  double reference = 0;     // kbps the sub-stream should bring
  double current = 0;       // kbps it brings
  std::string parent;       // the current parent's text form
  int32_t index = 0;
};

struct RelayFigures {
  bool stopped = false;
  bool has_children = true;    // the children container exists
  int32_t network_mode = 0;    // -1 disconnected, 0 wired, 1 and above metered
  int32_t serving_streams = 0;  // sub-streams served to all children
  int32_t max_relay = 5;
  float bw_factor = 1.5f;
  int32_t sub_streams = 1;
  uint32_t audio_kbps = 0;
  uint32_t video_kbps = 0;
  uint32_t up_kbps = 0;            // the own upload figure
  int64_t video_gap_100ns = 0;     // the queued video time
  std::vector<InStreamQuality> in_streams;
};

struct RelayVerdict {
  bool admit = false;
  std::string reason;  // the refusal's log line; empty when admitted
};

// May one more sub-stream be served: not stopped, a children container, network mode 0
// or 1, fewer served streams than max relay x sub-streams, one sub-stream's need within
// the upload figure, and either 6 s of queued video or a current reception of at least
// 0.6 of the expected rate.
RelayVerdict JudgeRelayBandwidth(const RelayFigures& figures);

// The need of one sub-stream truncated to whole kbps.
uint32_t PerStreamNeedKbps(uint32_t video_kbps, uint32_t audio_kbps, float factor, int32_t sub_streams);

// The upload figure after children added (streams > 0) or dropped (streams <= 0) that
// many sub-streams of `need` kbps each. A lowering past zero stops at zero (the figure is
// unsigned and would otherwise wrap to a huge capacity).
uint32_t CorrectedUpBandwidth(uint32_t up_kbps, uint32_t need_kbps, int32_t streams);

class CQVLMemberInfo;
class CQVLPeer;

// What the relay role needs of the children list, the parent set and the member and peer
// messages, which other parts of the engine provide. The channel holds one (or none: then
// it has no children to serve and sends no reports).
class RelayLinks {
 public:
  virtual ~RelayLinks() = default;
  // The children list.
  virtual int32_t ServingStreamCount() = 0;
  // False when the list is stopped.
  virtual bool ChildStatusRows(std::vector<ChildStatusRow>& out) = 0;
  // Sends to `count` randomly chosen children (parents), none of `excluded`; each gets the
  // form its connection uses.
  virtual uint32_t SendToRandomChildren(std::span<const uint8_t> plain, std::span<const uint8_t> extended,
                                        int32_t count, const std::vector<const CQVLPeer*>& excluded) = 0;
  // The parent set.
  virtual bool IsParent(const CQVLPeer& peer) = 0;
  virtual uint32_t SendToRandomParents(std::span<const uint8_t> plain, std::span<const uint8_t> extended,
                                       int32_t count, const std::vector<const CQVLPeer*>& excluded) = 0;
};

// The latency estimate of a viewer, in whole seconds: -1 when the server's description
// is unknown or nothing is queued yet; else how far the newest queued sequence lags the
// sequence the server should have reached since its description (rate r a second).
int64_t EstimateLatency(int64_t server_last, uint64_t seconds_since_description, int32_t rate, int64_t own_final);

}  // namespace qvl
