/*
 * Moves whole buffers over stream sockets and opens loopback listeners. Reads wait in short slices
 * so that a deadline or a stop flag can end them; sends have neither and loop until every byte is
 * accepted or a send fails. No function here closes a descriptor it was passed.
 */
#include "testing/qvl/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "testing/operator/https_imitation.h"

namespace testsupport::qvl {

namespace {
constexpr int kPollSliceMs = 50;
}  // namespace

bool ReadExactly(int fd, uint8_t* into, size_t size, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < size) {
    if (stop) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // With 120 ms left the waits last at most 50, 50 and 20 ms, with `stop` checked before each.
    int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    ssize_t n = recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SendMessage(int fd, uint16_t code, uint64_t chid, const ::qvl::MessageBody& body, uint8_t param) {
  std::vector<uint8_t> wire;
  // A message that fails to build sends nothing, since && stops there.
  return ::qvl::BuildMessage(code, chid, body, wire, param) == ::qvl::kResultOk && SendAll(fd, wire);
}

int ListenLoopback(const std::string& address, uint16_t port, uint16_t& bound_port) {
  if (!imitation::IsLoopbackAddress(address)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  socklen_t length = sizeof bound;
  // getsockname overwrites `bound` with the real port, so a request for port 0 reports the one the
  // kernel picked.
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    close(fd);
    return -1;
  }
  bound_port = ntohs(bound.sin_port);
  return fd;
}

}  // namespace testsupport::qvl
