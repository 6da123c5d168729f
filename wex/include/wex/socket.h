// CWexSocket: the TCP socket of both engines. It resolves host names, connects with a
// time-out (directly or through the process's proxy), sends a buffer or a header and a
// body completely, receives exactly a requested number of bytes, finds a free local
// port, listens and accepts. Every operation answers a 32-bit result code (0 success,
// 0xE1cc0000 plus the Winsock error, cc naming the operation; see socket_codes.h) and
// logs its failures.
//
// The owner creates the object, connects or accepts once, transfers, and closes the
// handles itself (close, then -1): the destructor closes nothing. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wex/socket_codes.h"

struct sockaddr;
class CWexProxy;

// A cancel test: called with its context between 50 ms wait slices; non-zero cancels.
using CWexSocketCancel = int (*)(void* context);

// One buffer of a gathered send: {u32 length, byte pointer}, the layout of a WSABUF.
struct WexBuf {
  uint32_t len;
  char* buf;
};
static_assert(offsetof(WexBuf, len) == 0 && offsetof(WexBuf, buf) == 8 && sizeof(WexBuf) == 16);

// What the router port mapping tells the port search: whether a gateway was found and
// the span of the ports mapped for this process. The UPnP wrapper installs the query.
struct CWexMappedPortSpan {
  bool gateway_found = false;
  bool any_mapped = false;
  uint16_t lowest = 0;
  uint16_t highest = 0;
};
using CWexMappedPortQuery = CWexMappedPortSpan (*)();

// The differences between the old engine's build and the engine library's build.
struct CWexSocketOptions {
  // Engine library: TCP_NODELAY on connected and accepted sockets instead of the buffer
  // sizes, 500 ms connects, SOMAXCONN backlog, its own port range, quiet port-0 servers.
  bool engine_library = false;
  // IPv4 address (host byte order) that ServerV4 listens on; 0: every interface.
  uint32_t listen_address = 0;
  // IPv4 address (host byte order) that outgoing IPv4 connections leave from; 0: the
  // system's choice. Lets several nodes share one machine on 127.0.0.N.
  uint32_t source_address = 0;

  static CWexSocketOptions OldEngine() { return {}; }
  static CWexSocketOptions EngineLibrary() { return {true}; }
};

class CWexSocket {
 public:
  static constexpr uint32_t kClosed = wex::kSocketClosed;
  static constexpr uint32_t kAcceptTimeout = wex::kSocketAcceptTimeout;
  static constexpr uint32_t kAllPortsBound = wex::kSocketAllPortsBound;
  static constexpr uint32_t kInvalidArgument = wex::kSocketInvalidArgument;
  static constexpr uint32_t kNoMemory = wex::kSocketNoMemory;
  static constexpr uint32_t kNothingConverted = wex::kSocketNothingConverted;
  static constexpr bool IsSocketCode(uint32_t code) { return wex::IsSocketCode(code); }

  explicit CWexSocket(bool dual_stack = false, CWexSocketOptions options = CWexSocketOptions::OldEngine());
  virtual ~CWexSocket();

  // Start-up and process-wide settings.
  static uint32_t SocketInit();
  // The old engine's peer-server port range (low >= 1025, low <= high).
  static uint32_t SetPeerSvrPort(int low, int high);
  static void ClearPeerSvrPort();
  // The engine library's fallback range (11000..12024 until the peer layer sets its base).
  static void SetEngineLibraryPortRange(uint16_t low, uint16_t high);
  static void SetMappedPortQuery(CWexMappedPortQuery query);
  // The old engine's channel stop test, which SendMsgWithCB consults instead of the
  // callback it is given once installed.
  static void SetSendMsgStopTest(CWexSocketCancel stop_test);

  // Lookups. Output texts are numeric addresses.
  static uint32_t GetAvailableHostIPV4(const char* host, std::string& ipv4);
  static uint32_t GetAvailableHostIPEx(const char* host, std::string& ipv4, std::string& ipv6);
  static char* Inet_Ntop(int family, const void* ipv4_address, char* buffer, size_t size);
  static uint32_t GetPeerName(int socket, std::string& ipv4, uint16_t* port);
  static uint32_t GetPeerName(int socket, std::string& ipv4, std::string& ipv6, uint16_t* port);
  // Engine library: sets TCP_NODELAY; a failure is logged and ignored.
  static void SetNoDelay(int socket);

  // Connecting.
  uint32_t ConnectHost(const char* host, uint16_t port);
  uint32_t ConnectHostV4(const char* host, uint16_t port);
  uint32_t ConnectHostEx(const char* host, uint16_t port);
  uint32_t ConnectHostWithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context);
  uint32_t ConnectHostV4WithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context);
  uint32_t ConnectHostExWithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context);
  // Starts a connect and returns without waiting for it (0 while it is pending).
  uint32_t CreateConnectedSock(const char* host, uint16_t port);
  uint32_t CreateConnectedSockV4(const char* host, uint16_t port);
  uint32_t CreateConnectedSockEx(const char* host, uint16_t port);

  // Transfers; each leaves the socket blocking when it returns, but a gathered send that
  // fits the socket's buffer at once: that one is a single call that leaves the socket's
  // mode and time-outs as they were.
  uint32_t SendData(const void* buffer, int length);
  uint32_t SendDataWithCB(const void* buffer, int length, CWexSocketCancel cancel, void* context);
  uint32_t SendMsg(const WexBuf* first, const WexBuf* second);
  uint32_t SendMsgWithCB(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel, void* context);
  uint32_t RecvData(void* buffer, int length);
  uint32_t RecvDataWithCB(void* buffer, int length, CWexSocketCancel cancel, void* context);
  uint32_t DoGracefulTermination(void* scratch, int length);

  // Serving.
  uint32_t FindAvailablePortV4(uint16_t* port);
  uint32_t FindAvailablePortEx(uint16_t* port);
  uint32_t ServerV4(uint16_t* port);
  uint32_t ServerEx(uint16_t* port);
  uint32_t AcceptEx();
  uint32_t AcceptV4();
  // Shuts down and closes every listening slot. The shutdown also ends an accept wait
  // that another thread has pending on them (a plain close would not on Linux).
  void CloseListenSlots();

  // Public settings; owners may change them after construction.
  int m_sendBufferSize = 65536;
  int m_recvBufferSize = 65536;
  CWexProxy* m_proxy;
  int m_socket = -1;
  static constexpr int kListenSlots = 12;
  int m_listenSockets[kListenSlots];
  bool m_dualStack;
  int m_sendTimeout = 5000;
  int m_recvTimeout = 3000;
  int m_connectTimeout = 3500;
  int m_selectTimeout = 500;  // not used by the operations here; owners' own waits
  // Filled by AcceptV4 from the accepted address.
  std::string m_peerAddress;
  uint16_t m_peerPort = 0;

  const CWexSocketOptions& options() const { return options_; }

 private:
  struct PortRange {
    int low;
    int high;
  };
  // One listen attempt: its code, or `in_use` when the port turned out taken.
  struct ListenResult {
    uint32_t code = 0;
    bool in_use = false;
    int family = 0;
  };
  uint32_t ConnectV4(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait);
  uint32_t ConnectDual(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait);
  // Creates, prepares and connects one socket to one address (`fd` is -1 on failure).
  uint32_t ConnectAddress(const sockaddr* address, unsigned length, const char* shown_host, uint16_t port,
                          CWexSocketCancel cancel, void* context, bool wait, int& fd);
  uint32_t WaitConnected(int fd, const char* host, int port, CWexSocketCancel cancel, void* context);
  // Runs the configured proxy's handshake on m_socket (nothing without a proxy); a
  // failed handshake closes the socket.
  uint32_t OpenTunnel(const std::string& destination, uint16_t port);
  void PrepareConnectedSocket(int fd);
  uint32_t SendOne(const void* buffer, int length, CWexSocketCancel cancel, void* context);
  uint32_t SendTwo(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel, void* context);
  uint32_t Receive(void* buffer, int length, CWexSocketCancel cancel, void* context);
  PortRange SearchRange();
  uint32_t Serve(uint16_t* port, bool dual);
  ListenResult ListenV4(uint16_t port);
  ListenResult ListenDual(uint16_t port);
  int Backlog() const;
  uint32_t AcceptOn(int slot_count, bool v4);
  void CloseSocket();
  void SetTransferMode();

  CWexSocketOptions options_;
};
