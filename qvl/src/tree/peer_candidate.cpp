/*
 * Keeps what probing learns about a candidate and carries out the steps of a non-blocking probe.
 * ActionSend, ActionRecvHeader and ActionRecvBody take probeState through 2, 3 and 4 as the socket
 * allows, expecting a connected socket and a filled sendBuf with sendLeft set. A complete answer
 * goes through ProcessInfoRes and then ActionUpdate under figuresLock, and ResetProbe returns the
 * candidate to idle after success or failure alike.
 */
#include "tree/peer_candidate.h"

#include "settings/system_parameters.h"
#include "tree/candidate_probe.h"
#include "wex/file_log.h"
#include "wire/message_dispatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qvl {

CQVLPeerCandidate::CQVLPeerCandidate(const CQVLPeer& peer, wex::SteadyClock clock)
    : CQVLPeer(peer, std::move(clock)) {
  probePeriod = CQVLSysParam::GetInstance().Get(SysParam::QVL_INFO_DEF_PERIOD);
  tmLastUpdate = Now();
  stateTick = connectTick = sendTick = recvTick = tmLastUpdate;
  socket->m_connectTimeout = kSocketTimeoutMs;
  socket->m_sendTimeout = kSocketTimeoutMs;
  socket->m_recvTimeout = kSocketTimeoutMs;
}

CQVLPeerCandidate::~CQVLPeerCandidate() {
  // The flag is set before the event so that a thread woken by it already sees the stop; releasing
  // the thread comes last.
  stopped_.store(true, std::memory_order_release);
  stopEvent.Set();
  probeThread_.reset();
}

std::unique_ptr<CQVLPeer> CQVLPeerCandidate::CopyPeer(wex::SteadyClock clock) const {
  std::lock_guard<std::mutex> figures(figuresLock);
  return std::make_unique<CQVLPeer>(*this, std::move(clock));
}

uint32_t CQVLPeerCandidate::Start(const ProbeChannel& channel) {
  WEX_LOG_INFO("start");
  // probeThread_ is kept until destruction, so a second Start, or one after Stop, does nothing and
  // still returns 0.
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
  // Seeded with the current values, so that fields the answer leaves out are written back
  // unchanged.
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
  // Has to be set before ActionUpdate, which computes the bandwidth sample from it.
  payloadLen = answer.probe_length;
}

void CQVLPeerCandidate::ActionUpdate(double seconds) {
  if ((infoFlags & kInfoFlagPayload) != 0 && seconds > 0) {
    // For example, 65,536 bytes in 0.5 s give 1,024 kbps.
    double kbps = static_cast<double>(payloadLen) * 8.0 / seconds / 1024;
    // Limited before the cast, since converting a double beyond the range of uint32_t is
    // undefined. upBW keeps this value, while the window receives the lower cap.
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

// Drops all progress of the current probe, including its connection, but keeps the learned figures
// and the sample counts.
void CQVLPeerCandidate::ResetProbe() {
  stateTick = connectTick = sendTick = recvTick = Now();
  infoFlags = 0;
  probeState = 0;
  sendLeft = 0;
  payloadLen = 0;
  sendBuf.clear();
  answerFrames = FrameAssembler();
  if (socket->m_socket >= 0) {
    ::close(socket->m_socket);
    socket->m_socket = -1;
  }
}

uint32_t CQVLPeerCandidate::ActionSend() {
  // Resumes after a partial send: with 100 bytes in the buffer and 40 left, it starts at offset
  // 60.
  const uint8_t* tail = sendBuf.data() + (sendBuf.size() - sendLeft);
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
  // SIGPIPE that could end the process.
  ssize_t sent = ::send(socket->m_socket, tail, sendLeft, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WEX_LOG_INFO("not yet:waiting for sending(%s)", ToString().c_str());
      return 0;
    }
    WEX_LOG_ERROR("error[0x%08X]:(%d)sending msg(%s)", 0xFFFFFFFFu, errno, ToString().c_str());
    ResetProbe();
    return wex::kSocketSendFailed;
  }
  sendLeft -= static_cast<uint32_t>(sent);
  if (sendLeft == 0) {
    probeState = 3;
    // A fresh assembler keeps bytes of an earlier answer from being read as the start of this one.
    answerFrames = FrameAssembler();
    recvTick = Now();
  } else {
    probeState = 2;
  }
  return 0;
}

long CQVLPeerCandidate::ReceiveAnswer() {
  const std::span<uint8_t> room = answerFrames.Room();
  const ssize_t got = ::recv(socket->m_socket, room.data(), room.size(), MSG_DONTWAIT);
  // Room is followed by a Commit even when nothing came, with a count of 0 for a failure.
  answerFrames.Commit(got > 0 ? static_cast<size_t>(got) : 0);
  if (got > 0) return got;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // Also reached when recv returns 0, an orderly close by the peer: before the answer is complete
  // that counts as a failure.
  return -1;
}

uint32_t CQVLPeerCandidate::ActionRecvHeader(uint64_t chid, uint8_t version) {
  // The probe's message object holds 128 KiB: a longer answer is refused unread.
  answerFrames.set_check({chid, version, kSmallPayloadLimit});
  const long got = ReceiveAnswer();
  if (got == 0) {
    WEX_LOG_INFO("not yet:waiting for receiving(%s)", ToString().c_str());
    return 0;
  }
  if (got < 0) {
    WEX_LOG_ERROR("error[0x%08X]:(%d)receiving header(%s)", 0xFFFFFFFFu, errno, ToString().c_str());
    ResetProbe();
    return wex::kSocketRecvFailed;
  }
  const QVL_MSG_HEADER* header = answerFrames.header();
  // A partial header is no error: the state stays 3 and the next step reads on. Past this line, an
  // error of 0 means the header is present, so reading its code is valid.
  if (header == nullptr && !answerFrames.failed()) return 0;
  uint32_t result = answerFrames.error();
  if (result == 0 && header->code != QvlMsg::QVL_INFO_RES) result = kResultUnexpectedMessage;
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", result);
    ResetProbe();
    return result;
  }
  probeState = 4;
  recvTick = Now();
  // The body may be empty or have arrived along with the header; then nothing more need become
  // readable, so it is handled at once.
  return answerFrames.BytesWanted() == 0 ? ActionRecvBody() : 0;
}

uint32_t CQVLPeerCandidate::ActionRecvBody() {
  if (answerFrames.BytesWanted() > 0) {
    const long got = ReceiveAnswer();
    if (got == 0) {
      WEX_LOG_INFO("not yet:waiting for receiving(%s)", ToString().c_str());
      return 0;
    }
    if (got < 0) {
      WEX_LOG_ERROR("error[0x%08X]:(%d)receiving body(%s)", 0xFFFFFFFFu, errno, ToString().c_str());
      ResetProbe();
      return wex::kSocketRecvFailed;
    }
    if (answerFrames.BytesWanted() > 0) return 0;
  }
  // Taken before decoding, so that the sample measures the transfer and not the work of parsing
  // it.
  double seconds = static_cast<double>(clock()() - stopwatchStartNs) / 1e9;
  Frame answer_message;
  answerFrames.Next(answer_message);
  DecodeResult decoded = DecodeMessage(answer_message.header, answer_message.body);
  const auto* answer = std::get_if<InfoResBody>(&decoded.message.body);
  // A body that decodes well but is of another type is refused too, with its own result code.
  if (decoded.result != 0 || answer == nullptr) {
    uint32_t result = decoded.result != 0 ? decoded.result : kResultUnexpectedMessage;
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, static_cast<unsigned>(QvlMsg::QVL_INFO_RES));
    ResetProbe();
    return result;
  }
  {
    // The lock covers just the update of the figures, so readers are not held up by receiving or
    // decoding.
    std::lock_guard<std::mutex> hold(figuresLock);
    ProcessInfoRes(*answer);
    ActionUpdate(seconds);
  }
  // Has to come after ActionUpdate, because it clears the infoFlags and payloadLen that the sample
  // depends on.
  ResetProbe();
  return 0;
}

}  // namespace qvl
