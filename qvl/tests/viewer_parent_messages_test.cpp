// What a viewer's parent says besides media, on the service connection of a server parent
// (the imitation): a system notice and a description update reach the host; a
// redirection list feeds the candidates; messages of other layers end no link.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "channel/channel.h"
#include "channel_test_env.h"
#include "settings/text_codec.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree/peer_candidates.h"
#include "wire/broadcast_messages.h"
#include "wire/channel_info_block.h"
#include "wire/redirection.h"
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testing_channel::HostEvents;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000999ull;

class ViewerParentMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imitation.StartChannel(0x4242));
    // Redirections from parents feed the candidates.
    settings.SetP2PMode(settings.GetP2PMode() | kP2PModeRedirectList);
    channel = std::make_unique<CQVLChannel>(true, CQVLChannel::Environment{&settings, &params});
    ASSERT_EQ(channel->Open(UTF8ToWide(imitation.address()), u"", imitation.port(), kChannel, 2, "", &events,
                            &HostEvents::Callback),
              kResultOk);
    ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 30s));
  }
  void TearDown() override {
    if (channel) channel->Stop(kStopInternal);
    channel.reset();
  }

  // The parent's message, under the channel's id as the link expects it.
  void SendAsParent(uint16_t code, const MessageBody& body) {
    std::vector<uint8_t> wire;
    ASSERT_EQ(BuildMessage(code, kChannel, body, wire), kResultOk);
    imitation.SendAsParent(std::move(wire));
  }

  bool WaitForEvent(uint16_t event, HostEvents::Event* seen) {
    return testsupport::WaitUntil(
        [&] {
          std::lock_guard hold(events.lock);
          for (const HostEvents::Event& e : events.events) {
            if (e.event != event) continue;
            *seen = e;
            return true;
          }
          return false;
        },
        30s);
  }

  bool IsCandidate(const std::u16string& ipv4, uint16_t port) {
    bool found = false;
    channel->Candidates()->ForEachCandidate([&](CQVLPeerCandidate& c) { found |= c.ipv4 == ipv4 && c.port == port; });
    return found;
  }

  QvlServerImitation imitation;
  CQVLSettings settings;
  CQVLSysParam params{settings};
  HostEvents events;
  std::unique_ptr<CQVLChannel> channel;
};

TEST_F(ViewerParentMessages, ANoticeAnUpdateAndARedirectionFromTheParentAreActedOn) {
  SendAsParent(QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{77, 9, "maintenance at noon"});
  HostEvents::Event notice{};
  ASSERT_TRUE(WaitForEvent(QVL_EVENT_SYS_NOTICE, &notice));
  EXPECT_EQ(notice.word, 9u);
  EXPECT_EQ(notice.text, "maintenance at noon");
  EXPECT_EQ(channel->LastSysNoticeTime(), 77u);

  wire::BroadcastInfo fields;
  fields.title = "Final";
  fields.desc = "Second half";
  SendAsParent(QvlMsg::QVL_BROADCAST_INFO, wire::BroadcastInfoMessage{3, wire::FormatBroadcastInfoText(fields)});
  HostEvents::Event update{};
  ASSERT_TRUE(WaitForEvent(QVL_EVENT_BROADCAST_INFO, &update));
  channel->Info().WithRecord([](const QVL_CHANNEL_INFO& record) {
    EXPECT_STREQ(record.title, "Final");
    EXPECT_STREQ(record.desc, "Second half");
  });

  RedirectInfoExBody redirect;
  redirect.entries.push_back({"127.0.0.5", "", 4321, 0, 0, 55});
  SendAsParent(QvlMsg::QVL_REDIRECT_INFO_EX, redirect);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return IsCandidate(u"127.0.0.5", 4321); }, 30s));

  // A message of another layer (peer information) is left alone.
  SendAsParent(QvlMsg::QVL_PEER_INFO, RawBody{std::vector<uint8_t>(4 + kIpv4TextField + kIpv6TextField, 0)});

  // The link still carries media after all of them: nothing ended it.
  const size_t sent = imitation.sent_records();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return imitation.sent_records() > sent + 20; }, 30s));
  EXPECT_FALSE(channel->stopped());
  EXPECT_EQ(imitation.Messages(QvlMsg::QVL_VIEWER_STOP_EX).size(), 0u);
}

// A parent passes the broadcast's end down: its stop and block stop this channel with the
// reason each calls for, and the host hears it.
class ParentEndsTheBroadcast : public ViewerParentMessages,
                               public ::testing::WithParamInterface<std::tuple<uint16_t, uint32_t, uint32_t>> {};

TEST_P(ParentEndsTheBroadcast, TheChannelStopsWithItsReason) {
  const auto [code, error, reason] = GetParam();
  if (code == QvlMsg::QVL_BROADCAST_STOP_EX) {
    SendAsParent(code, wire::BroadcastStopExBody{error});
  } else {
    SendAsParent(code, RawBody{});
  }
  HostEvents::Event stopped{};
  ASSERT_TRUE(WaitForEvent(QVL_EVENT_STOPPED, &stopped));
  EXPECT_EQ(stopped.word, reason);
  EXPECT_TRUE(channel->stopped());
}

INSTANTIATE_TEST_SUITE_P(
    StopAndBlock, ParentEndsTheBroadcast,
    ::testing::Values(std::make_tuple(uint16_t{QvlMsg::QVL_BROADCAST_BLOCK}, 0u, kStopBroadcastBlocked),
                      std::make_tuple(uint16_t{QvlMsg::QVL_BROADCAST_STOP_EX}, 0xE0000021u, kStopBroadcastStopError),
                      std::make_tuple(uint16_t{QvlMsg::QVL_BROADCAST_STOP_EX}, 0xE0000022u, kStopBroadcastStopped)));

TEST_F(ViewerParentMessages, AnAudioOnlySwitchTellsTheParentOfEverySubStreamItCarries) {
  EXPECT_FALSE(channel->SetViewerAttr(2)) << "no flag changed: nothing to tell";
  EXPECT_TRUE(channel->SetViewerAttr(2 | 0x8000));
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ADD_EX, 4, 30s));
  uint32_t bits = 0;
  for (const auto& message : imitation.Messages(QvlMsg::QVL_SVC_ADD_EX)) {
    EXPECT_EQ(message.header.param, kSvcParamAudioOnly);
    const auto& add = std::get<SvcAddExBody>(message.message);
    EXPECT_EQ(add.session_id, 0x4242u);
    bits |= add.stream_bits;
  }
  EXPECT_EQ(bits, 0xFu);
  EXPECT_TRUE(channel->IsAudioOnly());
}

}  // namespace
}  // namespace qvl
