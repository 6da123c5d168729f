// The peer-list thread against the QVL server imitation: periodic requests, the
// candidates' server record, alerts, the lag sample and the cooperative stop.
#include "channel/peer_list_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_test_units.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "viewer_test_channel.h"

namespace qvl {
namespace {

using testing_viewer::ViewerTestChannel;
using testsupport::qvl::QvlServerImitation;

// Pairs an imitation server with a channel pointed at it. The server is declared first and so
// destroyed last, outliving the channel that connects to it. The constructor checks with EXPECT
// because a fatal ASSERT returns, which a constructor can't do.
struct Running {
  QvlServerImitation server;
  ViewerTestChannel channel;

  explicit Running(int32_t period) {
    EXPECT_TRUE(server.Start("127.0.0.1"));
    channel.server.ipv4 = u"127.0.0.1";
    channel.server.port = server.port();
    channel.channelId = 31;
    channel.sessionId = 0x4242;
    channel.period = period;
  }
  void Start() {
    // A failed ASSERT here leaves only this helper; the test body carries on.
    ASSERT_EQ(channel.StartPeerListThread(), 0u);
  }
  // Stops the thread and waits for its end.
  void Stop() {
    // The stop is set before the wait, because the wait alone would only run out its 30 seconds.
    // Once it returns 0, a test can read the fields the thread writes without racing it.
    channel.stop.Set();
    ASSERT_EQ(channel.peerList.Wait(30000), 0);
  }

  // Waits for `done` (the thread's effects arrive once per period).
  template <typename Done>
  bool WaitFor(Done done) {
    // Polls every 10 ms for up to a minute. The predicate runs on the test's thread while the
    // peer-list thread is still working, so it should read only state that can be shared between
    // them.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (done()) return true;
    }
    return false;
  }
};

// A list answer holding the server's sequence range and one ordinary peer. Its attributes stay at
// their default, so PeersOfList files it under peers and not servers.
ListResExBody List(int64_t first, int64_t last) {
  ListResExBody list;
  list.first_seq = static_cast<uint64_t>(first);
  list.last_seq = static_cast<uint64_t>(last);
  QVL_PEER_ENTRY_EX peer;
  peer.ipv4 = "127.0.0.5";
  peer.port = 4000;
  peer.id = 77;
  list.entries.push_back(peer);
  return list;
}

TEST(PeerListThread, AsksAfterAPeriodAndRefreshesTheCandidatesServerRecord) {
  Running running(1);
  running.server.SetPeerList(List(5, 900));
  running.Start();
  ASSERT_TRUE(running.server.WaitForMessages(QvlMsg::QVL_LIST_REQ_EX, 1, std::chrono::seconds(60)));
  // The request reaching the server doesn't mean its answer has been handled, so the record is
  // awaited separately before the stop.
  ASSERT_TRUE(running.WaitFor([&] { return running.channel.candidates.GetServerRecord().lastSeq == 900; }));
  running.Stop();
  // A successful connect takes the period from the system parameter again.
  EXPECT_EQ(running.channel.period, CQVLSysParam::GetInstance().Get(SysParam::QVL_PERIOD_GET_PEER_LIST));
  EXPECT_EQ(running.channel.candidates.CandidateCount(), 1u);

  const CandidateServerRecord record = running.channel.candidates.GetServerRecord();
  EXPECT_EQ(record.firstSeq, 5);
  EXPECT_EQ(record.channelId, 31u);
  EXPECT_EQ(record.port, running.server.port());
  EXPECT_EQ(record.ipv4, u"127.0.0.1");
  EXPECT_NE(record.tick, 0u);
  for (const auto& request : running.server.Messages(QvlMsg::QVL_LIST_REQ_EX)) {
    EXPECT_EQ(request.header.chid, 31u);
    EXPECT_EQ(std::get<ListReqExBody>(request.message).session_id, 0x4242u);
  }
}

// With a period of 3600, Stop's 30-second limit can be met only if the stop interrupts the wait.
// The empty message list shows that nothing is asked at start.
TEST(PeerListThread, TheFirstRequestWaitsAWholePeriodAndAStopEndsTheWait) {
  Running running(3600);
  running.Start();
  running.Stop();
  EXPECT_TRUE(running.server.Messages().empty());
}

TEST(PeerListThread, AnAlertIsHandedToTheChannelAndTheServerRecordStillRefreshed) {
  Running running(1);
  running.server.SetPeerListAlert(0xE0000101);
  running.Start();
  ASSERT_TRUE(running.WaitFor([&] { return !running.channel.Alerts().empty(); }));
  // A tick of zero marks a record not yet filled. The alert and the record are awaited separately,
  // so the test doesn't depend on which comes first.
  ASSERT_TRUE(running.WaitFor([&] { return running.channel.candidates.GetServerRecord().tick != 0; }));
  running.Stop();
  EXPECT_EQ(running.channel.Alerts().at(0), 0xE0000101u);
}

TEST(PeerListThread, ALagBehindTheServerIsSampled) {
  Running running(1);
  // Three seconds of video: sequences 1..4; the server is 40 s of sequences ahead.
  testunits::MediaFeed feed;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(running.channel.queue.AddData(feed.Video(true)), 0u);
    feed.Advance(1000);
  }
  int64_t first = 0, last = 0;
  ASSERT_EQ(running.channel.queue._GetTimeInfo(1, &first, nullptr, &last), 0u);  // settles the rate
  const int32_t rate = running.channel.queue.sequence_rate();
  ASSERT_GT(rate, 0);
  // The queue ends at sequence 4, so the gap is 40 * rate sequences, which divided by the rate is
  // 40 seconds. With a rate of 1, say, the list ends at 44 and 44 - 4 = 40. A rate of zero would
  // leave no gap, hence the check above.
  running.server.SetPeerList(List(1, 4 + 40 * rate));
  running.Start();
  // The lag sits above the low 16 bits of the quotient, so the shift drops the other part.
  ASSERT_TRUE(running.WaitFor([&] { return (running.channel.statistics.GetQualityQuotient() >> 16) == 40; }));
  running.Stop();
}

TEST(PeerListThread, APlainListsRelayServerEntryNamesItsChannel) {
  ListResBody list;
  // Addresses in a plain list are 32-bit numbers with the first octet highest: 0x7F000006 is
  // 127.0.0.6. For a server entry the last field becomes the channel and the peer id stays 0; for
  // an ordinary peer it is the peer id, and the channel is the 31 passed in.
  list.entries.push_back({0x7F000006, 3300, static_cast<uint16_t>(kPeerAttrServer), 0x44});
  list.entries.push_back({0x7F000005, 3301, 0, 0x77});
  OfferedPeers startup = PeersOfList(list, nullptr, 31, true);
  ASSERT_EQ(startup.servers.size(), 1u);
  EXPECT_EQ(startup.servers[0]->ipv4, u"127.0.0.6");
  EXPECT_EQ(startup.servers[0]->channelId, 0x44u);
  EXPECT_EQ(startup.servers[0]->peerId, 0u);
  ASSERT_EQ(startup.peers.size(), 1u);
  EXPECT_EQ(startup.peers[0]->channelId, 31u);
  EXPECT_EQ(startup.peers[0]->peerId, 0x77u);
}

TEST(PeerListThread, TheLagLineHasItsKeysInOrder) {
  // Numbers are printed in decimal, whatever base they are written in here: 0x4242 gives 16962 and
  // 0x03B1011F gives 61931807.
  EXPECT_EQ(LagLine(31, 3000, 500, "127.0.0.1", 0x4242, 41, 60, 0x03B1011F),
            "Type=L&ChID=31&NetDelay=3000&AVDelay=500&ConnectIP=127.0.0.1&UserID=16962&Gap=41&Index=60&DnBw=61931807");
}

TEST(PeerListThread, ListPeersKeepRelayServersOnlyAtStartUpAndNeverNamesFromTheWire) {
  ListResExBody list = List(1, 2);
  QVL_PEER_ENTRY_EX relay;
  relay.ipv4 = "127.0.0.6";
  relay.port = 3300;
  relay.attributes = kPeerAttrServer;
  relay.id = 0x0000000300000044ull;
  list.entries.push_back(relay);
  QVL_PEER_ENTRY_EX named;
  // A host name in place of a numeric address drops the entry, both at start-up and later, so a
  // list can't cause a name lookup.
  named.ipv4 = "peer.example";
  named.port = 1;
  list.entries.push_back(named);

  OfferedPeers startup = PeersOfList(list, nullptr, 31, true);
  ASSERT_EQ(startup.peers.size(), 1u);
  EXPECT_EQ(startup.peers[0]->ipv4, u"127.0.0.5");
  EXPECT_EQ(startup.peers[0]->peerId, 77u);
  EXPECT_EQ(startup.peers[0]->channelId, 31u);
  ASSERT_EQ(startup.servers.size(), 1u);
  EXPECT_EQ(startup.servers[0]->port, 3300);
  // A relay server is asked for the channel its entry names, and is a server parent.
  EXPECT_EQ(startup.servers[0]->channelId, 0x0000000300000044ull);
  EXPECT_EQ(startup.servers[0]->peerId, 0u);
  EXPECT_EQ(startup.servers[0]->ToString().rfind("0@", 0), 0u) << startup.servers[0]->ToString();

  // With the start-up flag off, the relay entry is left out altogether; it isn't moved to the
  // peers, whose count stays 1.
  OfferedPeers running = PeersOfList(list, nullptr, 31, false);
  EXPECT_EQ(running.peers.size(), 1u);
  EXPECT_TRUE(running.servers.empty());
}

}  // namespace
}  // namespace qvl
