/*
 * Asks a candidate peer for its information over a short-lived connection and repeats this on a
 * thread until the candidate is stopped. Run chooses the pause and the request flags of each
 * round; ProbeOnce then connects, sends the request, reads and decodes the answer, and stores the
 * figures in the candidate. The candidate is shared by reference and must outlive the
 * CandidateProbeThread, whose destructor stops it and joins the thread.
 */
#include "tree/candidate_probe.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/socket_codes.h"
#include "wex/socket_reader.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// Given to each connect, send and receive with the candidate as context; 1 tells the call that the
// candidate has been stopped.
int Cancelled(void* context) { return static_cast<CQVLPeerCandidate*>(context)->stopped() ? 1 : 0; }

void CloseSocket(CQVLPeerCandidate& candidate) {
  if (candidate.socket->m_socket >= 0) {
    ::close(candidate.socket->m_socket);
    // Resetting to -1 makes a second call harmless; otherwise it could close a descriptor number
    // that has since been reused.
    candidate.socket->m_socket = -1;
  }
}

double Seconds(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e9; }

}  // namespace

std::string DialHost(const CQVLPeer& peer, int32_t prefer) {
  std::u16string address = CQVLNetCapacity::GetInstance().SelectAddress(peer.ipv4.c_str(), peer.ipv6.c_str(), prefer);
  // When the selection gives no address, IPv4 is taken if present, else IPv6; with neither the
  // host is empty.
  if (address.empty()) address = peer.ipv4.empty() ? peer.ipv6 : peer.ipv4;
  return WideToUTF8(address);
}

uint32_t ProbeOnce(CQVLPeerCandidate& candidate, const ProbeChannel& channel) {
  const std::string& text = candidate.ToString();
  std::vector<uint8_t> request;
  InfoReqBody body{candidate.infoFlags, candidate.payloadLen};
  // The request is built before connecting, so a failure here opens no connection. Its flags are
  // those Run set for this round.
  uint32_t result = BuildMessage(QvlMsg::QVL_INFO_REQ, channel.chid, body, request, 0, channel.version, kSmallPayloadLimit);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:creating HS_MSG_QVL_INFO_REQ", result);
    return result;
  }
  const std::string host = DialHost(candidate, CQVLSysParam::GetInstance().Get(SysParam::QVL_IPV4_V6_PREFER_OPTION));
  // An unset may_dial permits every host. A refused host gives the same code as a failed connect,
  // before any socket is opened.
  if (channel.may_dial && !channel.may_dial(host)) return wex::kSocketConnectFailed;

  CWexSocket& socket = *candidate.socket;
  result = socket.ConnectHostWithCB(host.c_str(), candidate.port, Cancelled, &candidate);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s)", result, text.c_str());
    CloseSocket(candidate);
    return result;
  }
  const wex::SteadyClock& clock = candidate.clock();
  // Timing starts once connected, so the figure covers sending, waiting for the answer and
  // decoding it, but not the connect.
  int64_t started = clock();
  result = socket.SendDataWithCB(request.data(), static_cast<int>(request.size()), Cancelled, &candidate);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:sending HS_MSG_QVL_INFO_REQ,len=%u(%s)", result,
                  static_cast<unsigned>(request.size()), text.c_str());
    CloseSocket(candidate);
    return result;
  }
  // The probe's message object holds 128 KiB: a longer answer is refused unread.
  FrameAssembler frames({channel.chid, channel.version, kSmallPayloadLimit});
  // The assembler is filled in two steps: this receive brings the header, which is checked before
  // the second one reads the body.
  result = wex::RecvWanted(socket, frames, Cancelled, &candidate);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receiving header(%s)", result, text.c_str());
    CloseSocket(candidate);
    return result;
  }
  result = frames.error();
  // The assembler's own error is tested first, so the header is looked at only when there is none.
  if (result == 0 && frames.header()->code != QvlMsg::QVL_INFO_RES) result = kResultUnexpectedMessage;
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", result);
    CloseSocket(candidate);
    return result;
  }
  result = wex::RecvWanted(socket, frames, Cancelled, &candidate);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s),len=%u", result, text.c_str(), frames.header()->length);
    CloseSocket(candidate);
    return result;
  }
  Frame reply;
  frames.Next(reply);
  DecodeResult decoded = DecodeMessage(reply.header, reply.body);
  const auto* answer = std::get_if<InfoResBody>(&decoded.message.body);
  if (decoded.result != 0 || answer == nullptr) {
    result = decoded.result != 0 ? decoded.result : kResultUnexpectedMessage;
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, reply.header.code);
    CloseSocket(candidate);
    return result;
  }
  // Taken before the lock, so that waiting for it does not count as time spent on the peer.
  double seconds = Seconds(started, clock());
  {
    // Held only for the update and not during network calls. Both calls share one hold, so a
    // reader under this lock never sees one done without the other.
    std::lock_guard<std::mutex> hold(candidate.figuresLock);
    candidate.ProcessInfoRes(*answer);
    candidate.ActionUpdate(seconds);
  }
  CloseSocket(candidate);
  return 0;
}

// Held by a shared pointer in both the owner and the thread's lambda, so it lives until Run has
// returned.
struct CandidateProbeThread::State {
  State(CQVLPeerCandidate& c, ProbeChannel ch) : candidate(c), channel(std::move(ch)) {}
  CQVLPeerCandidate& candidate;
  ProbeChannel channel;
  std::thread thread;

  void Run() {
    WEX_LOG_INFO("start:%s", candidate.ToString().c_str());
    uint32_t count = 0;
    uint32_t last = 0;
    bool first = true;
    for (;;) {
      candidate.infoFlags = 0;
      uint32_t wait_ms = 0;
      if (first) {
        if (channel.opened && !channel.opened() && channel.random) {
          // The first probe may be spread over 0, 100, 200, 300 or 400 ms: a random 13 gives 13 %
          // 5 * 100 = 300. This happens only when opened is set and answers false.
          wait_ms = channel.random() % 5 * 100;
          WEX_LOG_INFO("time distribution=%lu[ms]", static_cast<unsigned long>(wait_ms));
        }
      } else {
        // The period is in seconds; zero or a negative one means no pause between rounds.
        wait_ms = static_cast<uint32_t>(candidate.probePeriod > 0 ? candidate.probePeriod : 0) * 1000;
      }
      first = false;
      // Waiting on the stop event instead of sleeping lets a stop end a long pause at once.
      int waited = candidate.stopEvent.Wait(wait_ms);
      if (waited == kWexWaitFailed) {
        WEX_LOG_ERROR("error:wait for object");
        break;
      }
      if (waited == kWexWaitAcquired || candidate.stopped()) {
        WEX_LOG_INFO("stop:i got it");
        break;
      }
      // When the probe made at count 0 failed, the count returns to 0 so that the next round is
      // judged as that one was. Failures at later counts do not reset it.
      if (count == 1 && last != 0) {
        WEX_LOG_INFO("try to check payload AGAIN");
        count = 0;
      }
      if (IsMeasuringProbe(count, channel.payloadCheckGap)) candidate.infoFlags |= kInfoFlagPayload;
      ++count;
      last = ProbeOnce(candidate, channel);
    }
    // The last access to the candidate in this thread; the release pairs with the acquire in
    // running().
    candidate.probeRunning.store(false, std::memory_order_release);
    WEX_LOG_INFO("end[0x%08X]", last);
  }
};

CandidateProbeThread::CandidateProbeThread(CQVLPeerCandidate& candidate, ProbeChannel channel)
    : state_(std::make_shared<State>(candidate, std::move(channel))) {
  // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
  // had already ended.
  candidate.probeRunning.store(true, std::memory_order_release);
  state_->thread = std::thread([state = state_] { state->Run(); });
}

CandidateProbeThread::~CandidateProbeThread() {
  // Stopping must come before the join, which would otherwise wait on a loop that has no reason to
  // end. The join still waits for a probe in progress to return.
  state_->candidate.Stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool CandidateProbeThread::running() const { return state_->candidate.probeRunning.load(std::memory_order_acquire); }

}  // namespace qvl
