#include "tree/peer_candidate.h"

#include "settings/system_parameters.h"
#include "tree/candidate_probe.h"
#include "wex/file_log.h"

namespace qvl {

CQVLPeerCandidate::CQVLPeerCandidate(const CQVLPeer& peer, wex::SteadyClock clock)
    : CQVLPeer(peer, std::move(clock)) {
  probePeriod = CQVLSysParam::GetInstance().Get(SysParam::QVL_INFO_DEF_PERIOD);
  tmLastUpdate = Now();
  socket->m_connectTimeout = kSocketTimeoutMs;
  socket->m_sendTimeout = kSocketTimeoutMs;
  socket->m_recvTimeout = kSocketTimeoutMs;
}

CQVLPeerCandidate::~CQVLPeerCandidate() {
  stopped_.store(true, std::memory_order_release);
  stopEvent.Set();
  probeThread_.reset();
}

uint32_t CQVLPeerCandidate::Start(const ProbeChannel& channel) {
  WEX_LOG_INFO("start");
  if (!probeThread_ && !stopped()) probeThread_ = std::make_unique<CandidateProbeThread>(*this, channel);
  WEX_LOG_INFO("end[0x%08X]", 0u);
  return 0;
}

void CQVLPeerCandidate::Stop() {
  if (IsAlreadyStopped() != 0) return;
  stopped_.store(true, std::memory_order_release);
  stopEvent.Set();
}

int CQVLPeerCandidate::IsAlreadyStopped() const {
  if (!stopped()) return 0;
  WEX_LOG_INFO("already stopped");
  return -1;
}

void CQVLPeerCandidate::ProcessInfoRes(const InfoResBody& answer) {
  InfoState state{firstSeq, lastSeq, depth, nServing, static_cast<int32_t>(cpu), static_cast<int32_t>(memory), attr,
                  static_cast<uint32_t>(isp)};
  ReadInfoState(CQVLString(answer.text), state);
  firstSeq = state.first_seq;
  lastSeq = state.last_seq;
  depth = state.depth;
  nServing = state.n_serving;
  cpu = static_cast<uint32_t>(state.cpu);
  memory = static_cast<uint32_t>(state.memory);
  attr = state.attr;
  isp = static_cast<int32_t>(state.isp);
  payloadLen = answer.probe_length;
}

void CQVLPeerCandidate::ActionUpdate(double seconds) {
  if ((infoFlags & kInfoFlagPayload) != 0 && seconds > 0) {
    double kbps = static_cast<double>(payloadLen) * 8.0 / seconds / 1024;
    uint32_t sample = kbps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
    ++sampleCount;
    upBW = sample;
    bwWindow.AddSample(sample > static_cast<uint32_t>(kMaxCurBW) ? kMaxCurBW : static_cast<int32_t>(sample));
    aveBW = static_cast<uint32_t>(bwWindow.GetAverage());
    curBW = static_cast<int32_t>(aveBW);
  }
  ++updateCount;
  tmLastUpdate = Now();
  WEX_LOG_INFO("[%s]upBW=%d,aveBW=%d,payloadLen=%d,BM:[%lld,%lld],tmLastUpdate=%llu,depth=%d,nServing=%d,attr=%016llX,"
               "isp=%d",
               ToString().c_str(), upBW, aveBW, payloadLen, static_cast<long long>(firstSeq),
               static_cast<long long>(lastSeq), static_cast<unsigned long long>(tmLastUpdate), depth, nServing,
               static_cast<unsigned long long>(attr), isp);
}

}  // namespace qvl
