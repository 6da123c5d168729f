// A viewer whose peer parent's process is killed (SIGKILL) mid-stream: its sub-streams
// move to another parent or the server, and its reader misses no running number and
// reads none twice. Three processes: the server imitation S on 127.0.0.1, the parent A on
// 127.0.0.4 and the child B on 127.0.0.5.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "channel/channel_info.h"
#include "result_codes.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "viewer_host_output.h"
#include "wire/channel_info_block.h"
#include "wire/message_dispatch.h"
#include "wire/peer_list.h"
#include "wire/peer_notify_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr int64_t kParentHeldSequences = 1500;  // what a newcomer wants its parent to hold
constexpr long long kReadSpan = 2000;            // sequences B's read must cover
constexpr char kAddressA[] = "127.0.0.4";
constexpr char kAddressB[] = "127.0.0.5";

std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last value of `key` in the progress lines of a viewer host's output.
long long LastProgress(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  long long value = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) != 0) continue;
    size_t at = line.find(" " + key + "=");
    if (at != std::string::npos) value = std::stoll(line.substr(at + key.size() + 2));
  }
  return value;
}

class ParentKill : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    SetAnswer(0x7171, kAddressA);
    ASSERT_TRUE(imitation.Start("127.0.0.1"));
  }

  void SetAnswer(uint64_t session, const char* address) {
    ASSERT_TRUE(imitation.SetSessionAnswer(session, address, 4, viewer_host::SourceDescription()));
  }

  std::optional<testsupport::ChildProcess> StartHost(const char* address, const char* seconds,
                                                     const std::filesystem::path& folder) {
    return viewer_host::StartViewerHost(imitation, kChannel, address, seconds, folder, {"measure", "report=1"});
  }

  QvlServerImitation imitation;
  testsupport::TempDir dir{"qvl-parent-kill"};
};

TEST_F(ParentKill, TheChildsSubStreamsMoveOnWithNoMissingOrRepeatedNumber) {
  const auto folderA = dir.path() / "a";
  const auto folderB = dir.path() / "b";
  auto hostA = StartHost(kAddressA, "600", folderA);
  ASSERT_TRUE(hostA.has_value());
  std::optional<uint16_t> portA = viewer_host::ListeningPort(imitation, kAddressA, 120s);
  ASSERT_TRUE(portA.has_value()) << Slurp(folderA / "host.out");
  ASSERT_TRUE(imitation.Media()->WaitFor(kParentHeldSequences, 120s));

  viewer_host::OfferOnePeer(imitation, kAddressA, *portA, 0x7171);
  SetAnswer(0x7272, kAddressB);
  auto hostB = StartHost(kAddressB, "600", folderB);
  ASSERT_TRUE(hostB.has_value());

  // B reads from A, then A dies without a word.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastProgress(folderB / "host.out", "peer_bytes") > 100000; }, 120s,
                                     200ms))
      << Slurp(folderB / "host.out");
  imitation.SetPeerList({});
  hostA->Kill(SIGKILL);
  ASSERT_TRUE(hostA->Wait(30s).has_value());
  const long long units_at_kill =
      LastProgress(folderB / "host.out", "video_units") + LastProgress(folderB / "host.out", "audio_units");

  // B reads on from the server: its peer share stops growing and its units go on, past
  // the span its read is checked over.
  long long peer_bytes = LastProgress(folderB / "host.out", "peer_bytes");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const long long units =
            LastProgress(folderB / "host.out", "video_units") + LastProgress(folderB / "host.out", "audio_units");
        return units > units_at_kill + 1400 && units > kReadSpan + 100;  // 1400: about 20 s of the stream
      },
      120s, 200ms))
      << Slurp(folderB / "host.out");
  hostB->Kill(SIGTERM);
  ASSERT_EQ(hostB->Wait(60s), 0) << Slurp(folderB / "host.out");

  std::map<std::string, std::string> values = viewer_host::ReadValues(folderB / "host.out");
  ASSERT_EQ(values["acquire"], "0");
  EXPECT_EQ(values["sequence_errors"], "0");
  EXPECT_GE(std::stoll(values["peer_bytes"]), peer_bytes);
  EXPECT_GT(std::stoll(values["server_bytes"]), 0);
  viewer_host::ExpectReadWhatWasSent(values, imitation, kReadSpan);
  if (HasFailure()) std::cout << Slurp(folderB / "host.out") << "\n" << Slurp(folderA / "host.out");
}

}  // namespace
}  // namespace qvl
