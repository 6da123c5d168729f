/*
 * Sends the self notice and takes in its answer. SendSelfNotice walks through the server's
 * addresses and time-out modes, and PeerNotifyToServer does one complete attempt on its own
 * socket: build the message, connect, send, check the reply's header, then read the body and hand
 * it to process_QVL_PEER_INFO. What the node reports and what it learns both go through the
 * channel interface, and no state is kept here between attempts. SelfNoticeDue is a separate test
 * on times its caller supplies.
 */
#include "channel/peer_notify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <type_traits>

#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/socket_reader.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// Empty text passes as no address given. The buffer has the size of an IPv6 address, which is also
// enough for the IPv4 result inet_pton writes.
bool EmptyOrLiteral(int family, const std::string& text) {
  if (text.empty()) return true;
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), address) == 1;
}

// The socket's cancel test: quiet, as it runs every 50 ms of a wait.
int Cancelled(void* context) { return static_cast<PeerNotifyChannel*>(context)->NoticeCancelled() ? 1 : 0; }

// Closes the notice's own socket however the exchange ends.
class SocketClose {
 public:
  explicit SocketClose(CWexSocket& socket) : socket_(socket) {}
  // Runs before the socket object itself is destroyed, provided the guard is declared after it.
  // The descriptor is then marked -1, so the closed number is not used again.
  ~SocketClose() {
    if (socket_.m_socket >= 0) ::close(socket_.m_socket);
    socket_.m_socket = -1;
  }
  SocketClose(const SocketClose&) = delete;
  SocketClose& operator=(const SocketClose&) = delete;

 private:
  CWexSocket& socket_;
};

}  // namespace

namespace {

// Both forms: the text of the fields the channel reports now, the plain one naming the user.
template <typename Body>
uint32_t CreatePeerNotify(PeerNotifyChannel& channel, std::vector<uint8_t>& out) {
  if (channel.IsStopped()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  constexpr bool kEx = std::is_same_v<Body, PeerNotifyExBody>;
  Body body;
  // Converted to the width of the form's own field. The plain form has 32 bits, so session
  // 0x100000005 is sent as 5.
  body.session_id = static_cast<decltype(body.session_id)>(channel.SessionId());
  body.text = MakePeerNotifyText(channel.NotifyFields(), kEx).text();
  WEX_LOG_DEBUG("event=0x%08X,s=[%s]", body.event, body.text.c_str());
  return BuildMessage(Body::kCode, channel.GetChID(), body, out);
}

}  // namespace

uint32_t create_QVL_PEER_NOTIFY(PeerNotifyChannel& channel, std::vector<uint8_t>& out) {
  return CreatePeerNotify<PeerNotifyBody>(channel, out);
}

uint32_t create_QVL_PEER_NOTIFY_EX(PeerNotifyChannel& channel, std::vector<uint8_t>& out) {
  return CreatePeerNotify<PeerNotifyExBody>(channel, out);
}

uint32_t process_QVL_PEER_INFO(PeerNotifyChannel& channel, const PeerInfoBody& body) {
  if (channel.IsStopped()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  // The addresses are what this node tells its peers about itself: only numbers.
  if (!EmptyOrLiteral(AF_INET, body.ipv4) || !EmptyOrLiteral(AF_INET6, body.ipv6)) {
    WEX_LOG_ERROR("error:not a numeric address(option=0x%08X)", body.option);
    return kResultInvalidArgument;
  }
  // Reached only when both texts have passed, so a bad IPv6 text cannot leave a new IPv4 address
  // stored beside it.
  channel.SetPublicAddresses(UTF8ToWide(body.ipv4), UTF8ToWide(body.ipv6));
  WEX_LOG_INFO("option=0x%08X,ipv4=%s,ipv6=%s", body.option, body.ipv4.c_str(), body.ipv6.c_str());
  return kResultOk;
}

// Makes a single attempt with no retry; repeating with other time-outs is left to SendSelfNotice.
uint32_t PeerNotifyToServer(PeerNotifyChannel& channel, const std::string& address, uint16_t port, int timeout_mode) {
  CWexSocket socket(channel.Params().Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions());
  SocketClose closing(socket);
  channel.ApplyNoticeTimeouts(socket, timeout_mode);
  std::vector<uint8_t> notice;
  // Built before connecting, so a stopped channel or a message that cannot be built costs no
  // connection.
  uint32_t result = create_QVL_PEER_NOTIFY_EX(channel, notice);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_PEER_NOTIFY", result);
    return result;
  }
  // Every wait of the exchange ends once the channel stops.
  result = socket.ConnectHostWithCB(address.c_str(), port, Cancelled, &channel);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, address.c_str(), port);
    return result;
  }
  // The channel may stop just as the connect succeeds; testing again here avoids sending a notice
  // for a channel that is going away.
  if (channel.NoticeCancelled()) {
    WEX_LOG_INFO("already stopped");
    return kResultInvalidLength;
  }
  result = socket.SendDataWithCB(notice.data(), static_cast<int>(notice.size()), Cancelled, &channel);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:send QVL_PEER_NOTIFY(%lld===>%s:%d),len=%d", result,
                  static_cast<long long>(channel.SessionId()), address.c_str(), port, static_cast<int>(notice.size()));
    return result;
  }
  // The answer is small: a length above the small limit ends the exchange unread.
  FrameAssembler frames({channel.GetChID(), kProtocolVersion, kSmallPayloadLimit});
  // The first receive brings in the header only. Its code is judged before the second receive asks
  // for the body, so an alert or a foreign message is dropped without reading further.
  result = wex::RecvWanted(socket, frames, Cancelled, &channel);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", result, address.c_str(), port);
    return result;
  }
  if (frames.failed()) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", frames.error());
    return frames.error();
  }
  // Copied, because the assembler moves on with the body while the header is still needed for
  // logging and decoding.
  const QVL_MSG_HEADER header = *frames.header();
  if (header.code == QvlMsg::ALERT) {
    WEX_LOG_ERROR("error:alert=>ignored");
    return kResultInvalidLength;
  }
  if (header.code != QvlMsg::QVL_PEER_INFO) {
    // Not an answer to the notice: nothing says it was taken.
    WEX_LOG_ERROR("error:unexpected msg(0x%X)", static_cast<unsigned>(header.code));
    return kResultUnexpectedMessage;
  }
  if ((result = wex::RecvWanted(socket, frames, Cancelled, &channel)) != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", result, address.c_str(), port, header.length);
    return result;
  }
  Frame reply;
  frames.Next(reply);
  DecodeResult decoded = DecodeMessage(header, reply.body);
  // std::get throws if the variant holds another type. The code test above and the successful
  // decode ensure it holds a PeerInfoBody here.
  if (decoded.result == kResultOk) decoded.result = process_QVL_PEER_INFO(channel, std::get<PeerInfoBody>(decoded.message.body));
  if (decoded.result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", decoded.result, static_cast<unsigned>(header.code));
  }
  return decoded.result;
}

uint32_t SendSelfNotice(PeerNotifyChannel& channel) {
  if (channel.IsStopped()) return kResultAlreadyStopped;
  WEX_LOG_INFO("start:sid=%lld", static_cast<long long>(channel.SessionId()));
  // A copy, so the attempts share one set of addresses and one port even if the channel's record
  // changes during the waits.
  const CQVLPeer server(channel.ServerRecord());
  const uint16_t port = server.port;
  // Stays kResultOk when the server has no usable address, in which case nothing is sent.
  uint32_t result = kResultOk;
  auto attempt = [&](const std::u16string& address) {
    const std::string text = AddressText(address);
    result = PeerNotifyToServer(channel, text, port, kNoticeShortTimeouts);
    // Any failure earns the second try, not just a time-out, unless the channel is stopping.
    if (result != kResultOk && !channel.NoticeCancelled()) {
      result = PeerNotifyToServer(channel, text, port, kNoticeLongTimeouts);
    }
  };
  if (!server.ipv4.empty()) attempt(server.ipv4);
  // Tried whether or not IPv4 worked, and its result replaces the earlier one: IPv4 succeeding and
  // IPv6 failing returns the IPv6 code.
  if (channel.Ipv6Enabled() && !server.ipv6.empty()) attempt(server.ipv6);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

bool SelfNoticeDue(uint64_t now_ms, uint64_t last_ms, bool force, int32_t min_period_ms) {
  if (force || last_ms == 0) return true;
  // A clock reading behind the last notice counts as 0 elapsed; plain unsigned subtraction would
  // wrap to a huge value and let the notice through.
  const uint64_t elapsed = now_ms > last_ms ? now_ms - last_ms : 0;
  // A negative minimum counts as 0 and blocks nothing. With a last notice at 1000 and a minimum of
  // 5000, 4000 is too early and 6000 is due.
  if (elapsed < static_cast<uint64_t>(min_period_ms < 0 ? 0 : min_period_ms)) {
    WEX_LOG_INFO("too much frequent self-notifying(%llu)", static_cast<unsigned long long>(elapsed));
    return false;
  }
  return true;
}

}  // namespace qvl
