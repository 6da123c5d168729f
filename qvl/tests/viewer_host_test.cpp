// A viewer in a process of its own, on a loopback address of its own, plays a minute of
// the server imitation's media: every running number of each type arrives once and in
// order, and the payloads are the bytes the imitation sent.
#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <map>
#include <string>

#include "channel/channel_info.h"
#include "result_codes.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "viewer_host_output.h"
#include "wire/channel_info_block.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr char kOwnAddress[] = "127.0.0.2";

class ViewerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.StartChannel(0x7171));
  }

  std::optional<testsupport::ChildProcess> StartHost(const char* seconds) {
    return viewer_host::StartViewerHost(imitation, kChannel, kOwnAddress, seconds, dir.path());
  }

  QvlServerImitation imitation;
  testsupport::TempDir dir{"qvl-viewer"};
  const std::filesystem::path output = dir.path() / "host.out";
};

TEST_F(ViewerHost, PlaysAMinuteOnItsOwnAddressWithEveryUnitInOrderAndIntact) {
  auto host = StartHost("60");
  ASSERT_TRUE(host.has_value());
  std::optional<int> status = host->Wait(240s);
  ASSERT_EQ(status, 0) << std::ifstream(output).rdbuf();
  std::map<std::string, std::string> values = viewer_host::ReadValues(output);
  ASSERT_EQ(values["acquire"], "0") << std::ifstream(output).rdbuf();
  EXPECT_EQ(values["release"], "0");
  EXPECT_EQ(values["stopped"], "0");
  EXPECT_EQ(values["sequence_errors"], "0");
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));

  // The node spoke from its own address.
  for (const auto& message : imitation.Messages()) {
    EXPECT_EQ(message.peer.rfind(std::string(kOwnAddress) + ":", 0), 0u) << message.peer;
  }

  // What the imitation sent between the first and the last sequence the host read.
  // A minute at 70 sequences a second, however late the reading started.
  viewer_host::ExpectReadWhatWasSent(values, imitation, 3000);
}

TEST_F(ViewerHost, SigtermEndsTheReadingAndTheChannelIsStillReleased) {
  auto host = StartHost("600");
  ASSERT_TRUE(host.has_value());
  // Media flows once the viewer has acknowledged the service.
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 60s)) << std::ifstream(output).rdbuf();
  host->Kill(SIGTERM);
  std::optional<int> status = host->Wait(60s);
  ASSERT_EQ(status, 0) << std::ifstream(output).rdbuf();
  std::map<std::string, std::string> values = viewer_host::ReadValues(output);
  EXPECT_EQ(values["acquire"], "0");
  EXPECT_EQ(values["release"], "0");
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
}

}  // namespace
}  // namespace qvl
