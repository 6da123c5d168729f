// The byte formats of the proxy handshakes, both directions, as pure functions: request
// builders and reply parsers over byte spans. No I/O; CWexProxy feeds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wex::proxy {

inline constexpr uint32_t kRefused = 0xE0011000;           // + reply code as a signed byte
inline constexpr uint32_t kMethodRejected = 0xE0012000;    // SOCKS5 chose another method
inline constexpr uint32_t kAuthRejected = 0xE0013000;      // SOCKS5 user/password refused
inline constexpr uint32_t kBadHttpVersion = 0xE0014000;    // reply is not HTTP/1.0 or 1.1
inline constexpr uint32_t kHttpStatus = 0xE0015000;        // + a status outside 200..299
inline constexpr size_t kHttpReplyLimit = 4096;

inline constexpr uint8_t kSocks5NoAuth = 0;
inline constexpr uint8_t kSocks5UserPassword = 2;

// "CONNECT h:p HTTP/1.1\r\nHost: h:p\r\n", the credential lines when given, "\r\n".
std::string BuildHttpConnectRequest(std::string_view destination, uint16_t port, std::string_view credential);

// The length of the reply head including its "\r\n\r\n", or 0 while none is complete.
size_t HttpHeadLength(std::span<const uint8_t> bytes);
// Checks a reply head: 0 for a 2xx status, kBadHttpVersion, or kHttpStatus + status.
uint32_t ParseHttpConnectHead(std::span<const uint8_t> head, int* status = nullptr);

// {4, 1, port, address, user id, 0}; address and port in network order.
std::vector<uint8_t> BuildSocks4Request(std::array<uint8_t, 4> address, uint16_t port, std::string_view user);
inline constexpr size_t kSocks4ReplyLength = 8;
// 0 when the reply's result is 90 (needs at least 2 bytes), else kRefused + result.
uint32_t ParseSocks4Reply(std::span<const uint8_t> reply);

std::array<uint8_t, 3> BuildSocks5Greeting(uint8_t method);
uint32_t ParseSocks5MethodReply(std::span<const uint8_t> reply, uint8_t offered);
// {1, ulen, user, plen, password}; empty when either is longer than 255 bytes.
std::vector<uint8_t> BuildSocks5Auth(std::string_view user, std::string_view password);
uint32_t ParseSocks5AuthReply(std::span<const uint8_t> reply);
// {5, 1, 0, 1, IPv4, port} or {5, 1, 0, 4, IPv6, port}.
std::vector<uint8_t> BuildSocks5Connect(std::span<const uint8_t> address, uint16_t port);

// A SOCKS5 reply is read in two steps: its first 5 bytes tell the whole length.
inline constexpr size_t kSocks5ReplyPrefix = 5;
// The whole reply length by its address type, or 0 for an unknown type.
size_t Socks5ReplyLength(std::span<const uint8_t> prefix);
// 0 for reply code 0 with a known address type; kRefused + code otherwise.
uint32_t ParseSocks5Reply(std::span<const uint8_t> reply);

}  // namespace wex::proxy
