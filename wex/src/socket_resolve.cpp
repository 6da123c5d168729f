// Name and address lookups of the socket object; every answer is a numeric text.
#include <cstdlib>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/socket.h"

using namespace wex::socket_detail;

// Turns host names and connected sockets into numeric address text. The host lookups go through
// getaddrinfo, while both GetPeerName overloads share PeerName, which asks the kernel for the
// remote end and formats it. Failures come back as a non-zero code, and a caller's string is
// written only once its text is at hand, so an output that gets no answer keeps its old content.
uint32_t CWexSocket::GetAvailableHostIPV4(const char* host, std::string& ipv4) {
  if (host == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  in_addr numeric{};
  // Text that inet_aton accepts is copied as it stands, without a lookup. That includes short
  // forms with fewer than four parts, which are not rewritten to the dotted quad.
  if (inet_aton(host, &numeric) != 0) {
    ipv4 = host;
    return 0;
  }
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList found;
  int rc = getaddrinfo(host, nullptr, &hints, &found.head);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%u]:gethostbyname(%s)", U(error), host);
    return Code(wex::kSocketLookupFailed, error);
  }
  char text[64];
  // A successful getaddrinfo yields at least one entry, so head is not null here. Only the first
  // address is used.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found.head->ai_addr);
  if (Inet_Ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return kNothingConverted;
  ipv4 = text;
  return 0;
}

uint32_t CWexSocket::GetAvailableHostIPEx(const char* host, std::string& ipv4, std::string& ipv6) {
  if (host == nullptr || host[0] == '\0') return kNothingConverted;
  AddrInfoList found;
  int rc = Resolve(host, nullptr, 0, found);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(%s)", rc, U(error), host);
    return Code(wex::kSocketLookupFailed, error);
  }
  // The first address of each family wins: for the answers v6 A, v4 B, v4 C, ipv6 becomes A and
  // ipv4 becomes B. One converted entry is enough for success, so a caller may get only one of the
  // two strings filled.
  bool have_v4 = false, have_v6 = false, converted = false;
  for (addrinfo* entry = found.head; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    int name_rc = getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (name_rc != 0) {
      WEX_LOG_ERROR("error[%u]:getnameinfo(%s,family=%d)", U(AddrInfoError(name_rc)), host, entry->ai_family);
      continue;
    }
    converted = true;
    if (entry->ai_family == AF_INET && !have_v4) {
      ipv4 = text;
      have_v4 = true;
    } else if (entry->ai_family == AF_INET6 && !have_v6) {
      ipv6 = text;
      have_v6 = true;
    }
  }
  return converted ? 0 : kNothingConverted;
}

// Formats IPv4 whatever family is passed. The longest text needs 16 bytes with its terminator; a
// buffer too small for the text makes inet_ntop fail.
char* CWexSocket::Inet_Ntop(int /*family*/, const void* ipv4_address, char* buffer, size_t size) {
  if (ipv4_address == nullptr || buffer == nullptr ||
      inet_ntop(AF_INET, ipv4_address, buffer, static_cast<socklen_t>(size)) == nullptr) {
    // With a null pointer inet_ntop was never called and errno would be stale, so the error is
    // chosen by hand.
    int error = ipv4_address == nullptr || buffer == nullptr ? platform::kWsaEfault : platform::CaptureSocketError();
    platform::WsaSetLastError(error);
    WEX_LOG_ERROR("error(%d) in WSAAddressToStringA", error);
    return nullptr;
  }
  return buffer;
}

namespace {
// getpeername and numeric getnameinfo; fills the text and port, answers the family.
uint32_t PeerName(int socket, std::string& text, int* family, uint16_t* port) {
  if (socket < 0) {
    WEX_LOG_ERROR("error:invalid argument(%d)", socket);
    return CWexSocket::kInvalidArgument;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:getpeername(%d)", U(error), socket);
    return Code(wex::kSocketLookupFailed, error);
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%u]:getnameinfo(%d)", U(error), socket);
    return Code(wex::kSocketLookupFailed, error);
  }
  text = host;
  *family = address.ss_family;
  // NI_NUMERICSERV makes the service plain digits, so "8080" becomes 8080. Callers that don't need
  // the port pass null.
  if (port != nullptr) *port = static_cast<uint16_t>(std::atoi(service));
  return 0;
}

}  // namespace

uint32_t CWexSocket::GetPeerName(int socket, std::string& ipv4, uint16_t* port) {
  std::string text;
  int family = 0;
  uint32_t code = PeerName(socket, text, &family, port);
  if (code == 0) ipv4 = text;
  return code;
}

// Fills one string and leaves the other alone. An IPv4 client accepted on a dual-stack IPv6 socket
// counts as AF_INET6, so its mapped address lands in ipv6.
uint32_t CWexSocket::GetPeerName(int socket, std::string& ipv4, std::string& ipv6, uint16_t* port) {
  std::string text;
  int family = 0;
  uint32_t code = PeerName(socket, text, &family, port);
  if (code != 0) return code;
  (family == AF_INET6 ? ipv6 : ipv4) = text;
  return 0;
}

