// Restoration end to end: a viewer's four sub-streams come from a peer that relays the
// server imitation's media; the peer closes its connection mid-stream, or relays at half
// the pace. The dead link tells its in-streams, or the slow link's bandwidth check does;
// their monitors restore each sub-stream through the parent set to the server, and a
// reader that merges the sub-streams in sequence order sees every unit once: no
// duplicated and no missing per-type number.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "channel/substream_monitor.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree_parents_test_channel.h"
#include "tree_relay_parent.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using namespace testing_parents;
using Clock = std::chrono::steady_clock;
using testsupport::qvl::QvlServerImitation;

// Restores every sub-stream to the channel server, as the candidate choice does when
// the peers are excluded.
class ServerRestorer : public SubStreamRestoreChannel {
 public:
  ServerRestorer(ParentsChannel& channel, CQVLPeerParents& parents) : channel_(channel), parents_(parents) {}
  const CQVLSysParam& Params() override { return channel_.Params(); }
  uint32_t RestoreChannel(CQVLInStream* in_stream, int, const std::vector<const CQVLPeer*>&) override {
    return parents_.RestoreParent(in_stream, {&channel_.server});
  }

 private:
  ParentsChannel& channel_;
  CQVLPeerParents& parents_;
};

// Merges the sub-streams in sequence order, as the gathering thread does, and checks
// each type's running number.
struct Reader {
  explicit Reader(int64_t first) : next(first) {}
  // Takes what is in order; false on a unit out of place.
  bool Take(ParentsChannel& channel) {
    for (;;) {
      CQVLInStream* stream = channel.in_streams[static_cast<size_t>(next % kSubStreams)].get();
      CQVLInStream::FrontInfo front;
      if (!stream->PeekFront(&front)) return true;
      auto unit = stream->PopFront();
      if (unit->sequence() != next) {
        ADD_FAILURE() << "sequence " << unit->sequence() << " where " << next << " was due";
        return false;
      }
      int64_t& last = numbers[unit->stream_type()];
      if (last != 0 && unit->record_number() != last + 1) {
        ADD_FAILURE() << "type " << unit->stream_type() << " number " << unit->record_number() << " after " << last;
        return false;
      }
      last = unit->record_number();
      ++next;
    }
  }
  int64_t next;
  std::map<uint32_t, int64_t> numbers;
};

TEST(TreeRestore, PeerThatDiesMidStreamIsReplacedByTheServerWithoutGapOrDuplicate) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  auto media = server.Media();
  ASSERT_TRUE(media->WaitFor(300, std::chrono::seconds(30)));
  RelayingParent peer(media, 0x7F000007, {.close_after = 200});

  ParentsChannel channel(server.port());
  CQVLPeerParents parents(&channel);
  channel.parents = &parents;
  const int64_t from = media->last_sequence() - 100;
  channel.request_sequence = from;
  CQVLPeer record = channel.Peer(u"127.0.0.7", peer.port());
  std::vector<const CQVLPeer*> candidates(kSubStreams, &record);
  ASSERT_EQ(parents.OpenAllStreams(channel.Streams(), candidates, from), kResultOk);
  ASSERT_EQ(parents.Start(), kResultOk);
  ServerRestorer restorer(channel, parents);
  std::vector<std::unique_ptr<SubStreamMonitor>> monitors;
  for (auto& stream : channel.in_streams) {
    monitors.push_back(std::make_unique<SubStreamMonitor>(stream.get(), &restorer));
    ASSERT_EQ(monitors.back()->Start(), kResultOk);
  }

  Reader reader(from);
  ASSERT_TRUE(WaitUntil([&] { return reader.Take(channel) && peer.closed(); }));
  const auto closed_at = Clock::now();
  const int64_t cut = peer.last_sent();
  auto all_from_server = [&] {
    for (auto& stream : channel.in_streams) {
      if (stream->Parent().port != server.port()) return false;
    }
    return true;
  };
  // Restored once every sub-stream has a server parent and the reader has passed the cut.
  ASSERT_TRUE(WaitUntil([&] { return reader.Take(channel) && all_from_server() && reader.next > cut + 70; }));
  EXPECT_LT(Clock::now() - closed_at, std::chrono::seconds(10));
  // And it goes on: two more seconds of media, in order.
  const int64_t target = reader.next + 140;
  EXPECT_TRUE(WaitUntil([&] { return reader.Take(channel) && reader.next > target; }));
  EXPECT_EQ(server.Messages(QvlMsg::QVL_SVC_REQ_EX).size(), static_cast<size_t>(kSubStreams));

  for (auto& monitor : monitors) monitor->StopAndJoin();
  parents.Stop();
}

// The channel's media quality for the bandwidth check: about what the imitation makes.
class QualityChannel : public ParentsChannel {
 public:
  using ParentsChannel::ParentsChannel;
  uint32_t VideoQuality() override { return 1100; }
  uint32_t AudioQuality() override { return 64; }
};

TEST(TreeRestore, ThrottledPeerIsNoticedAndItsSubStreamsMoveToTheServer) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  auto media = server.Media();
  ASSERT_TRUE(media->WaitFor(300, std::chrono::seconds(30)));
  RelayingParent peer(media, 0x7F000008, {.sequences_per_second = 35});  // half the pace

  QualityChannel channel(server.port());
  channel.video_gap = 4 * 10'000'000;  // 4 s queued: a bottleneck is acted on at once
  CQVLPeerParents parents(&channel);
  channel.parents = &parents;
  const int64_t from = media->last_sequence() - 20;
  channel.request_sequence = from;
  CQVLPeer record = channel.Peer(u"127.0.0.8", peer.port());
  std::vector<const CQVLPeer*> candidates(kSubStreams, &record);
  ASSERT_EQ(parents.OpenAllStreams(channel.Streams(), candidates, from), kResultOk);
  ASSERT_EQ(parents.Start(), kResultOk);
  ServerRestorer restorer(channel, parents);
  std::vector<std::unique_ptr<SubStreamMonitor>> monitors;
  for (auto& stream : channel.in_streams) {
    monitors.push_back(std::make_unique<SubStreamMonitor>(stream.get(), &restorer));
    ASSERT_EQ(monitors.back()->Start(), kResultOk);
  }

  // The bottleneck moves the first half of the sub-streams, then the check goes on
  // with what stays on the peer; the reader sees every unit once all along.
  Reader reader(from);
  auto from_server = [&](int index) { return channel.in_streams[static_cast<size_t>(index)]->Parent().port == server.port(); };
  EXPECT_TRUE(WaitUntil([&] { return reader.Take(channel) && from_server(0) && from_server(1); }));
  const int64_t target = reader.next + 140;
  EXPECT_TRUE(WaitUntil([&] { return reader.Take(channel) && reader.next > target; }));

  for (auto& monitor : monitors) monitor->StopAndJoin();
  parents.Stop();
}

}  // namespace
}  // namespace qvl
