/*
 * Builds the messages a client sends to an HTTP, SOCKS4 or SOCKS5 proxy and judges the answers,
 * without doing any I/O or keeping state. The parsers return 0 for success and an error code
 * otherwise. HttpHeadLength and Socks5ReplyLength tell a caller how many bytes make up a whole
 * answer, with 0 meaning that it cannot be told yet. A SOCKS5 exchange runs greeting, method
 * reply, login if that method was agreed, then connect.
 */
#include "wex/proxy_wire.h"

#include <cstring>

namespace wex::proxy {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Code 91 gives kRefused + 91, while 0xFF becomes -1 and the unsigned sum wraps to kRefused - 1.
uint32_t Refusal(uint8_t code) {
  // The reply code is added as a signed byte, as the engines have always reported it.
  return kRefused + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(code)));
}

}  // namespace

// The credential goes out unchanged after "Basic ", so it must arrive already Base64-encoded.
std::string BuildHttpConnectRequest(std::string_view destination, uint16_t port, std::string_view credential) {
  std::string target = std::string(destination) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!credential.empty()) {
    request += "Authorization: Basic ";
    request += credential;
    request += "\r\nProxy-Authorization: Basic ";
    request += credential;
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

// The length includes the blank line: "HTTP/1.1 200 OK" and its blank line give 15 + 4 = 19. Bytes
// past it belong to the tunnel.
size_t HttpHeadLength(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t at = text.find(kHeadEnd);
  return at == std::string_view::npos ? 0 : at + kHeadEnd.size();
}

uint32_t ParseHttpConnectHead(std::span<const uint8_t> head, int* status_out) {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  size_t end = text.find(kHeadEnd);
  if (end != std::string_view::npos) text = text.substr(0, end);

  // Tokens are separated by spaces; runs of spaces give no empty tokens.
  auto next_token = [&text](size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    return text.substr(start, at - start);
  };
  size_t at = 0;
  std::string_view version = next_token(at);
  // Only the first eight characters count. On this return status_out is left unwritten.
  if (version.size() < 8 || (version.substr(0, 8) != "HTTP/1.0" && version.substr(0, 8) != "HTTP/1.1")) {
    return kBadHttpVersion;
  }
  // The status is the leading decimal digits of the second token (0 when none).
  std::string_view status_token = next_token(at);
  uint32_t status = 0;
  // Line breaks do not end a token, but stopping at the first non-digit still reads 200 from "200"
  // followed by CR LF.
  for (char c : status_token) {
    if (c < '0' || c > '9') break;
    status = status * 10 + static_cast<uint32_t>(c - '0');
    if (status > 0xFFFF) break;  // no real status is this long; keep the sum in range
  }
  if (status_out != nullptr) *status_out = static_cast<int>(status);
  if (status >= 200 && status <= 299) return 0;
  return kHttpStatus + status;
}

// Eight fixed bytes, the user and a closing zero. The address is copied as it stands, so it must
// be in network order; port 1080 becomes 0x04, 0x38.
std::vector<uint8_t> BuildSocks4Request(std::array<uint8_t, 4> address, uint16_t port, std::string_view user) {
  std::vector<uint8_t> request(9 + user.size());
  request[0] = 4;
  request[1] = 1;
  request[2] = static_cast<uint8_t>(port >> 8);
  request[3] = static_cast<uint8_t>(port & 0xFF);
  std::memcpy(&request[4], address.data(), 4);
  if (!user.empty()) std::memcpy(&request[8], user.data(), user.size());
  request.back() = 0;
  return request;
}

uint32_t ParseSocks4Reply(std::span<const uint8_t> reply) {
  if (reply.size() < 2) return Refusal(0);
  return reply[1] == 90 ? 0 : Refusal(reply[1]);
}

std::array<uint8_t, 3> BuildSocks5Greeting(uint8_t method) { return {5, 1, method}; }

uint32_t ParseSocks5MethodReply(std::span<const uint8_t> reply, uint8_t offered) {
  if (reply.size() < 2 || reply[1] != offered) return kMethodRejected;
  return 0;
}

// Each length has one byte, so a longer field yields an empty vector, which callers must test for.
// User "ab" with password "xyz" gives 8 bytes: 1, 2, a, b, 3, x, y, z.
std::vector<uint8_t> BuildSocks5Auth(std::string_view user, std::string_view password) {
  if (user.size() > 255 || password.size() > 255) return {};
  std::vector<uint8_t> request(3 + user.size() + password.size());
  request[0] = 1;
  request[1] = static_cast<uint8_t>(user.size());
  if (!user.empty()) std::memcpy(&request[2], user.data(), user.size());
  request[2 + user.size()] = static_cast<uint8_t>(password.size());
  if (!password.empty()) std::memcpy(&request[3 + user.size()], password.data(), password.size());
  return request;
}

uint32_t ParseSocks5AuthReply(std::span<const uint8_t> reply) {
  if (reply.size() < 2 || reply[1] != 0) return kAuthRejected;
  return 0;
}

// The address must be 4 or 16 bytes long, since its size alone picks the type byte.
std::vector<uint8_t> BuildSocks5Connect(std::span<const uint8_t> address, uint16_t port) {
  std::vector<uint8_t> request(4 + address.size() + 2);
  request[0] = 5;
  request[1] = 1;
  request[2] = 0;
  request[3] = static_cast<uint8_t>(address.size() == 16 ? 4 : 1);
  if (!address.empty()) std::memcpy(&request[4], address.data(), address.size());
  request[4 + address.size()] = static_cast<uint8_t>(port >> 8);
  request[5 + address.size()] = static_cast<uint8_t>(port & 0xFF);
  return request;
}

size_t Socks5ReplyLength(std::span<const uint8_t> prefix) {
  if (prefix.size() < kSocks5ReplyPrefix) return 0;
  switch (prefix[3]) {
    case 1: return 4 + 4 + 2;
    case 4: return 4 + 16 + 2;
    // Byte 4 holds the name length: a name of 11 bytes makes 4 + 1 + 11 + 2 = 18.
    case 3: return 4 + 1 + prefix[4] + 2;
    default: return 0;
  }
}

uint32_t ParseSocks5Reply(std::span<const uint8_t> reply) {
  if (reply.size() < 2) return Refusal(0);
  // Refusals are judged before the length, so a proxy that sends only a short refusal still has
  // its code reported.
  if (reply[1] != 0) return Refusal(reply[1]);
  size_t length = Socks5ReplyLength(reply);
  if (length == 0 || reply.size() < length) return Refusal(0);
  return 0;
}

}  // namespace wex::proxy
