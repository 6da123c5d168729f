/*
 * Works out from plain numbers whether this node can serve one more sub-stream.
 * JudgeRelayBandwidth tests the cheap limits first, then the upload figure, and looks at reception
 * quality only when little video is queued. The other functions turn the need into whole kbps,
 * move the upload figure and estimate the lag, clamping results that would leave their range.
 */
#include "admission/relay_admission.h"

#include <cstdio>

#include "admission/admission_line.h"
#include "channel/in_stream.h"
#include "tree/candidate_selection.h"

namespace qvl {
namespace {

RelayVerdict Refuse(std::string reason) { return {false, std::move(reason)}; }

}  // namespace

uint32_t PerStreamNeedKbps(uint32_t video_kbps, uint32_t audio_kbps, float factor, int32_t sub_streams) {
  float need = PerStreamNeed(video_kbps, audio_kbps, factor, sub_streams);
  // Written as a negation so that NaN gives 0 too.
  if (!(need > 0)) return 0;
  // The constant rounds to 2^32 as a float; converting that or more to uint32_t would be
  // undefined.
  if (need >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(need);
}

RelayVerdict JudgeRelayBandwidth(const RelayFigures& f) {
  if (f.stopped || !f.has_children) return Refuse("error:maybe already stopped");
  if (f.network_mode < 0 || f.network_mode >= 2) return Refuse(AdmissionLine("error:network mode(%d)", f.network_mode));
  int32_t sub_streams = f.sub_streams > 0 ? f.sub_streams : 1;
  // With max_relay 5 and 2 sub-streams the limit is 10 streams, and the tenth is the last one
  // admitted.
  int64_t most = int64_t{f.max_relay} * sub_streams;
  if (f.serving_streams >= most) {
    return Refuse(AdmissionLine("error:too many child(cur=%d,max=%lld)", f.serving_streams, static_cast<long long>(most)));
  }
  float need = PerStreamNeed(f.video_kbps, f.audio_kbps, f.bw_factor, sub_streams);
  float up = static_cast<float>(f.up_kbps);
  // No upload at all serves no child, even before the stream's rates are known (need 0).
  if (need > up || f.up_kbps == 0) return Refuse(AdmissionLine("error:out of bandwidth(c=%f,r=%f)", double{up}, double{need}));

  // Six seconds of queued video carry a child past a short dip in reception.
  int64_t queued_seconds = f.video_gap_100ns / 10'000'000 - 3;
  if (queued_seconds < 1) queued_seconds = 1;
  // The gap counts 100 ns units: 60,000,000 gives 6 - 3 = 3 and admits at once, 59,000,000 gives 2
  // and goes on to the streams.
  if (queued_seconds >= 3) return {true, {}};

  double expected = 0;
  double current = 0;
  int counted = 0;
  for (const InStreamQuality& stream : f.in_streams) {
    // Left out of the sums and the count. If no stream is ready, both sums stay 0 and the test
    // after the loop refuses.
    if (stream.result == kResultNotReady) continue;
    if (stream.result != 0) {
      return Refuse(AdmissionLine("error[0x%08X]:N/A quality data(%s,idx=%d)", stream.result, stream.parent.c_str(),
                         stream.index));
    }
    if (stream.current == 0) {
      return Refuse(AdmissionLine("error:no data detected(%f/%f,%s,idx=%d)", stream.current, stream.reference,
                         stream.parent.c_str(), stream.index));
    }
    expected += stream.reference;
    current += stream.current;
    ++counted;
  }
  // The bound uses the nominal 1.5, not the settings' factor.
  double bound = (static_cast<double>(f.audio_kbps) + static_cast<double>(f.video_kbps)) * 1.5 * counted / sub_streams;
  // With 1000 kbps in total, 2 sub-streams and 1 counted, the bound is 750. A current 460 then
  // passes at 0.61 and 440 fails at 0.59.
  if (expected > bound) expected = bound;
  if (current <= 0 || expected <= 0) return Refuse(AdmissionLine("error:no data detected(%f/%f)", current, expected));
  if (current < expected && current / expected < 0.6) return Refuse("error:can't serve");
  return {true, {}};
}

uint32_t CorrectedUpBandwidth(uint32_t up_kbps, uint32_t need_kbps, int32_t streams) {
  // Negated in 64 bits because the lowest int32_t has no positive counterpart.
  uint64_t change = uint64_t{need_kbps} * (streams > 0 ? static_cast<uint64_t>(streams)
                                                       : static_cast<uint64_t>(-int64_t{streams}));
  if (streams > 0) return change >= up_kbps ? 0 : static_cast<uint32_t>(up_kbps - change);
  uint64_t raised = uint64_t{up_kbps} + change;
  return raised > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(raised);
}

int64_t EstimateLatency(int64_t server_last, uint64_t seconds_since_description, int32_t rate, int64_t own_final) {
  if (own_final <= 0 || rate <= 0) return -1;
  // With last 1000, 9 seconds and rate 10, 1100 is expected; an own final of 1050 lags 5 seconds.
  int64_t expected = server_last + static_cast<int64_t>(seconds_since_description + 1) * rate;
  if (own_final >= expected) return 0;
  return (expected - own_final) / rate;
}

}  // namespace qvl
