// The peer record: identity by address (either family) and both ids, never the port;
// the display text formed once; a connection still open is closed with the record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tree/peer.h"

namespace qvl {
namespace {

// The ids default to 7 and 9, so records built without them differ only in address and port, and a
// case that tests an id has to pass it.
CQVLPeer Peer(std::u16string ipv4, std::u16string ipv6, uint16_t port, uint64_t channel_id = 7, uint64_t peer_id = 9) {
  CQVLPeer peer;
  peer.ipv4 = std::move(ipv4);
  peer.ipv6 = std::move(ipv6);
  peer.port = port;
  peer.channelId = channel_id;
  peer.peerId = peer_id;
  return peer;
}

TEST(TreePeer, IdentityIsTheAddressAndBothIds) {
  struct Case {
    const char* name;
    CQVLPeer a;
    CQVLPeer b;
    bool equal;  // IsEqual
    bool same;   // IsSamePeer
  };
  // One matching non-empty family is enough: with IPv4 .2 against .3 but ::2 on both sides, the
  // records are equal. The text is compared exactly, so fe80::a and FE80::A differ. The last two
  // rows keep the address and change one id, which separates the two comparisons.
  Case cases[] = {
      {"same IPv4, other port", Peer(u"127.0.0.2", u"", 3300), Peer(u"127.0.0.2", u"", 3301), true, true},
      {"other IPv4, same IPv6", Peer(u"127.0.0.2", u"::2", 1), Peer(u"127.0.0.3", u"::2", 1), true, true},
      {"other IPv4, no IPv6", Peer(u"127.0.0.2", u"", 1), Peer(u"127.0.0.3", u"", 1), false, false},
      {"both empty", Peer(u"", u"", 1), Peer(u"", u"", 1), false, false},
      {"case counts", Peer(u"", u"fe80::a", 1), Peer(u"", u"FE80::A", 1), false, false},
      {"other peer id", Peer(u"127.0.0.2", u"", 1, 7, 9), Peer(u"127.0.0.2", u"", 1, 7, 10), true, false},
      {"other channel id", Peer(u"127.0.0.2", u"", 1, 7, 9), Peer(u"127.0.0.2", u"", 1, 8, 9), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.IsEqual(c.b), c.equal) << c.name;
    EXPECT_EQ(c.b.IsEqual(c.a), c.equal) << c.name;
    EXPECT_EQ(c.a.IsSamePeer(c.b), c.same) << c.name;
  }
  // Two empty addresses never match, so equality is not reflexive: a record without an address is
  // unequal even to itself.
  CQVLPeer empty = Peer(u"", u"", 1);
  EXPECT_FALSE(empty.IsEqual(empty));
}

TEST(TreePeer, EqualToAnAddressText) {
  CQVLPeer peer = Peer(u"127.0.0.2", u"::2", 1);
  EXPECT_TRUE(peer.IsEqual(u"127.0.0.2"));
  EXPECT_TRUE(peer.IsEqual(u"::2"));
  EXPECT_FALSE(peer.IsEqual(u"127.0.0.3"));
  // The cast selects the text overload; a null text matches nothing.
  EXPECT_FALSE(peer.IsEqual(static_cast<const char16_t*>(nullptr)));
  EXPECT_FALSE(peer.IsEqual(u""));
  EXPECT_FALSE(Peer(u"", u"", 1).IsEqual(u""));
}

TEST(TreePeer, TextIsFormedOnceAndCopiesFormTheirOwn) {
  CQVLPeer blank;
  EXPECT_EQ(blank.ToString(), "-1@[()]:0");

  CQVLPeer peer = Peer(u"127.0.0.2", u"::2", 3300, 7, 42);
  EXPECT_EQ(peer.ToString(), "42@[127.0.0.2(::2)]:3300");
  // The text was formed with port 3300 and is kept, so this change shows only in the copy, which
  // forms its text from the current fields.
  peer.port = 4400;
  EXPECT_EQ(peer.ToString(), "42@[127.0.0.2(::2)]:3300");
  CQVLPeer copy(peer);
  EXPECT_EQ(copy.ToString(), "42@[127.0.0.2(::2)]:4400");
}

TEST(TreePeer, CopyTakesTheFieldsButNotTheConnection) {
  wex::ManualSteadyClock clock;
  CQVLPeer peer(nullptr, clock.clock());
  peer.ipv4 = u"127.0.0.2";
  peer.attr = 0x10;
  peer.socket->m_socket = 1000;  // a handle the copy must not share
  // The clock counts nanoseconds and createdTick milliseconds: 5,000,000,000 ns gives the copy a
  // tick 5000 later, because it is stamped when copied and does not inherit the tick.
  clock.Advance(5'000'000'000);
  CQVLPeer copy(peer);
  EXPECT_EQ(copy.ipv4, peer.ipv4);
  EXPECT_EQ(copy.attr, 0x10u);
  EXPECT_EQ(copy.socket->m_socket, -1);
  EXPECT_NE(copy.socket.get(), peer.socket.get());
  EXPECT_EQ(copy.createdTick, peer.createdTick + 5000);
  // 1000 is not a descriptor this test opened, so it is taken back before the destructor would
  // close it.
  peer.socket->m_socket = -1;
}

TEST(TreePeer, DestroyingARecordClosesItsConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose one; it is read back here for the connect below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int connected = ::socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the connection before accept is called, so one thread can play
  // both ends.
  ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  auto peer = std::make_unique<CQVLPeer>();
  // The record now owns this descriptor, so the test closes only the other two.
  peer->socket->m_socket = connected;
  peer.reset();
  char byte = 0;
  // Zero means an orderly end of stream; on a connection still open this blocking read would wait.
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);  // the peer's end was closed
  ::close(accepted);
  ::close(listener);
}

}  // namespace
}  // namespace qvl
