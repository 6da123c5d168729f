// The result codes of the socket object and the proxy handshakes it runs: 0 for
// success, else an operation base plus the Winsock error of the failure. Callers
// compare against these names, e.g. SocketCode(kSocketSendFailed, kWsaEtimedout).
#pragma once

#include <cstdint>

namespace wex {

// Operation bases (the second byte names the operation).
inline constexpr uint32_t kSocketNoAddressFamily = 0xE1000000;  // SOCKS5 destination of no known family
inline constexpr uint32_t kSocketCreateFailed = 0xE1010000;
inline constexpr uint32_t kSocketConnectFailed = 0xE1020000;
inline constexpr uint32_t kSocketRecvFailed = 0xE1030000;
inline constexpr uint32_t kSocketSendFailed = 0xE1040000;
inline constexpr uint32_t kSocketAcceptFailed = 0xE1050000;
inline constexpr uint32_t kSocketClosed = 0xE1060000;  // the peer closed; no error added
inline constexpr uint32_t kSocketBindFailed = 0xE1080000;
inline constexpr uint32_t kSocketListenFailed = 0xE1090000;
inline constexpr uint32_t kSocketLookupFailed = 0xE10B0000;
inline constexpr uint32_t kSocketProxyLookupFailed = 0xE10D0000;  // the SOCKS5 destination's lookup

// Codes of the socket object's range that are not a base plus an error.
inline constexpr uint32_t kSocketAllPortsBound = kSocketBindFailed;
inline constexpr uint32_t kSocketAcceptTimeout = 0xE101274C;  // the accept wait ran out
inline constexpr uint32_t kSocketNothingConverted = 0xE0000000;
inline constexpr uint32_t kSocketInvalidArgument = 0xE0000001;
inline constexpr uint32_t kSocketNoMemory = 0xE0000002;

constexpr uint32_t SocketCode(uint32_t operation, int wsa_error) {
  return operation + static_cast<uint32_t>(wsa_error);
}

// The socket object's own codes (operation byte 00 to 0E); callers that treat every
// socket failure alike test exactly this range.
constexpr bool IsSocketCode(uint32_t code) { return code >= 0xE1000000 && code <= 0xE10E0000; }

}  // namespace wex
