// The parent link's outbound queue, over real loopback connections: a parent that stops
// reading (its connection full) stalls neither the media the link receives, nor the
// other links, nor the admission questions asked of the parent set; the stuck send then
// times out and ends the link as a dead parent. Messages reach the parent in the order
// they were queued, with the viewer stop last; a queue past its bound ends the link as a
// failed send, and a stop ends the writer without counting as a failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "testing/qvl/qvl_server_imitation.h"
#include "tree/peer_parent.h"
#include "tree/peer_parents.h"
#include "tree_parents_test_channel.h"
#include "tree_relay_parent.h"

namespace qvl {
namespace {

using namespace testing_parents;
using Clock = std::chrono::steady_clock;
using testsupport::qvl::QvlServerImitation;

// This process's end of the connection to `address:port`: the link's socket, which the
// link keeps to itself.
int ConnectionTo(uint32_t address, uint16_t port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == address && ntohs(peer.sin_port) == port) {
      found = fd;
    }
  }
  closedir(fds);
  return found;
}

// A parent that reads nothing after the acknowledgement, its receive window fixed.
constexpr RelayingParent::Options kStuck{.receive_buffer = 16 * 1024};

// Fills the connection until the parent, which reads nothing, can take no more, not even
// a byte: what the parent's side still absorbs after a fill shows as room within a moment.
void FillConnection(int fd) {
  std::vector<uint8_t> junk(64 * 1024, 0x5A);
  for (int round = 0; round < 100; ++round) {
    for (size_t chunk = junk.size(); chunk > 0; chunk /= 2) {
      while (send(fd, junk.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
    }
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, 200) == 0 && send(fd, junk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  }
}

bool IsSendFailure(uint32_t result) { return (result & 0xFFFF0000u) == wex::kSocketSendFailed; }

std::vector<uint8_t> Notice(uint64_t chid) {
  std::vector<uint8_t> wire;
  BuildMessage(QvlMsg::QVL_MEMBER_INFO_EX, chid, RawBody{std::vector<uint8_t>(140, 0x11)}, wire);
  return wire;
}

class ParentQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start("127.0.0.1"));
    media = server.Media();
    ASSERT_TRUE(media->WaitFor(100, std::chrono::seconds(30)));
    channel = std::make_unique<ParentsChannel>(server.port());
  }

  QvlServerImitation server;
  std::shared_ptr<testsupport::qvl::MediaSource> media;
  std::unique_ptr<ParentsChannel> channel;
};

// Two links: one to a peer that stops reading (sub-streams 0 and 1), one to the server.
// Asking every link again for its sub-streams while the peer's connection is full returns
// at once; admission's question and the media of both links go on while the peer's send
// waits, and the send's time-out then ends that link alone as a dead parent.
TEST_F(ParentQueue, AParentThatStopsReadingStallsNeitherTheMediaNorAdmission) {
  RelayingParent stuck(media, 0x7F00000B, kStuck);
  CQVLPeerParents parents(channel.get());
  channel->parents = &parents;
  const CQVLPeer peer = channel->Peer(u"127.0.0.11", stuck.port());
  const int64_t from = media->last_sequence() - 20;
  ASSERT_EQ(parents.OpenAllStreams(channel->Streams(), {&peer, &peer, &channel->server, &channel->server}, from),
            kResultOk);
  auto last = [&](int index) { return channel->in_streams[static_cast<size_t>(index)]->final_sequence(); };
  ASSERT_TRUE(WaitUntil([&] { return last(0) != 0 && last(1) != 0 && last(2) != 0 && last(3) != 0; }));
  const int fd = ConnectionTo(0x7F00000B, stuck.port());
  ASSERT_GE(fd, 0);
  FillConnection(fd);

  const int64_t peer_asked = last(0);
  const auto asked = Clock::now();
  auto update = std::async(std::launch::async, [&] {
    parents.UpdateAllSubStream();
    return Clock::now();
  });
  // Until the stuck link is dropped: the longest time each link's media goes without a
  // new unit (watched on a thread of its own), and how long admission's question takes.
  struct Gap {
    int index;
    int64_t seen;
    Clock::time_point since;
    Clock::duration longest{};
  };
  Gap peer_media{0, last(0), asked};
  Gap server_media{2, last(2), asked};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) {
      const auto now = Clock::now();
      for (Gap* gap : {&peer_media, &server_media}) {
        if (last(gap->index) == gap->seen) continue;
        gap->longest = std::max(gap->longest, now - gap->since);
        gap->seen = last(gap->index);
        gap->since = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock::duration slowest_admission{};
  const auto deadline = asked + std::chrono::seconds(30);
  while (channel->dropped.load() == 0 && Clock::now() < deadline) {
    const auto before = Clock::now();
    EXPECT_TRUE(parents.IsParent(peer));
    slowest_admission = std::max(slowest_admission, Clock::now() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watching = false;
  watcher.join();
  // The stuck send waits 3 s; each bound below is far beyond what the work takes.
  EXPECT_LT(slowest_admission, std::chrono::milliseconds(2000));
  EXPECT_GT(peer_media.seen, peer_asked) << "the stuck peer's link received media while its send waited";
  EXPECT_LT(peer_media.longest, std::chrono::milliseconds(2000));
  EXPECT_LT(server_media.longest, std::chrono::milliseconds(2000));
  ASSERT_EQ(channel->dropped.load(), 1) << "the stuck send's time-out ends the link";
  EXPECT_TRUE(IsSendFailure(channel->drop_result.load())) << std::hex << channel->drop_result.load();
  EXPECT_LT(update.get() - asked, std::chrono::milliseconds(2000)) << "asking again waits for no parent";
  EXPECT_FALSE(parents.Carries(0));
  EXPECT_TRUE(parents.Carries(2));
  const int64_t server_now = last(2);
  EXPECT_TRUE(WaitUntil([&] { return last(2) > server_now; })) << "the server's link goes on";
  parents.Stop();
}

// Against the server imitation, which records what it reads: an add, a notice and a
// delete arrive in the order they were queued, and the viewer stop after them.
TEST_F(ParentQueue, MessagesArriveInTheOrderQueuedAndTheViewerStopLast) {
  CQVLPeerParent link(channel->server, channel.get());
  ASSERT_EQ(link.AttachSubStream(channel->in_streams[0].get()), kResultOk);
  link.reqSeq = static_cast<uint64_t>(media->last_sequence() - 20);
  ASSERT_EQ(link.Start(link.reqSeq), kResultOk);
  CQVLInStream& third = *channel->in_streams[2];
  ASSERT_EQ(link.AttachSubStream(&third, static_cast<uint64_t>(media->last_sequence())), kResultOk);
  ASSERT_EQ(link.QueueNotice(Notice(kChannel)), kResultOk);
  link.DetachSubStream(&third);
  link.Stop(0);
  link.Join();
  ASSERT_TRUE(server.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, std::chrono::seconds(30)));
  std::vector<uint16_t> codes;
  for (const auto& message : server.Messages()) {
    if (message.header.code != QvlMsg::QVL_SVC_REQ_EX && message.header.code != QvlMsg::QVL_SVC_ACK) {
      codes.push_back(message.header.code);
    }
  }
  EXPECT_EQ(codes, (std::vector<uint16_t>{QvlMsg::QVL_SVC_ADD_EX, QvlMsg::QVL_MEMBER_INFO_EX, QvlMsg::QVL_SVC_DEL_EX,
                                          QvlMsg::QVL_VIEWER_STOP_EX}));
  EXPECT_EQ(channel->dropped.load(), 0);
}

// A link to a peer that stops reading, its writer stuck in a send: what ends it.
TEST_F(ParentQueue, WhatEndsALinkWhoseWriterIsStuck) {
  struct Case {
    const char* name;
    bool overflow;  // queue notices past the bound; otherwise stop the link
    int dropped;
    bool send_failure;
  };
  const Case kCases[] = {
      {"the bound reached ends the link as a failed send", true, 1, true},
      {"a stop ends the writer and is no failure", false, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParentsChannel fake(server.port());
    RelayingParent stuck(media, 0x7F00000C, kStuck);
    CQVLPeerParent link(fake.Peer(u"127.0.0.12", stuck.port()), &fake);
    ASSERT_EQ(link.AttachSubStream(fake.in_streams[0].get()), kResultOk);
    ASSERT_EQ(link.AttachSubStream(fake.in_streams[1].get()), kResultOk);
    link.reqSeq = static_cast<uint64_t>(media->last_sequence() - 20);
    ASSERT_EQ(link.Start(link.reqSeq), kResultOk);
    const int fd = ConnectionTo(0x7F00000C, stuck.port());
    ASSERT_GE(fd, 0);
    FillConnection(fd);
    // The writer takes this and waits for the parent (3 s, cut short by a stop).
    ASSERT_EQ(link.UpdateInfo(fake.in_streams[1].get(), false), kResultOk);
    if (c.overflow) {
      const std::vector<uint8_t> notice(64 * 1024, 0);
      std::vector<uint8_t> whole;
      BuildMessage(QvlMsg::QVL_MEMBER_INFO_EX, kChannel, RawBody{notice}, whole);
      uint32_t refused = kResultOk;
      size_t queued = 0;
      for (; queued < 2 * (kParentSendQueueByteLimit / whole.size()) && refused == kResultOk; ++queued) {
        refused = link.QueueNotice(whole);
      }
      EXPECT_EQ(refused, wex::kSocketSendFailed);
      EXPECT_GE(queued, kParentSendQueueByteLimit / whole.size());
      EXPECT_EQ(link.state(), CQVLPeerParent::kDead);
      EXPECT_TRUE(link.stopped());
      EXPECT_EQ(link.QueueNotice(whole), kResultParentUnavailable) << "nothing more is queued";
    } else {
      link.Stop(0);
    }
    link.Join();
    EXPECT_EQ(fake.dropped.load(), c.dropped);
    EXPECT_EQ(IsSendFailure(fake.drop_result.load()), c.send_failure) << std::hex << fake.drop_result.load();
    EXPECT_EQ(IsSendFailure(link.receive_result()), c.send_failure);
  }
}

}  // namespace
}  // namespace qvl
