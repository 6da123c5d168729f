/*
 * Gives the calling thread a network namespace of its own whose loopback holds each IPv4 packet
 * for half the wanted round trip. An iptables rule sends packets leaving lo to a netfilter queue,
 * and a thread reads their ids, keeps them in order and accepts them once due. The packets' bytes
 * stay in the kernel; only ids and verdicts cross the netlink socket. Setup has a fixed order:
 * namespace, lo up, queue bound, then the rule, because packets sent to a queue nobody has bound
 * are dropped.
 */
#include "testing/delayed_loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/process.h"

namespace testsupport {
namespace {

constexpr uint16_t kQueue = 0;  // the namespace is fresh: no other queue
// Packets held at once: a swarm's worth of a round trip, far beyond what the benches send.
constexpr uint32_t kQueueLength = 1 << 20;
// 64 MiB, so that a burst of packet messages fits while the thread is busy or not yet awake.
constexpr int kReceiveBuffer = 64 << 20;
constexpr size_t kReceiveBytes = 64 << 10;

// One nfnetlink message of the queue subsystem, built attribute by attribute.
class QueueMessage {
 public:
  QueueMessage(uint8_t type, uint16_t flags, uint8_t family = AF_UNSPEC) {
    bytes_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    auto* generic = reinterpret_cast<nfgenmsg*>(bytes_.data() + NLMSG_HDRLEN);
    generic->nfgen_family = family;
    generic->version = NFNETLINK_V0;
    generic->res_id = htons(kQueue);
  }

  // The value is copied byte for byte, so callers convert integers to network order first. The
  // length field leaves out the padding while the buffer includes it: a 5-byte value gets nla_len
  // 9 and takes 12 bytes, which keeps the next attribute aligned.
  template <typename Value>
  QueueMessage& Add(uint16_t type, const Value& value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + sizeof(Value)));
    // Taken after the resize, which may have moved the buffer.
    auto* attribute = reinterpret_cast<nlattr*>(bytes_.data() + at);
    attribute->nla_type = type;
    attribute->nla_len = static_cast<uint16_t>(NLA_HDRLEN + sizeof(Value));
    std::memcpy(bytes_.data() + at + NLA_HDRLEN, &value, sizeof(Value));
    return *this;
  }

  bool Send(int socket) {
    // The total length is known only now, after the last Add.
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      const ssize_t sent = sendto(socket, bytes_.data(), bytes_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                                  sizeof kernel);
      if (sent == static_cast<ssize_t>(bytes_.size())) return true;
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Calls `each` with every whole netlink message of a received datagram.
template <typename Each>
void ForEachMessage(const uint8_t* data, size_t size, Each each) {
  while (size >= NLMSG_HDRLEN) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(data);
    // A length below the header's size would stall the walk, and one beyond the datagram would
    // read past its end.
    if (header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > size) return;
    each(*header);
    // The last message may come without its padding: with 21 bytes left and a length of 21 the
    // aligned step would be 24, and the unsigned `size` would wrap.
    const size_t step = std::min<size_t>(NLMSG_ALIGN(header->nlmsg_len), size);
    data += step;
    size -= step;
  }
}

// Sends a configuration message and waits for the kernel's answer: 0 or an errno.
int Configure(int socket, QueueMessage message) {
  if (!message.Send(socket)) return errno;
  std::vector<uint8_t> answer(kReceiveBytes);
  for (;;) {
    const ssize_t got = recv(socket, answer.data(), answer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    std::optional<int> result;
    ForEachMessage(answer.data(), static_cast<size_t>(got), [&result](const nlmsghdr& header) {
      // The acknowledgement is itself an NLMSG_ERROR message, with error 0 for success. Other
      // messages are passed over and the wait goes on.
      if (result || header.nlmsg_type != NLMSG_ERROR) return;
      nlmsgerr answer{};
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof answer)) {
        result = EPROTO;
        return;
      }
      std::memcpy(&answer, reinterpret_cast<const uint8_t*>(&header) + NLMSG_HDRLEN, sizeof answer);
      // The kernel reports errors as negative errno values.
      result = -answer.error;
    });
    if (result) return *result;
  }
}

// The id of a queued packet's message, from its packet header attribute.
std::optional<uint32_t> PacketId(const nlmsghdr& header) {
  const size_t first = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  const auto* message = reinterpret_cast<const uint8_t*>(&header);
  for (size_t at = first; at + NLA_HDRLEN <= header.nlmsg_len;) {
    nlattr attribute{};
    std::memcpy(&attribute, message + at, sizeof attribute);
    // Refuses an attribute that is cut short, and one of length 0, which would keep the loop in
    // place.
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header.nlmsg_len) return std::nullopt;
    // The mask takes off the flag bits that share the type field.
    if ((attribute.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR &&
        attribute.nla_len >= NLA_HDRLEN + sizeof(nfqnl_msg_packet_hdr)) {
      nfqnl_msg_packet_hdr packet{};
      std::memcpy(&packet, message + at + NLA_HDRLEN, sizeof packet);
      return ntohl(packet.packet_id);
    }
    at += NLA_ALIGN(attribute.nla_len);
  }
  return std::nullopt;
}

// A new network namespace starts with lo down, and nothing can be sent over it until it is up.
bool BringLoopbackUp(std::string& error) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    error = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others as they are.
  bool up = ioctl(socket, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(socket, SIOCSIFFLAGS, &request) == 0;
  if (!up) error = std::string("lo stays down: ") + std::strerror(errno);
  close(socket);
  return up;
}

// The queue's socket, bound to the queue and asked for each packet's id alone (its bytes
// stay in the kernel); -1 with `error` when it cannot be.
int OpenQueue(std::string& error, bool& permitted) {
  const int queue = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (queue < 0) {
    // `permitted` turns false for errors that mean missing rights or missing kernel support, so
    // the caller can tell those from a real failure.
    permitted = errno != EPROTONOSUPPORT && errno != EPERM && errno != EACCES;
    error = std::string("no netfilter socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(queue, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = std::string("the netfilter socket cannot bind: ") + std::strerror(errno);
    close(queue);
    return -1;
  }
  // The forced size may exceed the system's limit but needs a privilege; without it the plain
  // option sets what the limit allows. A smaller buffer is accepted, so neither result ends the
  // setup.
  if (setsockopt(queue, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    setsockopt(queue, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  nfqnl_msg_config_cmd bind_command{};
  bind_command.command = NFQNL_CFG_CMD_BIND;
  bind_command.pf = htons(AF_INET);
  nfqnl_msg_config_params params{};
  params.copy_range = htonl(0);
  params.copy_mode = NFQNL_COPY_META;
  // Whole GSO packets, as lo carries them: no split into segments on the way to the line.
  const uint32_t flags = htonl(NFQA_CFG_F_GSO);
  // Binding creates the queue, so it has to succeed before the parameters can be set on it.
  int failed = Configure(queue, QueueMessage(NFQNL_MSG_CONFIG, NLM_F_ACK).Add(NFQA_CFG_CMD, bind_command));
  if (failed == 0) {
    failed = Configure(queue, QueueMessage(NFQNL_MSG_CONFIG, NLM_F_ACK)
                                  .Add(NFQA_CFG_PARAMS, params)
                                  .Add(NFQA_CFG_QUEUE_MAXLEN, htonl(kQueueLength))
                                  .Add(NFQA_CFG_MASK, flags)
                                  .Add(NFQA_CFG_FLAGS, flags));
  }
  if (failed != 0) {
    permitted = failed != EPERM && failed != EOPNOTSUPP && failed != ENOENT;
    error = std::string("the packet queue refused its setup: ") + std::strerror(failed);
    close(queue);
    return -1;
  }
  return queue;
}

// Sends every IPv4 packet leaving lo to the queue.
bool QueueLoopback(std::string& error, bool& permitted) {
  TempDir dir("delayed-loopback");
  const auto output = dir.path() / "iptables.log";
  // The child has to inherit the new namespace, or the rule would land in the old one. The raw
  // table's OUTPUT chain sees each packet once as it is sent, so a request and its reply are each
  // delayed once. IPv6 is not covered by this rule.
  auto rule = ChildProcess::Start({"iptables", "-w", "-t", "raw", "-A", "OUTPUT", "-o", "lo", "-j", "NFQUEUE",
                                   "--queue-num", std::to_string(kQueue)},
                                  {}, output);
  if (!rule) {
    permitted = false;
    error = "no iptables to queue the packets";
    return false;
  }
  const auto status = rule->Wait(std::chrono::seconds(60));
  if (status == 0) return true;
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  // This kernel or this process cannot queue packets.
  permitted = false;
  error = "iptables could not queue the packets: " + text.str();
  return false;
}

}  // namespace

// On success the calling thread stays in the new namespace, and threads and processes it starts
// afterwards share it; sockets opened earlier keep the old one. On failure `loopback` is not set
// and `error` says why.
DelayedLoopbackEntry EnterDelayedLoopback(std::chrono::microseconds round_trip) {
  DelayedLoopbackEntry entry;
  if (round_trip < std::chrono::milliseconds(2)) {
    entry.error = "a round trip of 2 ms at least";
    return entry;
  }
  // Namespaces belong to threads here, so the calling thread's own entry is opened, not the
  // process's.
  const int outside = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (outside < 0) {
    entry.error = std::string("no namespace to come back to: ") + std::strerror(errno);
    return entry;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    entry.permitted = errno != EPERM && errno != EINVAL && errno != ENOSYS;
    entry.error = std::string("no network namespace: ") + std::strerror(errno);
    close(outside);
    return entry;
  }
  int queue = -1;
  // The chain stops at the first failure, and `queue` then tells whether there is a socket to
  // close.
  bool ready = BringLoopbackUp(entry.error) && (queue = OpenQueue(entry.error, entry.permitted)) >= 0 &&
               QueueLoopback(entry.error, entry.permitted);
  const int wake = ready ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (ready && wake < 0) {
    entry.error = std::string("no eventfd: ") + std::strerror(errno);
    ready = false;
  }
  if (!ready) {
    if (queue >= 0) close(queue);
    // Back where it was; the namespace ends with its last thread.
    setns(outside, CLONE_NEWNET);
    close(outside);
    return entry;
  }
  close(outside);
  // The new object takes over both descriptors. Half the round trip goes to each direction: 40 ms
  // asked for means 20 ms a packet.
  entry.loopback.reset(new DelayedLoopback(queue, wake, round_trip / 2));
  return entry;
}

DelayedLoopback::DelayedLoopback(int queue_socket, int wake_fd, std::chrono::microseconds one_way)
    : queue_socket_(queue_socket), wake_fd_(wake_fd), one_way_(one_way), thread_([this] { Run(); }) {}

DelayedLoopback::~DelayedLoopback() {
  // The thread has to be woken and joined before the descriptors close, since it polls both. It
  // leaves without a verdict for packets still held.
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(queue_socket_);
  close(wake_fd_);
}

double DelayedLoopback::mean_lateness_us() const {
  // The count is read before the sum, while Run adds to the sum first, so the sum covers at least
  // the packets counted.
  const uint64_t released = released_.load();
  return released == 0 ? 0 : static_cast<double>(lateness_us_.load()) / static_cast<double>(released);
}

void DelayedLoopback::Run() {
  // On a loaded machine an ordinary thread wakes late and holds packets longer than asked;
  // where this process may, the line runs before ordinary threads (it only ever waits).
  sched_param priority{};
  priority.sched_priority = 1;
  // The result is ignored: where real-time scheduling is refused, the thread runs on at its
  // ordinary priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  using Clock = std::chrono::steady_clock;
  struct Held {
    uint32_t id;
    Clock::time_point due;
  };
  std::deque<Held> held;  // in the order sent, so due in that order too
  std::vector<uint8_t> buffer(kReceiveBytes);
  const uint16_t packet_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
  for (;;) {
    timespec wait{};
    // With nothing held there is no timeout, and the thread sleeps until a packet or the wake-up
    // comes.
    timespec* timeout = nullptr;
    if (!held.empty()) {
      // An overdue packet gives a zero wait. A negative one would make ppoll fail with EINVAL, and
      // that would end the thread.
      const auto left = std::max(Clock::duration::zero(), held.front().due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    pollfd fds[2] = {{queue_socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      for (;;) {
        const ssize_t got = recv(queue_socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // The receive buffer overflowed and the kernel threw messages away. `lost_` counts these
        // reports, not packets, as their number is unknown; reading goes on.
        if (got < 0 && errno == ENOBUFS) {
          lost_.fetch_add(1);
          continue;
        }
        if (got <= 0) break;
        // The delay runs from the moment the message is read, and messages of one datagram share
        // it.
        const auto due = Clock::now() + one_way_;
        ForEachMessage(buffer.data(), static_cast<size_t>(got), [&](const nlmsghdr& header) {
          if (header.nlmsg_type != packet_type) return;
          if (auto id = PacketId(header)) {
            held.push_back({*id, due});
            packets_.fetch_add(1);
          }
        });
      }
    }
    // One verdict lets every packet up to the newest due one go.
    const auto now = Clock::now();
    // A batch verdict covers every waiting id up to the one named, which works because ids rise in
    // the order held. With 7, 8 and 9 due and 10 not, one verdict for 9 releases three packets.
    std::optional<uint32_t> last;
    while (!held.empty() && held.front().due <= now) {
      const auto late = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - held.front().due).count());
      lateness_us_.fetch_add(late);
      // Load and store are separate steps, which is enough as long as this thread alone writes the
      // maximum.
      if (late > max_lateness_us_.load()) max_lateness_us_.store(late);
      released_.fetch_add(1);
      last = held.front().id;
      held.pop_front();
    }
    if (last) {
      nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(*last)};
      // No acknowledgement is asked for; an error report would be skipped by the reading loop,
      // which takes packet messages only.
      QueueMessage(NFQNL_MSG_VERDICT_BATCH, 0).Add(NFQA_VERDICT_HDR, verdict).Send(queue_socket_);
    }
  }
}

}  // namespace testsupport
