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
#include "wire/channel_info_block.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr char kOwnAddress[] = "127.0.0.2";

std::map<std::string, std::string> ReadValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

struct Expected {
  long long units = 0;
  long long bytes = 0;
  uLong hash = crc32(0, nullptr, 0);
};

class ViewerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.StartChannel(0x7171));
  }

  std::optional<testsupport::ChildProcess> StartHost(const char* seconds) {
    return testsupport::ChildProcess::Start({(testsupport::ExecutableDir() / "qvl_viewer_host").string(),
                                             dir.path().string(), imitation.address(),
                                             std::to_string(imitation.port()), std::to_string(kChannel), seconds,
                                             kOwnAddress},
                                            {}, output, dir.path());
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
  std::map<std::string, std::string> values = ReadValues(output);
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
  const long long first = std::min(std::stoll(values["video_first_sequence"]), std::stoll(values["audio_first_sequence"]));
  const long long last = std::max(std::stoll(values["video_last_sequence"]), std::stoll(values["audio_last_sequence"]));
  std::map<uint16_t, Expected> expected;
  for (long long sequence = first; sequence <= last; ++sequence) {
    auto sent = imitation.Sent(sequence);
    ASSERT_TRUE(sent.has_value()) << sequence;
    Expected& tally = expected[sent->code];
    ++tally.units;
    tally.bytes += sent->payload_length;
    tally.hash = crc32_combine(tally.hash, sent->payload_crc, sent->payload_length);
  }
  const std::pair<const char*, uint16_t> types[] = {{"video", QvlMsg::QVL_VIDEO_DATA}, {"audio", QvlMsg::QVL_AUDIO_DATA}};
  for (const auto& [name, code] : types) {
    const std::string type(name);
    EXPECT_EQ(values[type + "_gaps"], "0") << type;
    EXPECT_EQ(values[type + "_duplicates"], "0") << type;
    EXPECT_EQ(std::stoll(values[type + "_units"]), expected[code].units) << type;
    EXPECT_EQ(std::stoll(values[type + "_bytes"]), expected[code].bytes) << type;
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", static_cast<unsigned long>(expected[code].hash));
    EXPECT_EQ(values[type + "_hash"], hash) << type;
  }
  // A minute at 70 sequences a second, however late the reading started.
  EXPECT_GT(last - first, 3000);
}

TEST_F(ViewerHost, SigtermEndsTheReadingAndTheChannelIsStillReleased) {
  auto host = StartHost("600");
  ASSERT_TRUE(host.has_value());
  // Media flows once the viewer has acknowledged the service.
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 60s)) << std::ifstream(output).rdbuf();
  host->Kill(SIGTERM);
  std::optional<int> status = host->Wait(60s);
  ASSERT_EQ(status, 0) << std::ifstream(output).rdbuf();
  std::map<std::string, std::string> values = ReadValues(output);
  EXPECT_EQ(values["acquire"], "0");
  EXPECT_EQ(values["release"], "0");
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
}

}  // namespace
}  // namespace qvl
