// What the socket object's units share: the process-wide settings, the code and
// error helpers, the address helpers and the transfer mode. Private to wex/src.
#pragma once

#include <atomic>
#include <cstdint>

#include <netdb.h>
#include <sys/socket.h>

#include "socket_wait.h"
#include "wex/socket.h"
#include "wex/socket_codes.h"

namespace wex::socket_detail {

using sockio::Wait;

struct ProcessSettings {
  std::atomic<int> peer_low{0};
  std::atomic<int> peer_high{0};
  std::atomic<bool> peer_set{false};
  std::atomic<int> engine_low{11000};
  std::atomic<int> engine_high{12024};
  std::atomic<CWexMappedPortQuery> mapped_ports{nullptr};
  std::atomic<CWexSocketCancel> send_stop_test{nullptr};
};
ProcessSettings& Settings();

inline uint32_t Code(uint32_t operation, int error) { return SocketCode(operation, error); }
inline unsigned U(int error) { return static_cast<unsigned>(error); }
int LastError();
// Sets and answers WSAETIMEDOUT.
int Timeout();
void CloseFd(int& fd);

// The failure code of a wait that did not end ready (0 when it did), logged.
uint32_t WaitFailure(uint32_t operation, Wait wait, int timeout_ms);

struct AddrInfoList {
  addrinfo* head = nullptr;
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// getaddrinfo for TCP streams of any family; answers getaddrinfo's result.
int Resolve(const char* host, const char* service, int flags, AddrInfoList& out);
// Sets and answers the Winsock error of a getaddrinfo/getnameinfo failure.
int AddrInfoError(int rc);

// Linux refuses to bind a port that still has TIME_WAIT connections where Windows
// does not; the test bind of the port search and the real bind use the same option,
// so that "free" means the same to both.
void AllowAddressReuse(int fd);
// `host` in host byte order; INADDR_ANY: every interface.
bool BindIPv4Any(int fd, uint16_t port, uint32_t host = INADDR_ANY);

// A socket for one passive address of the dual-stack search or listen, bound to it:
// the fd, or -1 with the Winsock error in `error` and `created` telling whether the
// socket itself could be made.
int BindPassive(const addrinfo* entry, int& error, bool& created);

// The mode of one transfer. With a cancel test the socket stays blocking and every call
// is made non-blocking by its own flags (call_flags), so a transfer does not switch the
// socket back and forth; every wait is a poll in 50 ms slices. Without one, the calls
// block in the kernel with the socket's own time-out per call (SO_SNDTIMEO/SO_RCVTIMEO):
// a call that moved nothing within the time-out is exactly a wait for readiness that
// timed out, and a blocking call keeps loopback transfers at the speed of a plain
// send/recv pair. Either way the socket is blocking, without a time-out, when the
// transfer returns.
class TransferMode {
 public:
  TransferMode(int fd, int connect_timeout, bool cancellable, int option, int timeout_ms);
  ~TransferMode();
  TransferMode(const TransferMode&) = delete;
  TransferMode& operator=(const TransferMode&) = delete;
  // A "would block" answer then means the call's time-out ran out.
  bool kernel_timed() const { return kernel_timed_; }
  // Flags for every send and recv of the transfer.
  int call_flags() const { return call_flags_; }

 private:
  int fd_;
  int option_;
  bool kernel_timed_ = false;
  bool leave_blocking_ = true;
  int call_flags_ = 0;
};

}  // namespace wex::socket_detail
