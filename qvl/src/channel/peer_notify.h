// The self notice: a node tells its channel server about itself with one
// QVL_PEER_NOTIFY_EX on a connection of its own and takes the server's answer, the public
// addresses under which the server sees it. A notice goes to the server's IPv4 address,
// first with the short time-outs and, when that fails, once more with the long ones;
// then, with IPv6 enabled, the same towards the server's IPv6 address. Notices are at
// least QVL_SELF_NOTIFY_PERIOD_MIN apart unless forced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/system_parameters.h"
#include "tree/peer.h"
#include "wex/socket.h"
#include "wire/peer_notify_messages.h"

namespace qvl {

// Time-out modes of a notice's socket.
inline constexpr int kNoticeShortTimeouts = 2;
inline constexpr int kNoticeLongTimeouts = 1;

// What a notice needs of its channel.
class PeerNotifyChannel {
 public:
  virtual ~PeerNotifyChannel() = default;
  virtual bool IsStopped() = 0;
  virtual uint64_t GetChID() = 0;
  virtual uint64_t SessionId() = 0;
  virtual const CQVLSysParam& Params() = 0;
  virtual const CQVLPeer& ServerRecord() = 0;
  // The figures the notification reports, read now.
  virtual PeerNotifyFields NotifyFields() = 0;
  virtual bool Ipv6Enabled() = 0;
  // The cancel test of the notice's socket waits: the channel stopped or is closing.
  virtual bool NoticeCancelled() { return IsStopped(); }
  // The connect, send and receive time-outs of a notice's socket for `mode`.
  virtual void ApplyNoticeTimeouts(CWexSocket& socket, int mode) = 0;
  // The public addresses the server answered; an empty text keeps the one stored.
  virtual void SetPublicAddresses(const std::u16string& ipv4, const std::u16string& ipv6) = 0;
};

// The notification message, header included. The engine sends the _EX form; the plain
// one (32-bit session id) also carries the user's ID and NICKNAME.
uint32_t create_QVL_PEER_NOTIFY(PeerNotifyChannel& channel, std::vector<uint8_t>& out);
uint32_t create_QVL_PEER_NOTIFY_EX(PeerNotifyChannel& channel, std::vector<uint8_t>& out);
// The server's answer. Each text must be empty or a numeric literal of its family;
// otherwise the answer is refused without effect (kResultInvalidArgument).
uint32_t process_QVL_PEER_INFO(PeerNotifyChannel& channel, const PeerInfoBody& body);

// One notice to `address` (a numeric literal) and `port`: 0 when the server answered
// with PEER_INFO; kResultInvalidLength for an ALERT or a stop; kResultUnexpectedMessage for
// any other answer; else the first failing step's code.
uint32_t PeerNotifyToServer(PeerNotifyChannel& channel, const std::string& address, uint16_t port, int timeout_mode);
// The notice thread's work: up to four attempts as above. The last attempt's result.
uint32_t SendSelfNotice(PeerNotifyChannel& channel);

// Whether a notice may start now: always when forced, else once QVL_SELF_NOTIFY_PERIOD_MIN
// ms have passed since `last_ms` (0: none yet).
bool SelfNoticeDue(uint64_t now_ms, uint64_t last_ms, bool force, int32_t min_period_ms);

}  // namespace qvl
