// Member-list exchanges against a scripted peer on its own loopback address: the listed
// peers become candidates, wrong or empty replies add nothing, and the monitor asks on
// its own while the list is short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tree/peer_candidates.h"
#include "tree_test_channel.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_tree::kChannelId;
using Bytes = std::vector<uint8_t>;

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one request per connection and sends what `reply` makes of it.
class ScriptedPeer {
 public:
  ScriptedPeer(const char* address, std::function<Bytes(const QVL_MSG_HEADER&, const Bytes&)> reply)
      : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port = 0;
  std::atomic<int> requests{0};
  std::atomic<uint64_t> session{0};

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      uint8_t wire[kHeaderSize];
      if (ReadAll(fd, wire, sizeof wire)) {
        QVL_MSG_HEADER header = *DecodeHeader(wire);
        Bytes body(header.length);
        if (ReadAll(fd, body.data(), body.size())) {
          MemberListReqExBody asked;
          if (header.code == QVL_MEMBER_LIST_REQ_EX && ParseBody(body, asked) == 0) session = asked.session_id;
          ++requests;
          Bytes out = reply_(header, body);
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }
  std::function<Bytes(const QVL_MSG_HEADER&, const Bytes&)> reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using testing_tree::FakeChannel;

Bytes Reply(uint16_t code, const MessageBody& body) {
  Bytes out;
  BuildMessage(code, kChannelId, body, out);
  return out;
}

MemberListResExBody Listing() {
  return MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 61},
                              {"127.0.0.9", "", 5000, 0, 0, 900},  // the asking viewer itself
                              {"127.0.0.7", "", 6007, 0, 0x10, 71}}};
}

CQVLPeer Target(uint16_t port) {
  CQVLPeer peer;
  peer.ipv4 = u"127.0.0.5";
  peer.port = port;
  peer.channelId = kChannelId;
  peer.peerId = 51;
  return peer;
}

struct TreeMemberListExchange : ::testing::Test {
  // Member-list tests probe nothing: candidates wait for the shared probe loop.
  TreeMemberListExchange() : params(settings), list(&channel, settings, params) {}
  CQVLSettings settings;
  CQVLSysParam params;
  FakeChannel channel;
  CQVLPeerCandidates list;
};

TEST_F(TreeMemberListExchange, ListedPeersBecomeCandidates) {
  ScriptedPeer peer("127.0.0.5", [](const QVL_MSG_HEADER&, const Bytes&) {
    return Reply(QVL_MEMBER_LIST_RES_EX, Listing());
  });
  EXPECT_EQ(RequestMemberList(Target(peer.port), list, channel), 0u);
  EXPECT_EQ(peer.session.load(), 0x1122334455667788ull);
  EXPECT_EQ(list.CandidateCount(), 2u);  // not itself
  CQVLPeer listed;
  listed.ipv4 = u"127.0.0.7";
  listed.channelId = kChannelId;
  listed.peerId = 71;
  std::lock_guard<CQVLPeerCandidates::CWexMutexLock> hold(list.candidatesLock);
  ASSERT_NE(list.FindCandidate(listed), nullptr);
  EXPECT_EQ(list.FindCandidate(listed)->port, 6007);
}

TEST_F(TreeMemberListExchange, WrongOrEmptyRepliesAddNothing) {
  struct Case {
    const char* name;
    Bytes reply;
    uint32_t result;
  };
  Bytes empty = Reply(QVL_MEMBER_LIST_RES_EX, MemberListResExBody{});
  empty.resize(kHeaderSize);
  empty[19] = 0;  // a header that announces no body
  Bytes other_channel;
  BuildMessage(QVL_MEMBER_LIST_RES_EX, 78, Listing(), other_channel);
  Bytes cut = Reply(QVL_MEMBER_LIST_RES_EX, Listing());
  cut[kHeaderSize + 3] = 9;  // nine entries announced, three sent
  const Case cases[] = {
      {"code 97", Reply(QVL_CHANNEL_LIST_REQ, RawBody{Bytes(4, 0)}), kResultUnexpectedMessage},
      {"no body", empty, kResultInvalidLength},
      {"another channel", other_channel, kResultInvalidHeader},
      {"entries cut short", cut, kResultInvalidLength},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer("127.0.0.5", [&c](const QVL_MSG_HEADER&, const Bytes&) { return c.reply; });
    EXPECT_EQ(RequestMemberList(Target(peer.port), list, channel), c.result) << c.name;
    EXPECT_EQ(list.CandidateCount(), 0u) << c.name;
  }
}

TEST_F(TreeMemberListExchange, MonitorAsksWhileTheListIsShort) {
  ScriptedPeer peer("127.0.0.5", [](const QVL_MSG_HEADER&, const Bytes&) {
    return Reply(QVL_MEMBER_LIST_RES_EX, Listing());
  });
  ASSERT_EQ(list.AddCandidate(Target(peer.port)), 0u);
  list.Start();
  // The first pass comes after one monitor period; wait for its effect, not for a time.
  for (int i = 0; i < 400 && list.CandidateCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(list.CandidateCount(), 3u);
  EXPECT_GE(peer.requests.load(), 1);
  list.Stop();
}

}  // namespace
}  // namespace qvl
