// The scripted peer's own bounds over real loopback sockets: what it refuses is closed
// unanswered and unrecorded, connections over the cap are closed at once, and Stop ends a
// connection that is still waiting for its message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/qvl/scripted_peer.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testsupport::qvl::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kChannel = 77;

// A blocking client socket; a generous receive time-out only keeps a broken test from
// hanging.
class Client {
 public:
  explicit Client(const ScriptedPeer& peer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port());
    inet_pton(AF_INET, peer.address().c_str(), &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  bool Send(const Bytes& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // The whole reply up to the peer's close; nothing if the peer sent nothing.
  Bytes ReadToClose() {
    Bytes got;
    uint8_t chunk[4096];
    for (ssize_t n; (n = recv(fd_, chunk, sizeof chunk, 0)) > 0;) got.insert(got.end(), chunk, chunk + n);
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Bytes Message(uint16_t code, const MessageBody& body) {
  Bytes wire;
  EXPECT_EQ(BuildMessage(code, kChannel, body, wire), kResultOk);
  return wire;
}

TEST(ScriptedPeer, ClosesWhatItRefusesWithoutAnswering) {
  ScriptedPeer::Limits limits;
  limits.max_body = 64;
  limits.read_deadline = std::chrono::milliseconds(200);
  ScriptedPeer peer(limits);
  ASSERT_TRUE(peer.Start("127.0.0.4"));
  peer.SetMembers(MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 6}}});
  Bytes wrong_version = Message(QvlMsg::QVL_MEMBER_LIST_REQ_EX, MemberListReqExBody{1});
  wrong_version[0] = '?';
  Bytes cut_short = Message(QvlMsg::QVL_MEMBER_LIST_REQ_EX, MemberListReqExBody{1});
  cut_short.pop_back();
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"body over the cap", Message(QvlMsg::QVL_INFO_REQ, RawBody{Bytes(65, 0)})},
      {"wrong version", wrong_version},
      {"body never completes", cut_short},
      {"silence", {}},
  };
  for (const Case& c : cases) {
    Client client(peer);
    ASSERT_TRUE(client.connected()) << c.name;
    if (!c.request.empty()) {
      ASSERT_TRUE(client.Send(c.request)) << c.name;
    }
    EXPECT_TRUE(client.ReadToClose().empty()) << c.name;
  }
  EXPECT_TRUE(peer.Messages().empty());
  EXPECT_EQ(peer.refused(), std::size(cases));
  ScriptedPeer elsewhere;
  EXPECT_FALSE(elsewhere.Start("192.0.2.1"));
}

TEST(ScriptedPeer, ConnectionsOverTheCapAreClosedAtOnce) {
  ScriptedPeer::Limits limits;
  limits.max_connections = 1;
  limits.read_deadline = std::chrono::seconds(120);  // the first connection waits meanwhile
  ScriptedPeer peer(limits);
  ASSERT_TRUE(peer.Start("127.0.0.4"));
  peer.SetMembers(MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 6}}});
  Client first(peer);
  Client second(peer);
  EXPECT_TRUE(second.ReadToClose().empty());
  EXPECT_EQ(peer.refused(), 1u);
  // The connection inside the cap is still answered, under the request's chid.
  ASSERT_TRUE(first.Send(Message(QvlMsg::QVL_MEMBER_LIST_REQ_EX, MemberListReqExBody{1})));
  EXPECT_EQ(first.ReadToClose(), Message(QvlMsg::QVL_MEMBER_LIST_RES_EX, MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 6}}}));
  ASSERT_EQ(peer.Messages(QvlMsg::QVL_MEMBER_LIST_REQ_EX).size(), 1u);
}

TEST(ScriptedPeer, StopEndsAConnectionStillWaitingForItsMessage) {
  ScriptedPeer::Limits limits;
  limits.read_deadline = std::chrono::seconds(120);
  ScriptedPeer peer(limits);
  ASSERT_TRUE(peer.Start("127.0.0.4"));
  Client waiting(peer);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(Bytes(kHeaderSize / 2, 0)));  // half a header, then nothing
  peer.Stop();  // joins every thread long before the deadline
  EXPECT_TRUE(waiting.ReadToClose().empty());
  EXPECT_TRUE(peer.Messages().empty());
}

}  // namespace
}  // namespace qvl
