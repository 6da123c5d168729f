// The parent link's receive step fed bytes directly, as its receive thread feeds it: the
// same messages and results for any split of the stream, and refusals from the header
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "media_test_units.h"
#include "tree/peer_parent.h"
#include "tree_parents_test_channel.h"

namespace qvl {
namespace {

using testing_parents::kChannel;
using testing_parents::ParentsChannel;

// The header's length comes from the body given here, so the two agree; a test that wants a header
// without its body cuts the result afterwards. Passing another `version` spoils that field alone.
std::vector<uint8_t> Framed(uint16_t code, std::span<const uint8_t> body, uint8_t version = kProtocolVersion) {
  const auto head = EncodeHeader(MakeHeader(code, kChannel, static_cast<uint32_t>(body.size()), 0, version));
  std::vector<uint8_t> wire(head.begin(), head.end());
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

std::vector<uint8_t> MediaMessage(int64_t sequence) {
  testunits::UnitSpec spec;
  spec.sequence = sequence;
  spec.number = sequence;
  const auto unit = testunits::MakeUnit(spec);
  return Framed(QvlMsg::QVL_VIDEO_DATA, {unit->buffer().data, unit->buffer().length});
}

// Nothing marks where one message ends and the next begins except the length in each header.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ParentReceiveStep, Table) {
  // Named because the case below takes two iterators from it, and both must come from the same
  // vector.
  const std::vector<uint8_t> short_media = Framed(QvlMsg::QVL_VIDEO_DATA, std::vector<uint8_t>(10));
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t result;
    size_t units;  // units the in-streams hold afterwards
    // A service stop also returns kResultOk, so this is what tells it from plain media; the
    // refusals leave it false.
    bool stopped;
  };
  const Case cases[] = {
      {"media to the in-streams", Join({MediaMessage(4), MediaMessage(5), MediaMessage(8), MediaMessage(9)}),
       kResultOk, 4, false},
      {"service stop stops the link", Join({MediaMessage(4), Framed(QvlMsg::QVL_SVC_STOP, {})}), kResultOk, 1, true},
      // Only the header of a record too short to be one: refused before its body.
      {"short media record", std::vector<uint8_t>(short_media.begin(), short_media.begin() + kHeaderSize),
       kResultInvalidLength, 0, false},
      {"bad magic after media", Join({MediaMessage(4), Framed(QvlMsg::QVL_SVC_STOP, {}, '?')}), kResultWrongVersion, 1,
       false},
      {"code 0", Framed(0, {}), kResultInvalidHeader, 0, false},
  };
  for (const Case& c : cases) {
    // One byte at a time cuts every header and body; the full size hands over all messages in a
    // single call, so media ahead of a refused header must still be delivered.
    for (size_t split : {size_t{1}, size_t{20}, size_t{57}, c.stream.size()}) {
      // Fresh for each split, so no units or partial message carry over. The link is never
      // started, so the port is not used to connect.
      ParentsChannel channel(1);
      CQVLPeer parent = channel.server;
      CQVLPeerParent link(parent, &channel);
      for (CQVLInStream* in_stream : channel.Streams()) ASSERT_EQ(link.AttachSubStream(in_stream), kResultOk);
      uint32_t result = kResultOk;
      // Feeding ends at the first refusal or stop. The last piece is clamped: 50 bytes split by 20
      // go in as 20, 20 and 10.
      for (size_t at = 0; at < c.stream.size() && result == kResultOk && !link.stopped(); at += split) {
        result = link.Received(std::span<const uint8_t>(c.stream).subspan(at, std::min(split, c.stream.size() - at)));
      }
      // A total over the sub-streams; which one holds a unit is not checked.
      size_t units = 0;
      for (CQVLInStream* in_stream : channel.Streams()) units += in_stream->waiting_count();
      EXPECT_EQ(result, c.result) << c.name << ", split " << split;
      EXPECT_EQ(units, c.units) << c.name << ", split " << split;
      EXPECT_EQ(link.stopped(), c.stopped) << c.name << ", split " << split;
    }
  }
}

}  // namespace
}  // namespace qvl
