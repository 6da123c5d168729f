// Stopping a channel and turning alerts and errors into a stop or a restore.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "settings/socket_timeouts.h"
#include "settings/text_codec.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// The attempts follow one another without a pause, and the first that answers 0 ends them.
constexpr int kViewerStopAttempts = 3;

// What the viewer-stop body tells the server about a host's reason.
uint32_t ViewerStopReason(uint32_t reason) {
  if (reason == 7 || reason == 15) return 1;
  if (reason == 16) return 2;
  return 0;
}

// The -1 marks the descriptor as gone, so a second call does nothing instead of closing a number
// the system may have given to something else since.
void CloseHandle(CWexSocket& socket) {
  if (socket.m_socket >= 0) {
    ::close(socket.m_socket);
    socket.m_socket = -1;
  }
}

}  // namespace

// The caller that claims stopped_ does the whole teardown on its own thread: it signals the
// threads, stops the caster, tells the server or stops the sub-channels, then the parents,
// children, candidates and in-streams, and raises the host's event last.
void CQVLChannel::Stop(uint32_t reason) {
  WEX_LOG_INFO("start:reason=%d", static_cast<int>(reason));
  // One caller stops the channel; the others only log.
  if (!full_ || stopped_.exchange(true, std::memory_order_acq_rel)) {
    // A channel that is not full_ ends here too, without the exchange being evaluated, so its
    // stopped_ keeps its value. For the others a return from here does not mean the stop is
    // complete: the claiming caller may still be at work.
    WEX_LOG_INFO("already stopped");
    return;
  }
  SignalStop();
  StopCaster();
  // Only a channel with neither caster nor sub-channels reports to the server itself; otherwise
  // the sub-channels are stopped one by one, each through its own Stop.
  if (caster_ == nullptr && subChannels_.empty()) {
    uint32_t result = 0;
    for (int attempt = 1; attempt <= kViewerStopAttempts; ++attempt) {
      result = send_QVL_VIEWER_STOP(reason);
      if (result == 0) break;
      if (attempt < kViewerStopAttempts) {
        WEX_LOG_ERROR("error[0x%08X]:retry to send QVL_VIEWER_STOP to server", result);
      } else {
        WEX_LOG_ERROR("error[0x%08X]:send QVL_VIEWER_STOP to server", result);
      }
    }
  } else {
    std::vector<std::unique_ptr<CQVLChannel>> stopping;
    {
      // The swap leaves the member empty, so the lock covers only the exchange and not the slow
      // stops and pauses below. The sub-channels are destroyed when the local list goes out of
      // scope.
      MutexHold hold(*subChannelLock_);
      stopping.swap(subChannels_);
    }
    // The pause follows each sub-channel, the last included: three of them cost 1500 ms, or 750 ms
    // in relay mode.
    const auto pause = std::chrono::milliseconds(settings_->HasOpMode(kOpModeRelay) ? 250 : 500);
    for (auto& sub : stopping) {
      if (!sub) continue;
      sub->StopCast();
      std::this_thread::sleep_for(pause);
      sub->info_.ClearChannelInfo();
    }
  }
  ownPort_.store(0);
  // The parents hear the reason, also when this runs on a thread of the channel (an alert
  // on a parent link or in a peer-list reply), where the joins are the destructor's.
  if (CQVLPeerParents* parents = parents_.load()) parents->StopLinks(static_cast<int>(reason));
  StopChildren(reason);
  if (candidates_) candidates_->Stop();
  JoinViewerThreads(false);
  // Each in-stream's monitor ends on its stop, on whichever thread this runs.
  for (auto& stream : inStreams_) stream->Stop();
  // Sub-channels are stopped with kStopInternal and stay silent here, so the host hears of the
  // stop from the outer channel alone.
  if (reason != kStopInternal) {
    uint32_t data = reason;
    RaiseHostEvent(QVL_EVENT_STOPPED, &data);
  }
  WEX_LOG_INFO("end");
}

void CQVLChannel::StopCast() {
  WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(OwnChID()));
  Stop(kStopInternal);
  WEX_LOG_INFO("end");
}

// Makes one attempt on a fresh socket: connect, send, half-close, drain, close. A channel with a
// caster answers 0 without sending, which the retry loop in Stop takes as success.
uint32_t CQVLChannel::send_QVL_VIEWER_STOP(uint32_t reason) {
  if (caster_ != nullptr) return 0;
  WEX_LOG_INFO("start");
  const uint32_t sent_reason = ViewerStopReason(reason);
  // Stored before the connection is tried, so it holds the reduced reason even when the server is
  // never reached.
  stopReasonSent_.store(sent_reason);

  CWexSocket socket(params_->Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions());
  socket.m_connectTimeout = 250;
  socket.m_sendTimeout = kQuickSendTimeoutMs;
  socket.m_recvTimeout = 250;
  socket.m_selectTimeout = 100;
  const std::string host = WideToUTF8(SelectAddress(server_.ipv4, server_.ipv6));
  const uint16_t port = server_.port;
  const int64_t sid = sessionId_.load();

  // A channel that never learnt its server has nobody to tell.
  uint32_t result = host.empty() || port == 0 ? kResultInvalidArgument : socket.ConnectHost(host.c_str(), port);
  // An unknown server takes this path as well, so each of Stop's attempts then ends without a
  // connection.
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, host.c_str(), port);
  } else {
    std::vector<uint8_t> message;
    result = BuildMessage(QvlMsg::QVL_VIEWER_STOP_EX, OwnChID(),
                          ViewerStopExBody{static_cast<uint64_t>(sid), sent_reason}, message);
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:create QVL_VIEWER_STOP", result);
    } else if ((result = socket.SendData(message.data(), static_cast<int>(message.size()))) != 0) {
      WEX_LOG_WARN("error[0x%08X]:send QVL_VIEWER_STOP(%lld===>%s:%d),len=%d", result, static_cast<long long>(sid),
                   host.c_str(), port, static_cast<int>(message.size()));
    }
    ::shutdown(socket.m_socket, SHUT_WR);
    // Only the sending half is shut down above: the server sees the end of the data while this
    // side can still receive. This also runs after a failed build or send, and leaves that result
    // as it is.
    uint8_t scratch[1024];
    socket.DoGracefulTermination(scratch, sizeof scratch);
  }
  CloseHandle(socket);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// An unforced alert on a viewer may become a restore job instead of a stop, if the setting and the
// code allow it. While a restore is pending, further unforced alerts are dropped; a forced one
// clears the pending mark and stops the channel.
void CQVLChannel::Alert(uint32_t code, bool force_stop) {
  WEX_LOG_INFO("start");
  if (IsAlreadyStopped(this)) return;
  if (!force_stop) {
    if (restorePending_.load()) return;
    const bool viewer = caster_ == nullptr && subChannels_.empty();
    if (viewer && params_->Get(SysParam::QVL_RESTORE_SELF) != 0 &&
        IsRestorableAlert(code)) {
      WEX_LOG_INFO("[chID=%lld] try to restore", static_cast<long long>(OwnChID()));
      // The mark is set only when the job was accepted, so after a refusal the next alert asks
      // again.
      if (jobs_ != nullptr && jobs_->Restore(OwnChID(), parentChannelId_.load(), rootChannelId_.load(), code)) {
        restorePending_.store(true);
      }
      return;
    }
  }
  restorePending_.store(false);
  // The stop event carries kStopAlert and not this code, so the code has to be recorded before
  // Stop raises it.
  RecordError(code);
  Stop(kStopAlert);
  WEX_LOG_INFO("end");
}

void CQVLChannel::Error(uint32_t code) {
  WEX_LOG_INFO("start");
  if (IsAlreadyStopped(this)) return;
  RecordError(code);
  Stop(kStopError);
  WEX_LOG_INFO("end");
}

void CQVLChannel::Migrate(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, uint64_t new_chid,
                          bool named_by_server) {
  WEX_LOG_INFO("start");
  if (IsAlreadyStopped(this)) return;
  // A match of either address is enough; port and channel id are not compared.
  if (server_.IsEqual(ipv4.c_str()) || server_.IsEqual(ipv6.c_str())) {
    WEX_LOG_INFO("maybe my server so skip migration: %lld@[%s(%s)]:%d", static_cast<long long>(new_chid),
                 AddressText(ipv4).c_str(), AddressText(ipv6).c_str(), port);
  } else if (jobs_ != nullptr && named_by_server) {
    jobs_->Migrate(OwnChID(), parentChannelId_.load(), ipv4, ipv6, port, new_chid);
  } else if (jobs_ != nullptr) {
    WEX_LOG_INFO("migration passed on by a peer: the program API names the target");
    // The peer's address, port and id are not passed on: empty texts, port 0 and kUnsetId go in
    // their place.
    jobs_->Migrate(OwnChID(), parentChannelId_.load(), u"", u"", 0, kUnsetId);
  }
  WEX_LOG_INFO("end");
}

}  // namespace qvl
