/*
 * Measures download and upload speed against the redirect server by timing payloads of known size,
 * and asks the same server for the provider and public addresses. EstimateBandwidth repeats
 * RunPass until an upload takes measurable time, a pass fails or the passes run out, then
 * FinishFigures limits the figures. FetchISPInfo makes a separate connection for one request and
 * hands the reply to ApplyIpInfo, which stores it in the CQVLNetCapacity. Both run on the caller's
 * thread, block on the network and only log their failures. Early returns rely on OwnedSocket to
 * close what was opened.
 */
#include "settings/bandwidth_estimation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "settings/engine_settings.h"
#include "settings/isp_table.h"
#include "settings/socket_timeouts.h"
#include "settings/system_parameters.h"
#include "wex/file_log.h"
#include "wex/socket.h"
#include "wex/socket_reader.h"
#include "wire/bandwidth_test_messages.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

constexpr int kBufferSize = 65536;
constexpr int kSendTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 3500;
// Sizes the socket layer cannot take in one call (BIN's limit).
constexpr uint32_t kUnallocatable = 0x40000000;

// A socket whose handles are closed when it goes out of scope.
class OwnedSocket {
 public:
  // Buffer sizes and time-outs are in place before the owner can connect or listen, so both the
  // outgoing connection and the listener get the same limits.
  explicit OwnedSocket(bool dual_stack, CWexSocketOptions options = EngineSocketOptions())
      : socket_(dual_stack, options) {
    socket_.m_sendBufferSize = kBufferSize;
    socket_.m_recvBufferSize = kBufferSize;
    socket_.m_sendTimeout = kSendTimeoutMs;
    socket_.m_recvTimeout = kSocketTimeoutMs;
    socket_.m_connectTimeout = kConnectTimeoutMs;
  }
  // Close deals only with the connected descriptor. The listening descriptors are held separately
  // and need their own call, or a return between listening and accepting would leak them.
  ~OwnedSocket() {
    Close();
    socket_.CloseListenSlots();
  }
  // A copy would hold the same descriptors, and both destructors would close them.
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  CWexSocket* operator->() { return &socket_; }
  CWexSocket& operator*() { return socket_; }
  void Close() {
    if (socket_.m_socket >= 0) ::close(socket_.m_socket);
    // Makes a second Close harmless. RunPass closes its connection early and the destructor closes
    // again; without the reset that could hit a descriptor number reused elsewhere in the process.
    socket_.m_socket = -1;
  }

 private:
  CWexSocket socket_;
};

// Nanoseconds to seconds: 250,000,000 ns apart gives 0.25. The result is negative if the clock ran
// backwards, and KbpsOf copes with that.
double Seconds(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e9; }

// Texts from the server go into the log with anything unprintable replaced.
std::string Printable(std::string_view text) {
  // At most 256 bytes are kept, so a long text cannot flood the log.
  std::string shown(text.substr(0, 256));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return shown;
}

uint32_t ReceiveHeader(OwnedSocket& socket, QVL_MSG_HEADER& header) {
  uint8_t wire[kHeaderSize];
  uint32_t result = socket->RecvData(wire, kHeaderSize);
  // The caller's header is written only on success; after a failure it still holds its earlier
  // contents.
  if (result == 0) header = *DecodeHeader(wire);
  return result;
}

// The address text of the far end of a connection ("" when it cannot be read).
std::string PeerAddress(int fd) {
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  if (CWexSocket::GetPeerName(fd, ipv4, ipv6, &port) != 0) return {};
  // IPv4 is preferred when both texts are filled. RunPass compares two results of this function,
  // so both ends of the comparison follow the same rule.
  return ipv4.empty() ? ipv6 : ipv4;
}

// The IPv4 address (host order) this end of a connection uses, when it is one.
std::optional<uint32_t> LocalIPv4(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // For an IPv6 socket the address is cut to fit the smaller structure, but the family field still
  // tells, so the answer is nullopt instead of a wrong address.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohl(local.sin_addr.s_addr);
}

struct Server {
  std::string host;
  uint16_t port = 0;
  bool dual_stack = false;
};

// Reads the settings at each call, so a changed server takes effect on the next test. The host may
// be empty; both callers check for that before connecting.
Server RedirectServer() {
  CQVLSettings& settings = CQVLSettings::GetInstance();
  return {settings.GetNameUtf8(CQVLSettings::Server::kRedirect), settings.GetRedirServerDefaultPort(),
          CQVLSysParam::GetInstance().Get(SysParam::QVL_SUPPORT_IPV6) != 0};
}

// Result 0 with upload_timed false means that the exchange worked but was too quick to measure,
// which is the one case that leads to another pass.
struct Pass {
  uint32_t result = 0;
  bool upload_timed = false;  // the upload took measurable time
};

// One pass of the test: download on our connection, upload on the server's. `down_kbps`
// and `up_kbps` are written as each direction is measured.
Pass RunPass(const Server& server, uint32_t payload_size, const wex::SteadyClock& clock, uint32_t& down_kbps,
             uint32_t& up_kbps) {
  // The order is fixed: connect, listen, send the listening port, time the download, accept the
  // server's connection, wait for its upload request, then time the upload until it is
  // acknowledged. A failure at any step returns at once, leaving whatever was already measured in
  // the output figures.
  Pass pass;
  const char* host = server.host.c_str();
  WEX_LOG_INFO("server=[%s]:%d", host, server.port);
  OwnedSocket connection(server.dual_stack);
  if ((pass.result = connection->ConnectHost(host, server.port)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect host(%s:%d)", pass.result, host, server.port);
    return pass;
  }
  // The back-connection is awaited only on the address that reaches the server, and is
  // taken only from the server's own address.
  const std::string server_address = PeerAddress(connection->m_socket);
  CWexSocketOptions listen_options;
  // Must follow the connect: only then has the system settled which local address leads to this
  // server.
  if (!server.dual_stack) listen_options.listen_address = LocalIPv4(connection->m_socket).value_or(0);
  OwnedSocket listener(server.dual_stack, listen_options);
  uint16_t listen_port = 0;
  // Listening starts before NEG_START_EX goes out, because the message carries the port and the
  // server may connect back as soon as it has read it.
  pass.result = server.dual_stack ? listener->ServerEx(&listen_port) : listener->ServerV4(&listen_port);
  if (pass.result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create server socket", pass.result);
    return pass;
  }

  std::vector<uint8_t> start;
  if ((pass.result = BuildMessage(QvlMsg::NEG_START_EX, kAnyChannel, NegStartExBody{listen_port}, start, 0,
                                  kProtocolVersion, kSmallPayloadLimit)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_NEG_START", pass.result);
    return pass;
  }
  WEX_LOG_INFO("port=%d", listen_port);
  if ((pass.result = connection->SendData(start.data(), static_cast<int>(start.size()))) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send NEG_START(%s:%d),len=%d", pass.result, host, server.port,
                  static_cast<int>(start.size()));
    return pass;
  }

  // The clock starts after the request is sent, so the measured time includes the wait for the
  // server's first header as well as the payload.
  const int64_t download_started = clock();
  QVL_MSG_HEADER header;
  if ((pass.result = ReceiveHeader(connection, header)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", pass.result, host, server.port);
    return pass;
  }
  if (header.code != QvlMsg::NEG_ON) {
    pass.result = kResultUnexpectedMessage;
    WEX_LOG_ERROR("error[0x%08X]:unexpected message type(0x%X,0x%X)", pass.result, QvlMsg::NEG_ON, header.code);
    return pass;
  }
  const uint32_t download_size = header.length;
  // The length comes from the network and is checked before the buffer is allocated. The limit
  // also keeps the later cast to int in range.
  if (download_size >= kUnallocatable || download_size > kMaxBandwidthPayload) {
    pass.result = kResultInvalidArgument;
    WEX_LOG_ERROR("error:invalid argument(%d)", static_cast<int>(download_size));
    WEX_LOG_ERROR("error[0x%08X]:memory allocation(len=%u)", pass.result, download_size);
    return pass;
  }
  // An empty download is accepted, and KbpsOf then counts only its fixed 60 bytes: over 0.01 s
  // that is 480 bits, or 46 kbps.
  if (download_size > 0) {
    std::vector<uint8_t> payload(download_size);
    if ((pass.result = connection->RecvData(payload.data(), static_cast<int>(download_size))) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", pass.result, host, server.port, download_size);
      return pass;
    }
  }
  // Written before the upload begins, so a failure from here on still leaves a usable download
  // figure.
  down_kbps = KbpsOf(download_size, Seconds(download_started, clock()), kZeroTimeDownKbps);
  WEX_LOG_INFO("size to download=%d", static_cast<int>(download_size));
  connection.Close();

  pass.result = server.dual_stack ? listener->AcceptEx() : listener->AcceptV4();
  if (pass.result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:accept", pass.result);
    return pass;
  }
  // One back-connection is enough. The accepted connection stays open in m_socket and carries the
  // rest of the exchange.
  listener->CloseListenSlots();
  const std::string caller = PeerAddress(listener->m_socket);
  // The empty check is needed: if neither address could be read, two empty texts would compare
  // equal and the connection would be accepted.
  if (caller.empty() || caller != server_address) {
    pass.result = kResultUnexpectedMessage;
    WEX_LOG_ERROR("error:back-connection from %s, not from the server %s", caller.c_str(), server_address.c_str());
    return pass;
  }
  if ((pass.result = ReceiveHeader(listener, header)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive NEG_ON header(%s:%d)", pass.result, host, server.port);
    return pass;
  }
  if (header.code != QvlMsg::NEG_UPLOAD_REQ) {
    pass.result = kResultUnexpectedMessage;
    WEX_LOG_ERROR("error[0x%08X]:unexpected message type(0x%X,0x%X)", pass.result, QvlMsg::NEG_UPLOAD_REQ, header.code);
    return pass;
  }

  // Checked only now, so an unusable configured size spoils the upload but not the download
  // figure. A configured -1 arrives as 0xFFFFFFFF and is refused here, as is 0.
  if (payload_size == 0 || payload_size >= kUnallocatable || payload_size > kMaxBandwidthPayload) {
    pass.result = kResultInvalidArgument;
    WEX_LOG_ERROR("error[0x%08X]:payload allocation", pass.result);
    return pass;
  }
  std::vector<uint8_t> payload(payload_size, kNegPayloadFill);
  auto wire_header = EncodeHeader(NegPayloadHeader(payload_size));
  // The two buffers only point at the header and payload, which must therefore stay alive until
  // SendMsg returns. Sending them together avoids copying the payload behind the header.
  WexBuf first{static_cast<uint32_t>(kHeaderSize), reinterpret_cast<char*>(wire_header.data())};
  WexBuf second{payload_size, reinterpret_cast<char*>(payload.data())};
  const int64_t upload_started = clock();
  if ((pass.result = listener->SendMsg(&first, &second)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send NEG_PAYLOAD message(len=%d)", pass.result,
                  static_cast<int>(payload_size + kHeaderSize));
    return pass;
  }
  // Timing the send alone would be too short, since it can return while data still sits in the
  // local send buffer. The acknowledgement shows that the server has answered, at the cost of
  // including its way back.
  if ((pass.result = ReceiveHeader(listener, header)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive NEG_ACK message(len=%d", pass.result, static_cast<int>(kHeaderSize));
    return pass;
  }
  const double upload_seconds = Seconds(upload_started, clock());
  if (header.code != QvlMsg::NEG_ACK) {
    pass.result = kResultUnexpectedMessage;
    WEX_LOG_ERROR("error:unexpected message type(0x%X,0x%X)", QvlMsg::NEG_ACK, header.code);
    return pass;
  }
  // With no measurable time, up_kbps is left alone and the flag stays false, which makes
  // EstimateBandwidth try again.
  if (upload_seconds > 0) {
    up_kbps = KbpsOf(payload_size, upload_seconds, kZeroTimeUpKbps);
    pass.upload_timed = true;
  }
  return pass;
}

}  // namespace

uint32_t KbpsOf(uint64_t bytes, double seconds, uint32_t zero_time_kbps) {
  // Avoids a division by zero. The caller supplies the figure because download and upload use
  // different ones.
  if (seconds == 0) return zero_time_kbps;
  // A kilobit is 1024 bits here, and 60 bytes are added to the payload. For 1,000,000 bytes in 2
  // s: 1,000,060 * 8 / 2 / 1024 = 3906.48, returned as 3906.
  const double kbps = static_cast<double>(bytes + 60) * 8 / seconds / 1024;
  // Beyond the u32 range (or a clock that ran backwards) the figure saturates; the cap
  // brings it down later.
  if (!(kbps >= 0)) return 0;
  // The comparison comes before the cast because converting a double outside the u32 range is
  // undefined in C++.
  return kbps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
}

void FinishFigures(uint32_t& up_kbps, uint32_t& down_kbps) {
  up_kbps = std::min(up_kbps, CQVLNetCapacity::kMaxBandwidthKbps);
  down_kbps = std::min(down_kbps, CQVLNetCapacity::kMaxBandwidthKbps);
  // A fast upload at least ten times the download is not believed and takes the download's value.
  // Up 10240 with down 1024 becomes 1024; up 10240 with down 2000 stays, as 20000 is larger. The
  // 64-bit product keeps ten times the download from wrapping.
  if (up_kbps >= 10240 && uint64_t{up_kbps} >= 10 * uint64_t{down_kbps}) up_kbps = down_kbps;
}

void EstimateBandwidth(uint32_t* up_out, uint32_t* down_out, int network_mode, const wex::SteadyClock& clock) {
  WEX_LOG_INFO("start");
  // Zero stands for not measured: a direction that no pass reached is reported as 0, and so are
  // both when disconnected or without a server.
  uint32_t up_kbps = 0;
  uint32_t down_kbps = 0;
  uint32_t result = 0;
  const Server server = RedirectServer();
  if (network_mode == kNetworkDisconnected) {
    WEX_LOG_ERROR("error:disconnected");
  } else if (server.host.empty()) {
    result = kResultInvalidArgument;
    WEX_LOG_ERROR("error[0x%08X]:no redirect server", result);
  } else {
    const int32_t configured = CQVLSettings::GetInstance().GetUpPayloadSize();
    // A negative configured size is refused with the over-large ones.
    const uint32_t payload_size = network_mode >= 1 ? kMeteredPayloadSize : static_cast<uint32_t>(configured);
    // Each further pass repeats the whole exchange with the same payload size, so the download
    // figure is overwritten by the latest pass.
    for (int pass = 1;; ++pass) {
      Pass done = RunPass(server, payload_size, clock, down_kbps, up_kbps);
      result = done.result;
      // The result is tested too because a failed pass also has upload_timed false and would
      // otherwise be repeated.
      if (result != 0 || done.upload_timed) break;
      if (pass == kMaxBandwidthPasses) {
        // All passes succeeded but none could be timed, so the link counts as too fast to measure
        // and gets the fixed figure.
        up_kbps = kZeroTimeUpKbps;
        break;
      }
    }
  }
  // Logged before FinishFigures, so the log shows the figures as measured, not as limited.
  WEX_LOG_INFO("end[0x%08X]:up_kbsp=%d,dn_kbsp=%d", result, static_cast<int>(up_kbps), static_cast<int>(down_kbps));
  FinishFigures(up_kbps, down_kbps);
  // Either pointer may be null when the caller wants only one figure. The outputs are written
  // after failures as well.
  if (up_out != nullptr) *up_out = up_kbps;
  if (down_out != nullptr) *down_out = down_kbps;
}

void ApplyIpInfo(const IpInfoResBody& reply, CQVLNetCapacity& capacity) {
  // The provider and the addresses are independent parts of the reply; a part that is absent
  // leaves the stored values as they were.
  if ((reply.flags & IpInfoResBody::kFlagIsp) != 0) {
    WEX_LOG_INFO("isp_info(%d)=%d,%s", static_cast<int>(reply.isp_name.size()), reply.isp_index,
                 Printable(reply.isp_name).c_str());
    // The name is stored as received; Printable changes only the copy for the log.
    capacity.SetISPInfo(reply.isp_name, ResolveISPIndex(reply.isp_index, reply.isp_name));
  }
  if (reply.has_addresses) {
    WEX_LOG_INFO("ipv4=%s,ipv6=%s", Printable(reply.ipv4).c_str(), Printable(reply.ipv6).c_str());
    // The setter takes both addresses at once, so an empty one is filled from the stored value. A
    // reply with only an IPv6 address thus keeps the known IPv4 address.
    capacity.SetPublicAddresses(reply.ipv4.empty() ? capacity.GetPublicIPv4() : reply.ipv4,
                                reply.ipv6.empty() ? capacity.GetPublicIPv6() : reply.ipv6);
  }
}

void FetchISPInfo(int network_mode, CQVLNetCapacity& capacity) {
  // A non-zero index means that the provider is already known, and the lookup is skipped in every
  // network mode; the two branches differ only in the log text. While the index stays 0, each call
  // asks again.
  if (capacity.GetISPIndex() != 0) {
    if (network_mode == 0) {
      WEX_LOG_INFO("wired connection: don't have to check again");
    } else {
      WEX_LOG_INFO("network mode[%d]: don't have to check again", network_mode);
    }
    return;
  }
  WEX_LOG_INFO("start(netMode=%d)", network_mode);
  std::vector<uint8_t> request;
  uint32_t result =
      BuildMessage(QvlMsg::QVL_IP_INFO_REQ, kAnyChannel, IpInfoReqBody{}, request, 0, kProtocolVersion, kSmallPayloadLimit);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_IP_INFO_REQ", result);
    return;
  }
  const Server server = RedirectServer();
  // Points into server.host, so server must live as long as host is used, including in the log
  // calls below.
  const char* host = server.host.c_str();
  if (server.host.empty()) {
    WEX_LOG_ERROR("error[0x%08X]:no redirect server", kResultInvalidArgument);
    return;
  }
  OwnedSocket connection(server.dual_stack);
  if ((result = connection->ConnectHost(host, server.port)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect host(%s:%d)", result, host, server.port);
    return;
  }
  if ((result = connection->SendData(request.data(), static_cast<int>(request.size()))) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send QVL_IP_INFO_REQ(%s:%d),len=%d", result, host, server.port,
                  static_cast<int>(request.size()));
    return;
  }
  // The lookup's message object holds 128 KiB: a longer reply is refused unread.
  FrameAssembler frames({kAnyChannel, kProtocolVersion, kSmallPayloadLimit});
  // Reads what the assembler wants next, at this point the header. The type is checked before the
  // second call asks for the body, so the body of an unexpected message is not waited for.
  if ((result = wex::RecvWanted(*connection, frames)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", result, host, server.port);
    return;
  }
  const QVL_MSG_HEADER header = frames.last_header();
  if (header.code != QvlMsg::QVL_IP_INFO_RES) {
    WEX_LOG_ERROR("error[0x%08X]:unexpected message type(0x%X,0x%X)", kResultUnexpectedMessage, QvlMsg::QVL_IP_INFO_RES,
                  header.code);
    return;
  }
  // A refused length shows up here, after the type check, so a wrong message that is also too long
  // is logged as an unexpected type.
  if (frames.failed()) {
    WEX_LOG_ERROR("error[0x%08X]:memory allocation(len=%lu)", frames.error(), static_cast<unsigned long>(header.length));
    return;
  }
  if ((result = wex::RecvWanted(*connection, frames)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%lu", result, host, server.port,
                  static_cast<unsigned long>(header.length));
    return;
  }
  Frame message;
  frames.Next(message);
  DecodeResult decoded = DecodeMessage(header, message.body);
  // The pointer refers into decoded, which must outlive it. It is null when the body decoded to
  // another type, so a zero result alone is not enough to go on.
  const auto* reply = std::get_if<IpInfoResBody>(&decoded.message.body);
  if (decoded.result != 0 || reply == nullptr) {
    WEX_LOG_ERROR("error[0x%08X]:process msg(%x)", decoded.result != 0 ? decoded.result : kResultUnexpectedMessage,
                  QvlMsg::QVL_IP_INFO_RES);
    return;
  }
  ApplyIpInfo(*reply, capacity);
  connection.Close();
  WEX_LOG_INFO("end");
}

}  // namespace qvl
