// The member gossip over small overlays of test nodes: the first-hop address rule, the
// time to live that ends the forwarding, who is left out, and the member list's cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel/channel_messages.h"
#include "channel_test_env.h"
#include "gossip_test_node.h"
#include "settings/system_parameters.h"
#include "testing/process.h"
#include "tree/query_limits.h"

namespace qvl {
namespace {

using testing_gossip::Node;

MemberInfoExBody ExDescription(uint32_t ttl, std::string ipv4, std::string ipv6) {
  MemberInfoExBody body;
  body.peer_id = 42;
  body.ipv4 = std::move(ipv4);
  body.ipv6 = std::move(ipv6);
  body.port = 6000;
  body.version = 1;
  body.bandwidth = 1000;
  body.time_to_live = ttl;
  return body;
}

// What a description leaves behind: a filed member (first hop, at the connection's
// address), a candidate (passed on: at the address it claims) or nothing.
enum class Taken { kNothing, kMember, kCandidate };

TEST(MemberGossip, FirstHopTakesTheConnectionsAddress) {
  struct Case {
    const char* name;
    bool plain;
    uint32_t ttl;
    std::string body_ipv4, body_ipv6, connection_ipv4, connection_ipv6;
    Taken taken;
    std::u16string ipv4, ipv6;
  };
  const Case cases[] = {
      {"plain, first hop", true, 12, "10.0.0.1", "", "203.0.113.5", "", Taken::kMember, u"203.0.113.5", u""},
      {"plain, second hop", true, 11, "10.0.0.1", "", "203.0.113.5", "", Taken::kCandidate, u"10.0.0.1", u""},
      {"plain, more than the full time to live", true, 200, "10.0.0.1", "", "203.0.113.5", "", Taken::kMember,
       u"203.0.113.5", u""},
      {"plain, first hop over IPv6", true, 12, "10.0.0.1", "", "", "2001:db8::9", Taken::kNothing, u"", u""},
      {"plain, no address", true, 11, "0.0.0.0", "", "203.0.113.5", "", Taken::kNothing, u"", u""},
      {"_EX, first hop over IPv4", false, 12, "10.0.0.1", "2001:db8::1", "203.0.113.5", "", Taken::kMember,
       u"203.0.113.5", u"2001:db8::1"},
      {"_EX, first hop over IPv6", false, 12, "10.0.0.1", "2001:db8::1", "", "2001:db8::9", Taken::kMember,
       u"10.0.0.1", u"2001:db8::9"},
      {"_EX, first hop, connection unknown", false, 12, "10.0.0.1", "", "", "", Taken::kNothing, u"", u""},
      {"_EX, second hop: the claimed address", false, 11, "10.0.0.1", "", "203.0.113.5", "", Taken::kCandidate,
       u"10.0.0.1", u""},
      {"_EX, a name is no address", false, 11, "host.example", "2001:db8::1", "203.0.113.5", "", Taken::kCandidate,
       u"", u"2001:db8::1"},
      {"_EX, nothing numeric", false, 11, "host.example", "::1:zz", "203.0.113.5", "", Taken::kNothing, u"", u""},
      {"_EX, multicast and unspecified", false, 11, "224.0.0.1", "::", "203.0.113.5", "", Taken::kNothing, u"", u""},
      {"_EX, broadcast and IPv6 multicast", false, 11, "255.255.255.255", "ff02::1", "203.0.113.5", "",
       Taken::kNothing, u"", u""},
      {"plain, multicast", true, 11, "239.1.2.3", "", "203.0.113.5", "", Taken::kNothing, u"", u""},
  };
  for (const Case& c : cases) {
    Node node(9);
    Node from(8);
    GossipSender sender{&from.self, c.connection_ipv4, c.connection_ipv6};
    MemberInfoExBody ex = ExDescription(c.ttl, c.body_ipv4, c.body_ipv6);
    if (c.plain) {
      in_addr address{};
      ASSERT_EQ(inet_pton(AF_INET, c.body_ipv4.c_str(), &address), 1) << c.name;
      MemberInfoBody plain{42, ntohl(address.s_addr), 6000, 0, 1, 1000, 0, c.ttl, 0, 0, 0, 0};
      EXPECT_EQ(process_QVL_MEMBER_INFO(node, plain, sender), kResultOk) << c.name;
    } else {
      EXPECT_EQ(process_QVL_MEMBER_INFO_EX(node, ex, sender), kResultOk) << c.name;
    }
    auto filed = node.Member(42);
    ASSERT_EQ(filed != nullptr, c.taken == Taken::kMember) << c.name;
    ASSERT_EQ(node.candidates.CandidateCount(), c.taken == Taken::kCandidate ? 1u : 0u) << c.name;
    EXPECT_EQ(node.sends, 0) << c.name << ": nothing to pass on to";
    if (c.taken == Taken::kMember) {
      EXPECT_EQ(filed->peer.ipv4, c.ipv4) << c.name;
      EXPECT_EQ(filed->peer.ipv6, c.ipv6) << c.name;
      EXPECT_EQ(filed->time_to_live, 12u) << c.name;
    }
    if (c.taken == Taken::kCandidate) {
      node.candidates.ForEachCandidate([&](const CQVLPeerCandidate& candidate) {
        EXPECT_EQ(candidate.ipv4, c.ipv4) << c.name;
        EXPECT_EQ(candidate.ipv6, c.ipv6) << c.name;
        EXPECT_EQ(candidate.peerId, 42u) << c.name;
      });
      ASSERT_EQ(node.offered.size(), 1u) << c.name;
      EXPECT_EQ(node.offered[0].introducer, c.connection_ipv4) << c.name;
    }
  }
}

TEST(MemberGossip, RefusedWithoutEffect) {
  Node node(9);
  Node from(8);
  GossipSender sender{&from.self, "127.0.0.8", ""};
  MemberInfoExBody itself = ExDescription(11, "10.0.0.1", "");
  itself.peer_id = node.SessionId();
  EXPECT_EQ(process_QVL_MEMBER_INFO_EX(node, itself, sender), kResultOk);
  EXPECT_EQ(process_QVL_MEMBER_INFO_EX(node, ExDescription(11, "10.0.0.1", ""), GossipSender{}), kResultInvalidArgument);
  node.stopped = true;
  EXPECT_EQ(process_QVL_MEMBER_INFO_EX(node, ExDescription(11, "10.0.0.1", ""), sender), kResultAlreadyStopped);
  EXPECT_EQ(node.candidates.MemberCount(), 0u);
}

// A chain 0 - 1 - 2 - 3: node 0's own description, claiming an address it does not have,
// is filed by node 1 with its real address and passed on once; node 2 takes the party as
// a candidate to probe at that real address and passes nothing on.
TEST(MemberGossip, APassedOnDescriptionMakesACandidateAndTravelsNoFurther) {
  for (bool plain : {false, true}) {
    std::vector<std::unique_ptr<Node>> chain;
    for (int n = 0; n < 4; ++n) chain.push_back(std::make_unique<Node>(n + 1));
    for (size_t i = 0; i < chain.size(); ++i) {
      chain[i]->plain_links = plain;
      if (i > 0) chain[i]->neighbours.push_back(chain[i - 1].get());
      if (i + 1 < chain.size()) chain[i]->neighbours.push_back(chain[i + 1].get());
    }
    Node& origin = *chain[0];
    origin.own.peer.ipv4 = u"198.51.100.7";
    SelfUpdate(origin);
    auto learnt = chain[1]->Member(origin.SessionId());
    ASSERT_NE(learnt, nullptr) << (plain ? "plain" : "_EX");
    EXPECT_EQ(learnt->peer.ipv4, u"127.0.0.1");
    EXPECT_EQ(learnt->peer.port, origin.self.port);
    EXPECT_EQ(learnt->time_to_live, 12u);
    EXPECT_EQ(chain[1]->sends, 1) << "on to node 2 only";
    EXPECT_EQ(chain[2]->Member(origin.SessionId()), nullptr);
    EXPECT_EQ(chain[2]->offered, (std::vector<Node::Offer>{{origin.SessionId(), "127.0.0.1", "127.0.0.2"}}));
    EXPECT_EQ(chain[2]->sends, 0);
    EXPECT_EQ(chain[3]->offered.size(), 0u);

    // The same description again is redundant: nobody passes it on.
    --origin.own.version;
    SelfUpdate(origin);
    EXPECT_EQ(chain[1]->sends, 1);
  }
}

TEST(MemberGossip, ForwardLeavesOutTheServerTheMemberAndTheSender) {
  Node hub(2);
  Node a(1);
  Node b(3);
  Node c(4);
  hub.neighbours = {&a, &b, &c};
  // Node 1's own description; it claims node 3's address.
  MemberInfoExBody description = ExDescription(12, "127.0.0.3", "");
  description.peer_id = a.SessionId();
  description.port = a.self.port;
  ASSERT_EQ(process_QVL_MEMBER_INFO_EX(hub, description, GossipSender{&a.self, "127.0.0.1", ""}), kResultOk);
  EXPECT_EQ(hub.last_excluded, (std::vector<std::string>{"127.0.0.1:3300", "127.0.0.1:5001", "127.0.0.1:5001"}));
  EXPECT_EQ(hub.sends, 2) << "nodes 3 and 4";
  EXPECT_EQ(c.offered, (std::vector<Node::Offer>{{a.SessionId(), "127.0.0.1", "127.0.0.2"}}));
}

TEST(MemberGossip, OwnReportOnlyWhenOneSubStreamCanBeRelayed) {
  Node node(1);
  Node neighbour(2);
  node.neighbours = {&neighbour};
  ASSERT_EQ(node.SubStreamNeedKbps(), 798u);
  node.own.bandwidth = 797;
  SelfUpdate(node);
  EXPECT_EQ(node.sends, 0);
  node.own.bandwidth = 798;
  SelfUpdate(node);
  EXPECT_EQ(node.sends, 1);
  EXPECT_EQ(node.last_excluded, (std::vector<std::string>{"127.0.0.1:3300"}));
  node.stopped = true;
  SelfUpdate(node);
  EXPECT_EQ(node.sends, 1);
}

TEST(MemberGossip, TheMemberListKeepsAtMostItsCap) {
  Node node(9);
  Node from(8);
  const int cap = node.params.Get(SysParam::QVL_MAX_MEMBER_LIST);
  for (int i = 0; i < cap + 10; ++i) {
    MemberInfoExBody description = ExDescription(12, "", "");
    description.peer_id = 100 + static_cast<uint64_t>(i);
    process_QVL_MEMBER_INFO_EX(node, description, GossipSender{&from.self, "10.0.1." + std::to_string(i), ""});
  }
  EXPECT_EQ(node.candidates.MemberCount(), static_cast<size_t>(cap));
}

// The channel's message path: member information from a connection is filed by the
// channel's own member list, one without its connection is dropped, notifications are
// taken and ignored.
TEST(MemberGossip, TheChannelsMessagePathFilesWhatNeighboursSend) {
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  channel->SetChannelIds(testing_tree::kChannelId);
  Node neighbour(5);
  const RedirectStartUp no_start_up;
  auto deliver = [&](uint16_t code, const MessageBody& body, const GossipSender& sender) {
    std::vector<uint8_t> wire;
    EXPECT_EQ(BuildMessage(code, testing_tree::kChannelId, body, wire), kResultOk);
    return ProcessChannelMessage(*channel, *DecodeHeader(wire), std::span<const uint8_t>(wire).subspan(kHeaderSize),
                                 nullptr, no_start_up, sender);
  };
  MemberInfoExBody description = ExDescription(12, "198.51.100.7", "");
  EXPECT_EQ(deliver(QvlMsg::QVL_MEMBER_INFO_EX, description, {}), kResultOk);
  EXPECT_EQ(channel->Candidates()->MemberCount(), 0u);
  EXPECT_EQ(deliver(QvlMsg::QVL_MEMBER_INFO_EX, description, {&neighbour.self, "127.0.0.5", ""}), kResultOk);
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  channel->Candidates()->GetMemberList(&members);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]->peer.ipv4, u"127.0.0.5");

  CQVLMemberInfo plain_member;
  ReadMember(ExDescription(11, "10.0.0.1", ""), plain_member);
  plain_member.peer.session_id = 43;
  EXPECT_EQ(deliver(QvlMsg::QVL_MEMBER_INFO, PlainBodyOf(plain_member), {&neighbour.self, "127.0.0.5", ""}), kResultOk);
  EXPECT_EQ(channel->Candidates()->MemberCount(), 1u) << "passed on: a candidate, not a member";
  EXPECT_EQ(channel->Candidates()->CandidateCount(), 1u);
  EXPECT_EQ(deliver(QvlMsg::QVL_PEER_NOTIFY_EX, PeerNotifyExBody{1, kPeerNotifyEvent, "BWUP=1"}, {}), kResultOk);
}

// One neighbour that keeps passing on parties introduces a few candidates and no more;
// another neighbour still introduces its own.
TEST(MemberGossip, ANeighbourIntroducesAFewCandidatesAndNoMore) {
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  channel->SetChannelIds(testing_tree::kChannelId);
  Node liar(5);
  Node honest(6);
  auto deliver = [&](const MemberInfoExBody& body, Node& from) {
    std::vector<uint8_t> wire;
    EXPECT_EQ(BuildMessage(QvlMsg::QVL_MEMBER_INFO_EX, testing_tree::kChannelId, body, wire), kResultOk);
    return ProcessChannelMessage(*channel, *DecodeHeader(wire), std::span<const uint8_t>(wire).subspan(kHeaderSize),
                                 nullptr, RedirectStartUp(), {&from.self, AddressText(from.self.ipv4), ""});
  };
  for (int i = 0; i < 100; ++i) {
    MemberInfoExBody fake = ExDescription(11, "10.0.2." + std::to_string(i), "");
    fake.peer_id = 500 + static_cast<uint64_t>(i);
    fake.bandwidth = 102400;
    EXPECT_EQ(deliver(fake, liar), kResultOk);
  }
  const size_t introduced = channel->Candidates()->CandidateCount();
  EXPECT_EQ(introduced, static_cast<size_t>(QueryLimits::Caps{}.introductions));
  EXPECT_EQ(channel->Candidates()->MemberCount(), 0u);
  MemberInfoExBody real = ExDescription(11, "10.0.3.1", "");
  EXPECT_EQ(deliver(real, honest), kResultOk);
  EXPECT_EQ(channel->Candidates()->CandidateCount(), introduced + 1);
}

// A loopback listener that counts the connections it is dialled with and closes each.
class CountingListener {
 public:
  explicit CountingListener(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t length = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 128) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      port_ = ntohs(at.sin_port);
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++accepted_;
      close(connection);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

// Dual-stack peer sockets for one test, the defaults restored after.
struct WithIpv6Sockets {
  WithIpv6Sockets() {
    CQVLSysParam::GetInstance().Parse("<QVL_PARAM><QVL_SUPPORT_IPV6>1</QVL_SUPPORT_IPV6></QVL_PARAM>");
  }
  ~WithIpv6Sockets() { CQVLSysParam::GetInstance().SetDefault(); }
};

// Many neighbours naming one address, in its IPv4 text and in many spellings of it
// mapped into IPv6, make many candidates there; the node still dials it only a few
// times a period, and again in the next period. Both probe modes: the probe loop and a
// thread per candidate.
TEST(MemberGossip, OneAddressNamedByManyNeighboursIsDialledAFewTimesAPeriod) {
  using namespace std::chrono_literals;
  const char* const kSpellings[] = {
      "127.0.0.61",          "::ffff:127.0.0.61",     "::FFFF:127.0.0.61",      "::ffff:7f00:3d",
      "::ffff:7f00:003d",    "::FFFF:7F00:3D",        "0::ffff:7f00:3d",        "0:0::ffff:7f00:3d",
      "0:0:0::ffff:7f00:3d", "0:0:0:0::ffff:7f00:3d", "0:0:0:0:0:ffff:7f00:3d", "0:0:0:0:0:ffff:127.0.0.61",
      "::0:ffff:7f00:3d",    "::0:0:ffff:7f00:3d",    "::0:0:0:ffff:7f00:3d",   "::0:0:0:0:ffff:7f00:3d",
      "00::ffff:7f00:3d",    "000::ffff:7f00:3d",     "0000::ffff:7f00:3d",     "::fFfF:7f00:3d",
  };
  struct Case {
    const char* name;
    const char* parameters;
  };
  const Case kCases[] = {{"probe loop", ""}, {"a thread per candidate", "<QVL_CANDIDATE_NIO>0</QVL_CANDIDATE_NIO>"}};
  WithIpv6Sockets ipv6;
  for (const Case& c : kCases) {
    CountingListener victim("127.0.0.61");
    ASSERT_NE(victim.port(), 0);
    testing_channel::ChannelEnv env(c.parameters);
    auto channel = env.Make();
    channel->SetChannelIds(testing_tree::kChannelId);
    Node from(5);
    uint64_t id = 700;
    int neighbour = 0;
    for (const char* spelling : kSpellings) {
      const bool v4 = std::string(spelling).find(':') == std::string::npos;
      // Each neighbour (its own connection address) introduces the address twice.
      const GossipSender sender{&from.self, "127.0.1." + std::to_string(++neighbour), ""};
      for (int copy = 0; copy < 2; ++copy) {
        MemberInfoExBody fake = ExDescription(11, v4 ? spelling : "", v4 ? "" : spelling);
        fake.peer_id = id++;
        fake.port = victim.port();
        std::vector<uint8_t> wire;
        ASSERT_EQ(BuildMessage(QvlMsg::QVL_MEMBER_INFO_EX, testing_tree::kChannelId, fake, wire), kResultOk);
        EXPECT_EQ(
            ProcessChannelMessage(*channel, *DecodeHeader(wire), std::span<const uint8_t>(wire).subspan(kHeaderSize),
                                  nullptr, RedirectStartUp(), sender),
            kResultOk);
      }
    }
    CQVLPeerCandidates& candidates = *channel->Candidates();
    if (candidates.useNio) candidates.Start();
    const size_t listed = candidates.CandidateCount();
    const size_t cap = QueryLimits::Caps{}.dials;
    ASSERT_GT(listed, 2 * cap) << c.name;
    // Every candidate's first probe has dialled or been held back.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return victim.accepted() + candidates.RefusedDials() >= listed; }, 30s))
        << c.name << ": " << victim.accepted() << " dialled, " << candidates.RefusedDials() << " held back";
    EXPECT_EQ(victim.accepted(), cap) << c.name;
    // The next period (past a probe period too): the next probes dial it a few times again.
    env.clock.Advance(static_cast<int64_t>(QueryLimits::Caps{}.period_ms) * 1'000'000);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return victim.accepted() >= 2 * cap; }, 30s)) << c.name;
    EXPECT_EQ(victim.accepted(), 2 * cap) << c.name;
  }
}

// One connection describing itself under many session ids fills two member places.
TEST(MemberGossip, OneAddressHoldsAtMostTwoMemberPlaces) {
  Node node(9);
  Node from(8);
  for (uint64_t i = 0; i < 10; ++i) {
    MemberInfoExBody description = ExDescription(12, "10.0.0.1", "");
    description.peer_id = 300 + i;
    description.port = static_cast<uint16_t>(6000 + i);
    process_QVL_MEMBER_INFO_EX(node, description, GossipSender{&from.self, "203.0.113.5", ""});
  }
  EXPECT_EQ(node.candidates.MemberCount(), kMaxMembersPerAddress);
}

// In a full member list a higher claim takes the place of the weakest claim, never of a
// member whose bandwidth a probe has measured.
TEST(MemberGossip, AClaimedBandwidthNeverOutranksAMeasuredOne) {
  Node node(9);
  Node from(8);
  // Fewer members than the candidate list holds, so that every one can be probed.
  node.params.Parse("<QVL_PARAM><QVL_MAX_MEMBER_LIST>10</QVL_MAX_MEMBER_LIST></QVL_PARAM>");
  const int cap = node.params.Get(SysParam::QVL_MAX_MEMBER_LIST);
  ASSERT_EQ(cap, 10);
  auto describe = [&](int i, uint32_t bandwidth) {
    MemberInfoExBody description = ExDescription(12, "", "");
    description.peer_id = 100 + static_cast<uint64_t>(i);
    description.bandwidth = bandwidth;
    const std::string connection = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    return process_QVL_MEMBER_INFO_EX(node, description, GossipSender{&from.self, connection, ""});
  };
  for (int i = 0; i < cap; ++i) describe(i, 2000);
  ASSERT_EQ(node.candidates.MemberCount(), static_cast<size_t>(cap));
  // Every member but the last was probed and measured.
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  node.candidates.GetMemberList(&members);
  for (const auto& member : members) {
    if (member->peer.session_id == 100u + static_cast<uint64_t>(cap - 1)) continue;
    ASSERT_EQ(node.candidates.AddMemberCandidate(*member), 0u);
  }
  node.candidates.ForEachCandidate([](CQVLPeerCandidate& candidate) {
    std::lock_guard<std::mutex> figures(candidate.figuresLock);
    candidate.sampleCount = 1;
    candidate.aveBW = 2000;
  });
  describe(cap, 102400);
  EXPECT_NE(node.Member(100 + static_cast<uint64_t>(cap)), nullptr) << "the one claim below it went";
  EXPECT_EQ(node.Member(100 + static_cast<uint64_t>(cap - 1)), nullptr);
  describe(cap + 1, 102400);
  EXPECT_EQ(node.Member(100 + static_cast<uint64_t>(cap + 1)), nullptr) << "only measured members below it";
  EXPECT_EQ(node.candidates.MemberCount(), static_cast<size_t>(cap));
}

}  // namespace
}  // namespace qvl
