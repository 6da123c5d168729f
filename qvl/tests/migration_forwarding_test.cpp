// A migration reaches the children: the server S on 127.0.0.1 names a new server only to
// its viewer A (a viewer host on 127.0.0.2), and A passes the message on to its child B (a
// viewer host on 127.0.0.3 that takes sub-streams from A). B's engine takes it up as a
// migration of its own channel; a target on the address of the channel's own server is
// skipped. (Migration is off in both hosts: the move itself is shown in
// channel_migration_test.cpp.)
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "testing/process.h"
#include "viewer_host_output.h"
#include "wire/message_dispatch.h"
#include "wire/peer_list.h"
#include "wire/redirection.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000601ull;
constexpr uint64_t kTarget = 0x0000000100000602ull;
constexpr uint16_t kMigrateFlag = 0x1;
constexpr uint16_t kTargetPort = 3399;  // nobody is asked to connect there
constexpr char kAddressA[] = "127.0.0.2";
constexpr char kAddressB[] = "127.0.0.3";

std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine log of the host that ran in `folder`.
std::string EngineLog(const std::filesystem::path& folder) {
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().filename().string().rfind("peloqvl_", 0) == 0) text += Slurp(file.path());
  }
  return text;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(MigrationForwarding, TheChildOfTheMigratingNodeTakesItUpAndSkipsATargetOnItsServersAddress) {
  QvlServerImitation server;
  testsupport::TempDir dir{"qvl-migration"};
  testsupport::qvl::MediaSourceOptions media;
  media.with_crc = true;
  server.SetMediaOptions(media);
  ASSERT_TRUE(server.SetSessionAnswer(0x7171, kAddressA, 4, viewer_host::SourceDescription()));
  ASSERT_TRUE(server.Start("127.0.0.1"));

  const auto folderA = dir.path() / "a";
  const auto folderB = dir.path() / "b";
  auto hostA = viewer_host::StartViewerHost(server, kChannel, kAddressA, "300", folderA, {"measure"});
  ASSERT_TRUE(hostA.has_value());
  std::optional<uint16_t> portA = viewer_host::ListeningPort(server, kAddressA, 120s);
  ASSERT_TRUE(portA.has_value()) << Slurp(folderA / "host.out");
  ASSERT_TRUE(server.Media()->WaitFor(1500, 120s));  // what a newcomer wants its parent to hold
  viewer_host::OfferOnePeer(server, kAddressA, *portA, 0x7171);
  ASSERT_TRUE(server.SetSessionAnswer(0x7272, kAddressB, 4, viewer_host::SourceDescription()));
  auto hostB = viewer_host::StartViewerHost(server, kChannel, kAddressB, "300", folderB, {"report=1"});
  ASSERT_TRUE(hostB.has_value());

  // B reads from A: its progress lines name A among its parents.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Slurp(folderB / "host.out").find(std::string(kAddressA) + ":") != std::string::npos; }, 120s,
      200ms))
      << Slurp(folderB / "host.out");

  // To A's connections only: first a target on S's address, then one elsewhere.
  for (const char* target : {"127.0.0.1", "127.0.0.6"}) {
    RedirectInfoExBody redirect{{{target, "", kTargetPort, kMigrateFlag, 0, kTarget}}};
    std::vector<uint8_t> wire;
    ASSERT_EQ(BuildMessage(QvlMsg::QVL_REDIRECT_INFO_EX, kChannel, redirect, wire), 0u);
    server.SendAsParent(std::move(wire), kAddressA);
  }
  // B's engine takes the second up as its channel's migration, and skips the first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(EngineLog(folderB), "job:migrate") > 0; }, 120s, 200ms))
      << EngineLog(folderB).size();
  const std::string logB = EngineLog(folderB);
  EXPECT_GT(Count(logB, "maybe my server so skip migration: " + std::to_string(kTarget) + "@[127.0.0.1()]"), 0u);
  EXPECT_EQ(Count(logB, "maybe my server so skip migration: " + std::to_string(kTarget) + "@[127.0.0.6()]"), 0u);

  hostB->Kill(SIGTERM);
  ASSERT_EQ(hostB->Wait(120s), 0) << Slurp(folderB / "host.out");
  hostA->Kill(SIGTERM);
  ASSERT_EQ(hostA->Wait(120s), 0) << Slurp(folderA / "host.out");
  // B read on through it all.
  std::map<std::string, std::string> values = viewer_host::ReadValues(folderB / "host.out");
  EXPECT_EQ(values["sequence_errors"], "0");
  EXPECT_EQ(values["video_gaps"], "0");
  EXPECT_EQ(values["audio_gaps"], "0");
}

}  // namespace
}  // namespace qvl
