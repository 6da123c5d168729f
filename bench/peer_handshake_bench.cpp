// Handshakes per second between two processes on loopback. A child process runs a peer
// manager with a minimal channel that answers every HSREQ the way a channel does (a fresh
// session key wrapped with RSA-OAEP under the requester's key, sent as HSRES); the parent
// dials it again and again as a new requester each time: connect, HSREQ, read HSRES,
// unwrap the key, close. In the same run the parent makes the same number of plain round
// trips of the same byte counts to a plain server in the child (connect, send, read the
// answer, close). Prints both rates and their ratio (handshakes / plain round trips).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/message_handler.h"
#include "core/message_router.h"
#include "key_store/key_store.h"
#include "peer/handshake_key.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"

namespace {

// Forks a child that serves a handshake port and a plain port, and measures both from the parent
// with the same number of dials. The child sends its two port numbers through one pipe and then
// blocks on the other until the parent closes it. In the child, a request reaches
// BenchChannel::OnMessage, which posts its reply through the router back to itself before the
// manager sends it. The parent finishes the plain loop before it starts the handshakes, so the two
// loads never overlap.
constexpr int kRounds = 300;
constexpr uint16_t kVersion = 0x1000;
const char* const kChannel = "bench_ch";

// What a channel does for the handshake, and nothing else.
class BenchChannel : public vesk::MessageHandler, public vesk::PeerManagerObserver {
 public:
  BenchChannel() : vesk::MessageHandler(1) {
    record_.channel_id = kChannel;
    // The limits are set far above what 300 short connections need, so that they do not shape the
    // result.
    config_.max_connection = 1000000;
    config_.monitoring_interval = 100;
    config_.keep_alive_interval = 600000;
    config_.keep_alive_timeout = 600000;
    // The manager is given the addresses of config_ and record_, so both are filled in first and
    // must outlive it.
    manager_ = std::make_unique<vesk::PeerManager>(this, &config_, &record_, vesk::EngineIdentity{"acceptor", kVersion});
    // Registered before the manager starts, so the channel can already be found when the first
    // request arrives.
    vesk::MessageRouter::GetInstance()->Register(this, kChannel);
    manager_->Initialize();
  }
  ~BenchChannel() override {
    // Teardown order matters: first the router forgets the channel, then the queue stops, and only
    // then does the manager go, because OnMessage uses it.
    vesk::MessageRouter::GetInstance()->Unregister(kChannel);
    StopQueue();
    manager_.reset();
  }
  uint16_t port() const { return manager_->listening_port(); }

  void OnMessage(vesk::Message message) override {
    // Second pass of a reply: the message posted at the end of this method comes back here and is
    // handed to the manager for sending.
    if (message.from == "Scheduler") {
      manager_->SendMessageToPeer(std::move(message));
      return;
    }
    if (message.from == "Tracker" || message.id != 0) return;
    auto request = vesk::DecodeHandshakeRequest(message);
    if (!request) return;
    auto wrapped = vesk::EncryptSessionKey(request->public_key, vesk::MakeSessionKey());
    if (!wrapped) return;
    vesk::HandshakeResponse response;
    response.version = response.version_copy = kVersion;
    response.channel_id = kChannel;
    response.encrypted_session_key = std::move(*wrapped);
    response.client_id = "acceptor";
    auto reply = vesk::BuildHandshakeResponse(response);
    reply->from = "Scheduler";
    reply->to = kChannel;
    // Names the requester by the client id from its own request, so the manager can tell which
    // peer the reply is for.
    vesk::AppendTargetPeer(*reply, request->client_id);
    vesk::MessageRouter::GetInstance()->Post(std::move(*reply));
  }
  void OnPeerConnected(std::string_view, uint16_t) override {}
  void OnPeerRemoved(std::string_view) override {}
  void OnPeerStatusReport(nlohmann::json, nlohmann::json, nlohmann::json) override {}

 private:
  vesk::ChannelRecord record_;
  vesk::PeerManagerConfig config_;
  std::unique_ptr<vesk::PeerManager> manager_;
};

int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // for the caller.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without Nagle's delay a small request leaves at once, so the timing does not include waiting
  // for acknowledgements.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    // Zero means the peer closed before all the bytes came, which counts as a failure like an
    // error does.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Wire(const vesk::Message& message) {
  vesk::Packet packet = vesk::FrameMessage(message);
  const auto header = vesk::EncodeHeader(packet.header);
  std::vector<uint8_t> wire(header.size() + packet.payload.size());
  // The inner copy returns the position just after the header, which is where the payload goes.
  std::copy(packet.payload.begin(), packet.payload.end(),
            std::copy(header.begin(), header.end(), wire.begin()));
  return wire;
}

// The plain server: reads `request_size` bytes, answers `answer_size` bytes, closes.
void PlainServer(int listener, size_t request_size, size_t answer_size) {
  std::vector<uint8_t> request(request_size), answer(answer_size, 'r');
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    // A failing accept is the way out of this loop; RunAcceptor causes it by shutting the listener
    // down. Connections are served one at a time.
    if (fd < 0) return;
    if (ReadExactly(fd, request.data(), request.size())) SendAll(fd, answer.data(), answer.size());
    ::close(fd);
  }
}

int RunAcceptor(int to_parent, int from_parent, size_t request_size, size_t answer_size) {
  auto channel = std::make_unique<BenchChannel>();
  // Waits up to 2000 x 5 ms = 10 s for the manager to listen. If the port is still 0 it is sent
  // anyway, and the parent gives up on seeing it.
  for (int i = 0; i < 2000 && channel->port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint16_t plain_port = 0;
  int plain = ListenLoopback(plain_port);
  std::thread server(PlainServer, plain, request_size, answer_size);
  const uint16_t ports[2] = {channel->port(), plain_port};
  if (::write(to_parent, ports, sizeof ports) != sizeof ports) return 1;
  char byte;
  // Nothing is ever written to this pipe. The read ends when the parent closes its end or exits,
  // so the child also stops if the parent returns early.
  while (::read(from_parent, &byte, 1) > 0) {
  }
  ::shutdown(plain, SHUT_RDWR);
  ::close(plain);
  // The join relies on the shutdown above, which wakes a thread blocked in accept on Linux;
  // closing the descriptor alone would not.
  server.join();
  // The channel goes before the router is released, since its destructor still unregisters there.
  channel.reset();
  vesk::MessageRouter::Release();
  return 0;
}

}  // namespace

int main() {
  // Everything both sides need is made before the fork, while this process has one thread.
  vesk::RsaKey key = vesk::GenerateRsaKey();
  if (!key) return 1;
  const std::string pem = vesk::PublicKeyPem(key.get());
  auto request_for = [&](int round) {
    vesk::HandshakeRequest r;
    r.version = r.version_copy = kVersion;
    r.channel_id = kChannel;
    r.public_key.assign(pem.begin(), pem.end());
    // Ids run from req100000 to req100299: each is new, yet all have nine characters, so every
    // request is as long as request_for(0). The plain server depends on that, as it reads exactly
    // request_size bytes.
    r.client_id = "req" + std::to_string(100000 + round);
    r.listening_port = 11000;
    return Wire(vesk::BuildHandshakeRequest(r));
  };
  const size_t request_size = request_for(0).size();
  vesk::HandshakeResponse sample;
  sample.channel_id = kChannel;
  sample.client_id = "acceptor";
  // Only the length of this sample answer is used, so the content of the key field does not
  // matter.
  sample.encrypted_session_key.assign(256, 0);
  const size_t answer_size = Wire(*vesk::BuildHandshakeResponse(sample)).size();

  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // _exit skips the exit handlers and buffered output the child inherited from the parent.
    _exit(RunAcceptor(up[1], down[0], request_size, answer_size));
  }
  ::close(up[1]);
  ::close(down[0]);
  uint16_t ports[2] = {0, 0};
  // A child that died before reporting gives a short read, and one whose manager never listened
  // gives port 0.
  if (::read(up[0], ports, sizeof ports) != sizeof ports || ports[0] == 0) return 1;

  // Plain round trips of the same sizes.
  auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> answer(answer_size);
  for (int i = 0; i < kRounds; ++i) {
    int fd = Dial(ports[1]);
    // Built inside the timed loop here and in the handshake loop, so both rates carry this cost.
    const auto request = request_for(i);
    if (fd < 0 || !SendAll(fd, request.data(), request.size()) || !ReadExactly(fd, answer.data(), answer.size())) return 1;
    ::close(fd);
  }
  const double plain_rate = kRounds / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Handshakes.
  int done = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    int fd = Dial(ports[0]);
    const auto request = request_for(i);
    if (fd < 0 || !SendAll(fd, request.data(), request.size())) return 1;
    vesk::PacketAssembler assembler;
    bool ok = false;
    uint8_t buffer[4096];
    // Reads until the assembler holds one whole packet, as an answer may arrive in several pieces.
    // Only the first packet is judged, and an invalid stream or a closed connection leaves ok
    // false.
    while (!ok) {
      vesk::Packet packet;
      const auto status = assembler.Next(packet);
      if (status == vesk::PacketAssembler::Status::Invalid) break;
      if (status == vesk::PacketAssembler::Status::Ready) {
        if (packet.header.type != 1) break;
        auto message = vesk::Message::Deserialize(packet.payload);
        auto response = message ? vesk::DecodeHandshakeResponse(*message) : std::nullopt;
        // The key must unwrap under the parent's private key, so a well-formed answer with an
        // unusable key is not counted.
        ok = response && vesk::DecryptSessionKey(key.get(), response->encrypted_session_key).has_value();
        break;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      assembler.Append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
    done += ok ? 1 : 0;
  }
  // Divides completed handshakes, not attempts: 290 of 300 in 2 s would give 145 /s.
  const double handshake_rate = done / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ::close(down[1]);
  // The close above must come before the wait: it ends the child's blocking read, and without it
  // both processes would wait for each other.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("handshakes (HSREQ -> HSRES with RSA-OAEP session key): %.1f /s (%d of %d completed)\n", handshake_rate,
              done, kRounds);
  std::printf("plain round trips of the same sizes:                 %.1f /s\n", plain_rate);
  std::printf("ratio handshakes/plain: %.3f\n", plain_rate > 0 ? handshake_rate / plain_rate : 0.0);
  return done == kRounds ? 0 : 1;
}
