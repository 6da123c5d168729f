/*
 * Translates errno values and getaddrinfo failures into Winsock error codes and keeps a last-error
 * value for each thread. CaptureSocketError maps the current errno and stores the result for
 * WsaGetLastError, while the two mapping functions just return a code. Nothing here resets the
 * stored value after a successful call; it stays until the next capture or set on the same thread.
 */
#include "platform/socket_errors.h"

#include <cerrno>

#include <netdb.h>

namespace platform {
namespace {
// Thread-local like errno, so a failure on one thread cannot overwrite the code another is about
// to read.
thread_local int last_socket_error = 0;
}  // namespace

int WsaFromErrno(int errno_value) {
  switch (errno_value) {
    case 0: return 0;
    case EINTR: return kWsaEintr;
    // The engines treat a closed handle as "not a socket", and so as a closed peer.
    case EBADF: return kWsaEnotsock;
    case EACCES: case EPERM: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE: case ENFILE: return kWsaEmfile;
#if EWOULDBLOCK != EAGAIN
    // Where both constants are equal, as on Linux, a second case label with the same value would
    // not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    // A non-blocking connect in progress reads as "would block" on Winsock.
    case EINPROGRESS: return kWsaEwouldblock;
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EDESTADDRREQ: return kWsaEdestaddrreq;
    case EMSGSIZE: return kWsaEmsgsize;
    case EPROTOTYPE: return kWsaEprototype;
    case ENOPROTOOPT: return kWsaEnoprotoopt;
    case EPROTONOSUPPORT: return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT: return kWsaEsocktnosupport;
    case EOPNOTSUPP: return kWsaEopnotsupp;
    case EPFNOSUPPORT: return kWsaEpfnosupport;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ENETRESET: return kWsaEnetreset;
    case ECONNABORTED: return kWsaEconnaborted;
    // A send on a connection the peer reset.
    case EPIPE:
    case ECONNRESET: return kWsaEconnreset;
    case ENOBUFS: case ENOMEM: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ESHUTDOWN: return kWsaEshutdown;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case ENAMETOOLONG: return kWsaEnametoolong;
    case EHOSTDOWN: return kWsaEhostdown;
    case EHOSTUNREACH: return kWsaEhostunreach;
    // An errno without a counterpart still gives a nonzero code, so a failure cannot read as
    // success.
    default: return kWsaEinval;
  }
}

// errno_value counts only for EAI_SYSTEM, where getaddrinfo leaves the real cause in errno; the
// caller must save it before another call overwrites it.
int WsaFromAddrInfoError(int eai_error, int errno_value) {
  switch (eai_error) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    // This code and EAI_ADDRFAMILY are extensions that not every C library defines, hence the
    // guards.
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    case EAI_FAMILY: return kWsaEafnosupport;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_SOCKTYPE: return kWsaEsocktnosupport;
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_BADFLAGS: return kWsaEinval;
    case EAI_OVERFLOW: return kWsaEfault;
    case EAI_SYSTEM: return WsaFromErrno(errno_value);
    default: return kWsaNoRecovery;
  }
}

int WsaGetLastError() { return last_socket_error; }

void WsaSetLastError(int wsa_error) { last_socket_error = wsa_error; }

// Call it straight after the failed socket call, since a close or a log write in between may
// change errno.
int CaptureSocketError() {
  int code = WsaFromErrno(errno);
  last_socket_error = code;
  return code;
}

}  // namespace platform
