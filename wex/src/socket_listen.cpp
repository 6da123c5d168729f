// Listening and accepting: on IPv4 (one slot) or on every passive address family (up
// to twelve slots), at a given port or at the one the port search finds.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/socket.h"

using namespace wex::socket_detail;

namespace {
constexpr int kAcceptWaitSeconds = 5;
// A bind that keeps finding its freshly searched port taken gives up after this many
// rounds instead of spinning.
constexpr int kMaxRebindRounds = 1000;

unsigned long UL(int error) { return static_cast<unsigned long>(error); }

// Waits up to the accept limit for any of `count` listening sockets. Answers the
// number ready (0 on time-out) or -1 with the Winsock error set.
int WaitListeners(pollfd* entries, int count) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(kAcceptWaitSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int n = poll(entries, static_cast<nfds_t>(count), left > 0 ? static_cast<int>(left) : 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      platform::CaptureSocketError();
      return -1;
    }
  }
}

}  // namespace

void CWexSocket::CloseListenSlots() {
  for (int& slot : m_listenSockets) {
    // shutdown first: on Linux a plain close does not wake a wait on the socket.
    if (slot >= 0) shutdown(slot, SHUT_RDWR);
    CloseFd(slot);
  }
}

uint32_t CWexSocket::ServerV4(uint16_t* port) { return Serve(port, false); }

uint32_t CWexSocket::ServerEx(uint16_t* port) { return Serve(port, true); }

uint32_t CWexSocket::Serve(uint16_t* port, bool dual) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  CloseListenSlots();
  auto find = [&](uint16_t* chosen) { return dual ? FindAvailablePortEx(chosen) : FindAvailablePortV4(chosen); };
  uint16_t chosen = *port;
  if (chosen == 0) {
    uint32_t code = find(&chosen);
    if (code != 0) {
      if (dual || !options_.engine_library) WEX_LOG_ERROR("error[0x%08X]:no available port", code);
      return code;
    }
  }
  for (int round = 0;; ++round) {
    ListenResult result = dual ? ListenDual(chosen) : ListenV4(chosen);
    if (!result.in_use) {
      if (result.code == 0) *port = chosen;
      return result.code;
    }
    // Taken since the search (or given taken): search again from the range's start.
    CloseListenSlots();
    const std::string family = dual ? "(af=" + std::to_string(result.family) + ")" : "";
    if (round >= kMaxRebindRounds) {
      WEX_LOG_ERROR("error[%lu]:bind socket%s", UL(platform::kWsaEaddrinuse), family.c_str());
      return Code(wex::kSocketBindFailed, platform::kWsaEaddrinuse);
    }
    uint32_t code = find(&chosen);
    if (code != 0) {
      WEX_LOG_ERROR("error[0x%08X]:no available port%s", code, family.c_str());
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int CWexSocket::Backlog() const { return options_.engine_library ? SOMAXCONN : 5; }

CWexSocket::ListenResult CWexSocket::ListenV4(uint16_t port) {
  int& fd = m_listenSockets[0];
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%lu]:create socket", UL(error));
    return {Code(wex::kSocketCreateFailed, error)};
  }
  AllowAddressReuse(fd);
  if (!BindIPv4Any(fd, port, options_.listen_address)) {
    int error = LastError();
    CloseFd(fd);
    if (error == platform::kWsaEaddrinuse) return {0, true, AF_INET};
    WEX_LOG_ERROR("error[%lu]:bind socket", UL(error));
    return {Code(wex::kSocketBindFailed, error)};
  }
  if (listen(fd, Backlog()) != 0) {
    int error = platform::CaptureSocketError();
    CloseFd(fd);
    // Two address-reusing sockets may both bind a port that nobody listens on; the
    // second to listen learns only now that the port is taken.
    if (error == platform::kWsaEaddrinuse) return {0, true, AF_INET};
    WEX_LOG_ERROR("error[%lu]:listen socket", UL(error));
    return {Code(wex::kSocketListenFailed, error)};
  }
  return {};
}

CWexSocket::ListenResult CWexSocket::ListenDual(uint16_t port) {
  AddrInfoList found;
  int rc = Resolve(nullptr, std::to_string(port).c_str(), AI_PASSIVE, found);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(port=%d)", rc, U(error), port);
    return {Code(wex::kSocketLookupFailed, error)};
  }
  // A family that fails is skipped; the listen fails only when no family listens.
  uint32_t code = 0;
  int slots = 0;
  for (addrinfo* entry = found.head; entry != nullptr && slots < kListenSlots; entry = entry->ai_next) {
    int error = 0;
    bool created = false;
    int fd = BindPassive(entry, error, created);
    if (!created) {
      WEX_LOG_ERROR("error[%u]:create socket(af=%d)", U(error), entry->ai_family);
      code = Code(wex::kSocketCreateFailed, error);
      continue;
    }
    if (fd < 0) {
      if (error == platform::kWsaEaddrinuse) return {0, true, entry->ai_family};
      WEX_LOG_ERROR("error[%lu]:bind socket(af=%d)", UL(error), entry->ai_family);
      code = Code(wex::kSocketBindFailed, error);
      continue;
    }
    if (listen(fd, Backlog()) != 0) {
      error = platform::CaptureSocketError();
      CloseFd(fd);
      if (error == platform::kWsaEaddrinuse) return {0, true, entry->ai_family};
      WEX_LOG_ERROR("error[%lu]:listen socket(af=%d)", UL(error), entry->ai_family);
      code = Code(wex::kSocketListenFailed, error);
      continue;
    }
    m_listenSockets[slots] = fd;
    WEX_LOG_INFO("server sock(idx=%d,sock=%d,af=%d,port=%d)", slots, fd, entry->ai_family, port);
    ++slots;
  }
  if (slots == 0) {
    WEX_LOG_ERROR("error:no available server socket");
    return {code != 0 ? code : kNothingConverted};
  }
  return {};
}

uint32_t CWexSocket::AcceptEx() { return AcceptOn(kListenSlots, false); }

uint32_t CWexSocket::AcceptV4() { return AcceptOn(1, true); }

uint32_t CWexSocket::AcceptOn(int slot_count, bool v4) {
  WEX_LOG_INFO("now a connection is pending");
  pollfd entries[kListenSlots];
  int slot_of[kListenSlots];
  int count = 0;
  for (int i = 0; i < slot_count; ++i) {
    if (m_listenSockets[i] < 0) continue;
    entries[count] = {m_listenSockets[i], POLLIN, 0};
    slot_of[count++] = i;
  }
  uint32_t code = 0;
  int ready = -1;
  if (count == 0) {
    // Nothing to wait on: the wait itself fails, as it does for a closed listener.
    platform::WsaSetLastError(platform::kWsaEnotsock);
  } else {
    ready = WaitListeners(entries, count);
  }
  if (ready < 0) {
    int error = LastError();
    WEX_LOG_ERROR("error[%d]:socket multiplexing", error);
    code = Code(wex::kSocketAcceptFailed, error);
  } else if (ready == 0) {
    Timeout();
    WEX_LOG_ERROR("time limit(%d sec) expired for socket multiplexing", kAcceptWaitSeconds);
    code = kAcceptTimeout;
  } else {
    int last_error = 0;
    bool accepted = false;
    for (int i = 0; i < count && !accepted; ++i) {
      if (entries[i].revents == 0) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = accept(entries[i].fd, reinterpret_cast<sockaddr*>(&address), &length);
      if (fd < 0) {
        last_error = platform::CaptureSocketError();
        if (v4) {
          WEX_LOG_ERROR("error[%d]:accept", last_error);
        } else {
          WEX_LOG_ERROR("error[%d]:accept()(idx=%d,sock=%d)", last_error, slot_of[i], entries[i].fd);
        }
        continue;
      }
      m_socket = fd;
      accepted = true;
      if (!v4) {
        WEX_LOG_INFO("accept() success(idx=%d,sock=%d,af=%d)", slot_of[i], fd, address.ss_family);
        continue;
      }
      WEX_LOG_INFO("accept() success");
      char text[INET_ADDRSTRLEN] = "";
      const auto* peer = reinterpret_cast<const sockaddr_in*>(&address);
      inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
      m_peerAddress = text;
      m_peerPort = ntohs(peer->sin_port);
      if (options_.engine_library) SetNoDelay(fd);
    }
    if (!accepted) code = Code(wex::kSocketAcceptFailed, last_error);
  }
  if (code != 0) CloseSocket();
  return code;
}
