// A minute of live broadcast from one process to another, each on a loopback address of its
// own: the broadcaster host (127.0.0.2) writes ffmpeg's H.264 and AAC to the channel server
// imitation, and a viewer host (127.0.0.3) reads the broadcast through the imitation as
// its server parent. What the broadcaster wrote is what the server received, and what the
// viewer read is, unit for unit and byte for byte, what the server received over the
// sequences it read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "result_codes.h"
#include "testing/process.h"
#include "testing/qvl/broadcast_server.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "viewer_host_output.h"
#include "wire/channel_info_block.h"
#include "wire/message_framing.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::BroadcastServer;
using testsupport::qvl::QvlServerImitation;

constexpr char kBroadcasterAddress[] = "127.0.0.2";
constexpr char kViewerAddress[] = "127.0.0.3";

TEST(BroadcastEndToEnd, AViewerOnItsOwnAddressReadsAMinuteOfTheBroadcastersFramesByteIdentical) {
  BroadcastServer broadcast;
  QvlServerImitation imitation;
  imitation.SetBroadcastServer(&broadcast);
  imitation.SetMediaSource(broadcast.Media());
  ASSERT_TRUE(imitation.Start("127.0.0.1"));

  testsupport::TempDir cast_dir("qvl-cast-e2e");
  testsupport::TempDir view_dir("qvl-view-e2e");
  const auto cast_output = cast_dir.path() / "host.out";
  const auto view_output = view_dir.path() / "host.out";
  auto caster = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "qvl_broadcaster_host").string(), imitation.address(),
       std::to_string(imitation.port()), "80", cast_dir.path().string(), kBroadcasterAddress},
      {}, cast_output, cast_dir.path());
  ASSERT_TRUE(caster.has_value());
  ASSERT_TRUE(broadcast.WaitForUnits(50, 120s)) << std::ifstream(cast_output).rdbuf();
  // The viewer is told the channel as the broadcaster declared it (that it writes video in
  // pieces among it).
  ASSERT_EQ(broadcast.Starts().size(), 1u);
  testsupport::qvl::ViewerStartAnswer answer;
  answer.substreams = 4;
  ASSERT_EQ(wire::BuildChannelInfoEx({1, 2, 0x77}, "127.0.0.1", "", broadcast.Starts()[0].block.info.get(), "",
                                     answer.channel_info),
            kResultOk);
  imitation.SetViewerStartAnswer(answer);

  auto viewer = viewer_host::StartViewerHost(imitation, broadcast.channel_id(), kViewerAddress, "60", view_dir.path());
  ASSERT_TRUE(viewer.has_value());
  ASSERT_EQ(viewer->Wait(300s), 0) << std::ifstream(view_output).rdbuf();
  ASSERT_EQ(caster->Wait(300s), 0) << std::ifstream(cast_output).rdbuf();
  ASSERT_TRUE(broadcast.WaitForStops(1, 30s));

  std::map<std::string, std::string> cast = viewer_host::ReadValues(cast_output);
  std::map<std::string, std::string> view = viewer_host::ReadValues(view_output);
  ASSERT_EQ(cast["create"], "0") << std::ifstream(cast_output).rdbuf();
  EXPECT_EQ(cast["write_failures"], "0");
  EXPECT_EQ(cast["close"], "0");
  ASSERT_EQ(view["acquire"], "0") << std::ifstream(view_output).rdbuf();
  EXPECT_EQ(view["sequence_errors"], "0");
  EXPECT_EQ(view["release"], "0");

  // The broadcaster's every unit reached the server, numbered without gap, from its address.
  const std::vector<BroadcastServer::CastUnit> units = broadcast.Units();
  for (size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k].sequence, static_cast<int64_t>(k + 1));
  const BroadcastServer::Tallies received = broadcast.TallyUnits();
  EXPECT_EQ(broadcast.MessagesByAddress().size(), 1u);
  EXPECT_EQ(broadcast.MessagesByAddress().count(kBroadcasterAddress), 1u);
  const std::pair<const char*, BroadcastServer::Tally BroadcastServer::Tallies::*> types[] = {
      {"video", &BroadcastServer::Tallies::video}, {"audio", &BroadcastServer::Tallies::audio}};
  for (const auto& [name, tally] : types) {
    const std::string type(name);
    EXPECT_EQ(cast[type], std::to_string((received.*tally).units)) << type;
    EXPECT_EQ(cast[type + "_bytes"], std::to_string((received.*tally).bytes)) << type;
    EXPECT_EQ(cast[type + "_hash"], (received.*tally).HashText()) << type;
  }
  // Key frames at least go in pieces, so the reader below joins them.
  EXPECT_GT(units.size(), static_cast<size_t>(received.video.units + received.audio.units));

  // The viewer read every unit the server received between its first and last sequence.
  const long long first = std::min(std::stoll(view["video_first_sequence"]), std::stoll(view["audio_first_sequence"]));
  const long long last = std::max(std::stoll(view["video_last_sequence"]), std::stoll(view["audio_last_sequence"]));
  ASSERT_GE(first, 1);
  ASSERT_LE(last, static_cast<long long>(units.size()));
  const BroadcastServer::Tallies spanned = broadcast.TallyUnits(first, last);
  EXPECT_FALSE(spanned.missing);
  for (const auto& [name, tally] : types) {
    const std::string type(name);
    EXPECT_EQ(view[type + "_gaps"], "0") << type;
    EXPECT_EQ(view[type + "_duplicates"], "0") << type;
    EXPECT_EQ(view[type + "_units"], std::to_string((spanned.*tally).units)) << type;
    EXPECT_EQ(view[type + "_bytes"], std::to_string((spanned.*tally).bytes)) << type;
    EXPECT_EQ(view[type + "_hash"], (spanned.*tally).HashText()) << type;
  }
  // A minute at 25 frames and 43 audio frames a second, however late the reading started.
  EXPECT_GT(last - first, 3000);

  // The viewer spoke from its own address only.
  for (const auto& message : imitation.Messages()) {
    const bool from_caster = message.peer.rfind(std::string(kBroadcasterAddress) + ":", 0) == 0;
    const bool from_viewer = message.peer.rfind(std::string(kViewerAddress) + ":", 0) == 0;
    EXPECT_TRUE(from_caster || from_viewer) << message.peer;
  }
}

}  // namespace
}  // namespace qvl
