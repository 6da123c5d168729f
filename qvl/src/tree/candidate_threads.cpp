// The threads that keep the candidate list: the monitor and the member-list exchanges.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "settings/engine_settings.h"
#include "settings/net_capacity.h"
#include "settings/socket_timeouts.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "tree/candidate_probe.h"
#include "tree/peer_candidates.h"
#include "wex/file_log.h"
#include "wex/socket_codes.h"
#include "wex/socket_reader.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// The context must be the CQVLPeerCandidates itself, as RequestMemberList passes it, because the
// cast is unchecked.
int ListStopped(void* context) { return static_cast<CQVLPeerCandidates*>(context)->IsAlreadyStopped() ? 1 : 0; }

}  // namespace

// A repeated call does nothing while the monitor thread is joinable, and a stopped list cannot be
// started. Both threads use this object, so it has to outlive them.
void CQVLPeerCandidates::Start() {
  if (monitor_.joinable() || stopped()) return;
  monitor_ = std::thread([this] { Monitor(); });
  if (useNio) probeLoop_ = std::thread([this] { ProbeLoop(); });
}

// The stop flag is looked at between passes only. A pass bounds its own waits, 250 ms when idle
// and 100 ms in poll, so that the flag is seen soon.
void CQVLPeerCandidates::ProbeLoop() {
  WEX_LOG_INFO("start");
  while (!stopped()) ProbePass();
  WEX_LOG_INFO("stop:i got it");
  WEX_LOG_INFO("end[0x%08X]", 0u);
}

// Runs one round of the non-blocking probes in two locked halves. The first starts due probes,
// expires slow ones and collects sockets; the second performs one step for each ready socket. The
// lock is released while waiting, so the list may change in between. probeState is 0 idle, 1
// connecting, 2 sending, 3 reading the header, 4 reading the body.
void CQVLPeerCandidates::ProbePass() {
  constexpr size_t kSetSize = 64;  // sockets waited for per kind, as one select set holds
  constexpr uint64_t kPhaseMs = kSocketTimeoutMs;
  const int32_t gap = params_.Get(SysParam::QVL_INFO_DEF_PAYLOAD_CHECK_GAP);
  const bool ask_length = params_.Get(SysParam::QVL_INFO_PAYLOAD_LEN_REQ) != 0;
  const int32_t wanted_length = channel_->IsAudioOnly() ? params_.Get(SysParam::QVL_INFO_PAYLOAD_LEN_FOR_AUDIO_ONLY)
                                                        : params_.Get(SysParam::QVL_INFO_PAYLOAD_LEN);
  const bool economic = params_.Get(SysParam::QVL_ECONOMIC_AUDIO_ONLY_MODE) != 0 && channel_->IsMeteredNetwork() &&
                        channel_->IsAudioOnly();
  const uint64_t chid = channel_->GetChID();
  const uint8_t version = channel_->ProtocolVersion();

  std::vector<pollfd> waits;
  // Runs parallel to waits: the same index names a socket and its candidate.
  std::vector<CQVLPeerCandidate*> waiting;
  // With no probe in flight the loop sleeps until the next probe is due or a candidate
  // comes, instead of waking every few milliseconds to find nothing to do. The bound
  // lets a clock that tests move by hand, or a period changed meanwhile, be seen.
  constexpr uint64_t kIdleWaitMs = 250;
  uint64_t idle_ms = kIdleWaitMs;
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    const uint64_t now = Now();
    size_t writers = 0;
    size_t readers = 0;
    for (CQVLPeerCandidate* candidate : candidates_) {
      const std::string& text = candidate->ToString();
      switch (candidate->probeState) {
        case 0: {
          // A negative period is treated as 0.
          uint64_t period = uint64_t{static_cast<uint32_t>(std::max(0, candidate->probePeriod))} * 1000;
          if (!candidate->firstProbe && now - candidate->stateTick <= period) {
            // The extra 1 matches the strict comparison above. With stateTick 10000 and a 5 s
            // period the probe is due at 15001, so at 14900 the loop sleeps 101 ms.
            idle_ms = std::min(idle_ms, candidate->stateTick + period + 1 - now);
            break;
          }
          // Cleared before dialling, so a failed first attempt no longer bypasses the period
          // check.
          candidate->firstProbe = false;
          const std::string host = DialHost(*candidate, params_.Get(SysParam::QVL_IPV4_V6_PREFER_OPTION));
          // Starts out as a failure so that a dial refused by MayDial takes the same path as a
          // failed connect.
          uint32_t result = wex::kSocketConnectFailed;
          if (MayDial(host)) result = candidate->socket->CreateConnectedSock(host.c_str(), candidate->port);
          if (result != 0) {
            WEX_LOG_ERROR("error[0x%08X]:connect(%s)", result, text.c_str());
            candidate->ResetProbe();
            break;
          }
          candidate->probeState = 1;
          candidate->connectTick = candidate->sendTick = candidate->recvTick = now;
          break;
        }
        case 1:
          // Each phase has its own tick, so a probe may spend up to kPhaseMs on connecting and as
          // long again on sending.
          if (now - candidate->connectTick > kPhaseMs) {
            WEX_LOG_ERROR("error:connect timeout(%s)[%llu,%llu]", text.c_str(), static_cast<unsigned long long>(now),
                          static_cast<unsigned long long>(candidate->connectTick));
            candidate->ResetProbe();
          }
          break;
        case 2:
          if (now - candidate->sendTick > kPhaseMs) {
            WEX_LOG_ERROR("error:send timeout(%s)[%llu,%llu]", text.c_str(), static_cast<unsigned long long>(now),
                          static_cast<unsigned long long>(candidate->sendTick));
            candidate->ResetProbe();
          }
          break;
        default:
          if (now - candidate->recvTick > kPhaseMs) {
            WEX_LOG_ERROR("error:recv timeout(%s)[%llu,%llu]", text.c_str(), static_cast<unsigned long long>(now),
                          static_cast<unsigned long long>(candidate->recvTick));
            candidate->ResetProbe();
          }
          break;
      }
      if (candidate->probeState == 0 || candidate->socket->m_socket < 0) continue;
      // A connect in progress reports completion as writability, so connecting and sending both
      // wait for POLLOUT.
      bool writes = candidate->probeState <= 2;
      // A socket beyond a full set waits for the next pass; its phase time-out still runs.
      if (writes ? writers >= kSetSize : readers >= kSetSize) continue;
      (writes ? writers : readers) += 1;
      waits.push_back({candidate->socket->m_socket, static_cast<short>(writes ? POLLOUT : POLLIN), 0});
      waiting.push_back(candidate);
    }
  }
  // Waits after the lock is released, so other threads can use the list meanwhile.
  if (waits.empty()) {
    idleProbeWaits_.fetch_add(1, std::memory_order_relaxed);
    probeWake.Wait(static_cast<uint32_t>(idle_ms));
    return;
  }
  // A time-out or an error just ends the pass. The 100 ms limit brings the loop back to start due
  // probes and check the phase time-outs even when no socket becomes ready.
  if (::poll(waits.data(), waits.size(), 100) <= 0) return;

  std::lock_guard<CWexMutexLock> hold(candidatesLock);
  for (size_t i = 0; i < waits.size(); ++i) {
    CQVLPeerCandidate* candidate = waiting[i];
    // Still listed and on the same socket: a removed candidate is not touched.
    if (std::find(candidates_.begin(), candidates_.end(), candidate) == candidates_.end()) continue;
    // The candidate may have been reset and dialled again during the poll; the event then belongs
    // to an earlier socket.
    if (candidate->socket->m_socket != waits[i].fd || waits[i].revents == 0) continue;
    const std::string& text = candidate->ToString();
    // Only connecting and sending treat these events as final. While reading, a hang-up can arrive
    // with data still unread, so the receive step runs and finds out.
    if ((waits[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && candidate->probeState <= 2) {
      int error = 0;
      // SO_ERROR yields the pending error of the connection, such as ECONNREFUSED, for the log
      // line.
      socklen_t length = sizeof error;
      ::getsockopt(waits[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      WEX_LOG_ERROR("error[%d]:select(%s),state=%d", error, text.c_str(), candidate->probeState);
      candidate->ResetProbe();
      continue;
    }
    uint32_t result = 0;
    switch (candidate->probeState) {
      case 1: {
        // The count before the increment numbers this probe, so with gap 6 the probes 0, 6 and 12
        // measure. Attempts that never connected are not counted.
        uint32_t k = candidate->probeCount++;
        candidate->infoFlags = 0;
        if (IsMeasuringProbe(k, gap)) {
          candidate->infoFlags |= kInfoFlagPayload;
          if (ask_length) {
            candidate->infoFlags |= kInfoFlagLength;
            candidate->payloadLen = static_cast<uint32_t>(std::max(0, wanted_length));
            WEX_LOG_INFO("preset payloadLen=%d", static_cast<int>(candidate->payloadLen));
          }
          // Audio only on a metered network drops the payload request but leaves the length flag,
          // if it was set.
          if (economic) candidate->infoFlags &= ~kInfoFlagPayload;
        }
        candidate->sendBuf.clear();
        result = BuildMessage(QvlMsg::QVL_INFO_REQ, chid, InfoReqBody{candidate->infoFlags, candidate->payloadLen},
                              candidate->sendBuf, 0, version, kSmallPayloadLimit);
        if (result != 0) {
          WEX_LOG_ERROR("error[0x%08X]:creating HS_MSG_QVL_INFO_REQ", result);
          candidate->ResetProbe();
          break;
        }
        candidate->sendLeft = static_cast<uint32_t>(candidate->sendBuf.size());
        // The clock is read afresh because the poll may have used up to 100 ms. The send phase is
        // timed from here, not from the start of the connect.
        candidate->sendTick = Now();
        candidate->stopwatchStartNs = clock_();
        // The socket is known to be writable, so sending starts at once; state 2 continues it on
        // later passes when data is left over.
        result = candidate->ActionSend();
        if (result != 0) WEX_LOG_ERROR("error[0x%08X]:sending msg", result);
        break;
      }
      case 2:
        result = candidate->ActionSend();
        if (result != 0) WEX_LOG_ERROR("error[0x%08X]:sending msg", result);
        break;
      case 3:
        result = candidate->ActionRecvHeader(chid, version);
        if (result != 0) WEX_LOG_ERROR("error[0x%08X]:receiving header", result);
        break;
      case 4:
        result = candidate->ActionRecvBody();
        if (result != 0) WEX_LOG_ERROR("error[0x%08X]:receiving body", result);
        break;
      default:
        break;
    }
  }
}

// Does the list's periodic upkeep until it is stopped. Each pass cleans up and joins finished
// exchanges; from time to time, or whenever the list is under half its limit, it also looks for
// new candidates.
void CQVLPeerCandidates::Monitor() {
  WEX_LOG_INFO("start");
  uint32_t result = 0;
  int passes = 0;
  // Read once, so a later change of the parameter does not reach this thread.
  const int32_t limit = params_.Get(SysParam::QVL_MAX_CANDIDATE_LIST);
  for (;;) {
    // The stop event doubles as the timer: a plain time-out means a period has passed and the
    // upkeep is due.
    int waited = stopEvent.Wait(static_cast<uint32_t>(monitorPeriod) * 1000);
    if (waited == kWexWaitFailed) {
      WEX_LOG_ERROR("error:wait for object");
      result = kResultInvalidLength;
      break;
    }
    if (waited == kWexWaitAcquired || stopped()) {
      WEX_LOG_INFO("stop:i got it");
      break;
    }
    gcCandidateList();
    PruneMembers();
    // Passing false joins only threads that have finished, so a slow exchange does not hold up the
    // monitor.
    ReapRequests(false);
    ++passes;
    // With a 5 s period 30 / 5 = 6, so the refill comes on the seventh pass, after about 35 s.
    // With a limit of 50, fewer than 25 candidates trigger it on every pass. monitorPeriod must
    // not be 0, as it divides here.
    if (passes > 30 / monitorPeriod || static_cast<int64_t>(CandidateCount()) < limit / 2) {
      // Promotion comes first because ReqMemberList returns without asking if the list has
      // meanwhile reached half the limit.
      PromoteMemberToCandidate();
      passes = 0;
      ReqMemberList();
    }
    // Until the channel has opened the list may exceed its limit, which keeps more candidates to
    // choose from.
    if (channel_->HasOpened() && static_cast<int64_t>(CandidateCount()) > limit) TruncateCandidates();
  }
  WEX_LOG_INFO("end[0x%08X]", result);
}

// Picks targets under the candidate lock, then starts one thread per target. Asking is limited to
// times when the list is under half full and the channel reports IsServerOnly.
void CQVLPeerCandidates::ReqMemberList() {
  const int32_t limit = params_.Get(SysParam::QVL_MAX_CANDIDATE_LIST);
  if (stopped() || static_cast<int64_t>(CandidateCount()) >= limit / 2 || !channel_->IsServerOnly()) return;
  std::vector<std::unique_ptr<CQVLPeer>> targets;
  {
    std::lock_guard<CWexMutexLock> hold(candidatesLock);
    const uint64_t own_id = channel_->OwnRecord().peerId;
    const uint64_t now = Now();
    for (CQVLPeerCandidate* candidate : candidates_) {
      if (candidate->peerId == own_id || channel_->IsChild(*candidate)) continue;
      // A tick of 0 means this candidate was never asked; otherwise kMemberListRequestGapMs must
      // pass between two requests to it.
      if (candidate->memberListTick != 0 && now < candidate->memberListTick + kMemberListRequestGapMs) continue;
      candidate->memberListTick = now;
      // The exchange gets its own copy, because the candidate may be removed from the list while
      // the thread still runs.
      targets.push_back(candidate->CopyPeer(clock_));
    }
  }
  // Each exchange lives up to three socket time-outs; while that many are still out,
  // no more are started.
  if (MemberListRequestsRunning() >= static_cast<size_t>(limit > 0 ? limit : 0)) return;
  // Taken only after MemberListRequestsRunning has returned, as that call locks the same
  // non-recursive mutex and would deadlock.
  std::lock_guard<std::mutex> hold(requestsLock_);
  for (auto& target : targets) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CQVLPeer> peer(std::move(target));
    requests_.push_back({std::thread([this, peer, done] {
                           RequestMemberList(*peer, *this, *channel_);
                           // Set as the thread's last act, so joining it afterwards is brief. The
                           // release pairs with the acquire loads in ReapRequests and
                           // MemberListRequestsRunning.
                           done->store(true, std::memory_order_release);
                         }),
                         done});
  }
}

// With wait set, running exchanges are taken too, and the call lasts until they end; stopping the
// list first lets their ListStopped checks cut them short.
void CQVLPeerCandidates::ReapRequests(bool wait) {
  std::vector<Request> finished;
  {
    std::lock_guard<std::mutex> hold(requestsLock_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (wait || it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside requestsLock_, so a long wait does not block other users of the list of
  // requests.
  for (Request& request : finished) request.thread.join();
}

size_t CQVLPeerCandidates::MemberListRequestsRunning() {
  std::lock_guard<std::mutex> hold(requestsLock_);
  size_t running = 0;
  // Finished threads that are not yet joined do not count against the limit.
  for (const Request& request : requests_) running += request.done->load(std::memory_order_acquire) ? 0 : 1;
  return running;
}

// One blocking exchange on a fresh connection: connect, send the request, read header and body,
// decode, and offer the peers to the list. It returns 0 or the code of the step that failed, and
// also 0 without doing anything when the list is already stopped.
uint32_t RequestMemberList(const CQVLPeer& target, CQVLPeerCandidates& list, CandidateListChannel& channel) {
  if (list.IsAlreadyStopped()) return 0;
  const std::string& text = target.ToString();
  WEX_LOG_INFO("start:%s", text.c_str());
  CWexSocket socket(CQVLSysParam::GetInstance().Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions());
  socket.m_connectTimeout = socket.m_sendTimeout = socket.m_recvTimeout = kSocketTimeoutMs;
  // Each exit after the connect attempt goes through this. Setting the handle to -1 makes a second
  // call harmless.
  auto close_socket = [&socket] {
    if (socket.m_socket >= 0) ::close(socket.m_socket);
    socket.m_socket = -1;
  };
  const uint64_t chid = channel.GetChID();
  std::vector<uint8_t> request;
  // Built before connecting, so a failure here has no connection to close.
  uint32_t result = BuildMessage(QvlMsg::QVL_MEMBER_LIST_REQ_EX, chid, MemberListReqExBody{channel.SessionId()}, request, 0,
                                 channel.ProtocolVersion());
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_MEMBER_LIST_REQ", result);
    return result;
  }
  const std::string host = DialHost(target, CQVLSysParam::GetInstance().Get(SysParam::QVL_IPV4_V6_PREFER_OPTION));
  result = list.MayDial(host) ? socket.ConnectHostWithCB(host.c_str(), target.port, ListStopped, &list)
                              : wex::kSocketConnectFailed;
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s)", result, text.c_str());
    close_socket();
    return result;
  }
  result = socket.SendDataWithCB(request.data(), static_cast<int>(request.size()), ListStopped, &list);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send QVL_MEMBER_LIST_REQ(%s),len=%d", result, text.c_str(),
                  static_cast<int>(request.size()));
    close_socket();
    return result;
  }
  FrameAssembler frames({chid, channel.ProtocolVersion()});
  result = wex::RecvWanted(socket, frames, ListStopped, &list);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s)", result, text.c_str());
    close_socket();
    return result;
  }
  // RecvWanted can succeed in reading bytes that do not form a valid header, so the assembler's
  // own verdict is checked separately.
  if (frames.failed()) {
    WEX_LOG_ERROR("error[0x%08X]:invalid message(ch=%lld)", frames.error(), static_cast<long long>(chid));
    close_socket();
    return frames.error();
  }
  // A copy, since it is still needed for decoding and logging after the assembler has handed out
  // the frame.
  const QVL_MSG_HEADER header = *frames.header();
  if (header.code != QvlMsg::QVL_MEMBER_LIST_RES && header.code != QvlMsg::QVL_MEMBER_LIST_RES_EX) {
    WEX_LOG_ERROR("error:unexpected msg(0x%X,[0x%X/0x%X])", header.code, QvlMsg::QVL_MEMBER_LIST_RES, QvlMsg::QVL_MEMBER_LIST_RES_EX);
    close_socket();
    return kResultUnexpectedMessage;
  }
  if (header.length == 0) {
    WEX_LOG_ERROR("error:no body");
    close_socket();
    return kResultInvalidLength;
  }
  result = wex::RecvWanted(socket, frames, ListStopped, &list);
  // Closed before the result is examined, because neither outcome needs the connection any more.
  close_socket();
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s),len=%u", result, text.c_str(), header.length);
    return result;
  }
  Frame reply;
  frames.Next(reply);
  DecodeResult decoded = DecodeMessage(header, reply.body);
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  if (decoded.result == 0) {
    // Both reply forms end up as the same kind of peer list. A body of another type leaves it
    // empty.
    if (const auto* plain = std::get_if<MemberListResBody>(&decoded.message.body)) {
      peers = MemberListPeers(*plain, channel.Owner(), chid);
    } else if (const auto* ex = std::get_if<MemberListResExBody>(&decoded.message.body)) {
      peers = MemberListPeers(*ex, channel.Owner(), chid);
    }
  }
  if (decoded.result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:processing msg(0x%X)", decoded.result, header.code);
    return decoded.result;
  }
  // These pointers are borrowed: peers owns the objects and frees them when the function returns.
  std::vector<const CQVLPeer*> offered;
  for (const auto& peer : peers) offered.push_back(peer.get());
  result = list.AddCandidates(offered);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

}  // namespace qvl
