// Three processes: the server imitation S on 127.0.0.1 and two viewer hosts, A on
// 127.0.0.2 and B on 127.0.0.3. S's peer list names A, so B takes A as the parent of some
// sub-streams; B's media stays whole and in order, and A serves it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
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
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr uint32_t kSubStreams = 4;
constexpr uint32_t kAllStreams = (1u << kSubStreams) - 1;
constexpr int64_t kParentHeldSequences = 1500;  // above 2 x 600, about 21 s of media
constexpr char kAddressA[] = "127.0.0.2";
constexpr char kAddressB[] = "127.0.0.3";

// One field of a notice text ("KEY=value;KEY=value").
std::optional<long long> NoticeField(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(at, end - at);
    if (field.rfind(key + "=", 0) == 0) return std::stoll(field.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

bool From(const QvlServerImitation::Received& message, const char* address) {
  return message.peer.rfind(std::string(address) + ":", 0) == 0;
}

std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TreeThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    SetAnswer(0x7171, kAddressA);
    ASSERT_TRUE(imitation.Start("127.0.0.1"));
  }

  // Each node gets a session of its own and sees its own address as its public one.
  void SetAnswer(uint64_t session, const char* address) {
    ASSERT_TRUE(imitation.SetSessionAnswer(session, address, kSubStreams, viewer_host::SourceDescription()));
  }

  std::optional<testsupport::ChildProcess> StartHost(const char* address, const char* seconds,
                                                     const std::filesystem::path& folder, bool measure) {
    return viewer_host::StartViewerHost(imitation, kChannel, address, seconds, folder,
                                        measure ? std::vector<std::string>{"measure"} : std::vector<std::string>{});
  }

  // The first notice from `address` whose text has `key` satisfying `accept`.
  std::optional<long long> WaitForNotice(const char* address, const std::string& key,
                                         const std::function<bool(long long)>& accept, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& message : imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX)) {
        const auto* notice = std::get_if<PeerNotifyExBody>(&message.message);
        if (notice == nullptr || !From(message, address)) continue;
        std::optional<long long> value = NoticeField(notice->text, key);
        if (value && accept(*value)) return value;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX).size() + 1,
                                1s);
    }
  }

  QvlServerImitation imitation;
  testsupport::TempDir dir{"qvl-three"};
};

TEST_F(TreeThreeNodes, BTakesAAsAParentAndItsMediaStaysWholeAndInOrder) {
  const auto folderA = dir.path() / "a";
  const auto folderB = dir.path() / "b";
  auto hostA = StartHost(kAddressA, "90", folderA, true);
  ASSERT_TRUE(hostA.has_value());

  // A's server-connected notice names its listening port and an upload to offer.
  std::optional<long long> portA = WaitForNotice(kAddressA, "PORT", [](long long port) { return port > 0; }, 120s);
  ASSERT_TRUE(portA.has_value()) << Slurp(folderA / "host.out");
  std::optional<long long> upA = WaitForNotice(kAddressA, "BWUP", [](long long kbps) { return kbps > 0; }, 5s);
  ASSERT_TRUE(upA.has_value()) << Slurp(folderA / "host.out");

  // A parent must hold twice the initial copy window (ten seconds of sequences) before a
  // newcomer picks it: let A fill its queue first.
  ASSERT_TRUE(imitation.Media()->WaitFor(kParentHeldSequences, 120s));

  viewer_host::OfferOnePeer(imitation, kAddressA, static_cast<uint16_t>(*portA), 0x7171);
  SetAnswer(0x7272, kAddressB);

  auto hostB = StartHost(kAddressB, "25", folderB, false);
  ASSERT_TRUE(hostB.has_value());
  std::optional<int> statusB = hostB->Wait(240s);
  ASSERT_EQ(statusB, 0) << Slurp(folderB / "host.out");
  hostA->Kill(SIGTERM);
  ASSERT_EQ(hostA->Wait(120s), 0) << Slurp(folderA / "host.out");

  std::map<std::string, std::string> values = viewer_host::ReadValues(folderB / "host.out");
  ASSERT_EQ(values["acquire"], "0") << Slurp(folderB / "host.out");
  EXPECT_EQ(values["release"], "0");
  EXPECT_EQ(values["sequence_errors"], "0");

  // B asked S for fewer than all sub-streams: the rest came from A.
  uint32_t fromServer = 0;
  for (const auto& message : imitation.Messages(QvlMsg::QVL_SVC_REQ_EX)) {
    const auto* request = std::get_if<SvcReqExBody>(&message.message);
    if (request != nullptr && From(message, kAddressB)) fromServer |= request->stream_mask & kAllStreams;
  }
  EXPECT_NE(fromServer, kAllStreams) << Slurp(folderB / "host.out");
  // B's notices count only the sub-streams a server gives it, not those A gives it.
  EXPECT_TRUE(WaitForNotice(kAddressB, "SVRSTREAM", [](long long attached) { return attached < kSubStreams; }, 1s)
                  .has_value());
  // A says it serves: its notices count the sub-streams it serves to its children.
  EXPECT_TRUE(WaitForNotice(kAddressA, "NSERVING", [](long long serving) { return serving > 0; }, 1s).has_value());

  // B's media is what S sent between the first and the last sequence B read.
  viewer_host::ExpectReadWhatWasSent(values, imitation, 1000);
}

}  // namespace
}  // namespace qvl
