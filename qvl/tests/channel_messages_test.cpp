// The channel's handlers of notices, description updates and redirections, fed through
// the receive path's decoder from bytes the builders wrote.
#include <gtest/gtest.h>

#include "../../wex/tests/log_capture.h"
#include "channel/channel_messages.h"
#include "channel_test_env.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_channel::ChannelEnv;
using testing_channel::HostEvents;
using testing_channel::RecordingRelay;

// The id the channel under test goes by. Receive sends under 5555 instead, so a relayed header
// that shows 77 must have been built by this channel and not copied.
constexpr uint64_t kChannel = 77;

// A parent whose answers each test sets through its fields. The defaults describe a running peer
// parent that knows no other peers.
struct Parent : ParentLink {
  bool IsAlreadyStopped() override { return stopped; }
  bool FindInStreamPeer(const CQVLPeer& peer) override {
    for (const CQVLPeer& p : known) {
      // The port is compared on top of IsSamePeer, so two entries that differ only in port count
      // as different peers.
      if (p.IsSamePeer(peer) && p.port == peer.port) return true;
    }
    return false;
  }
  bool IsServerParent() override { return server; }
  bool stopped = false;
  bool server = false;
  std::vector<CQVLPeer> known;
};

// Records migrations instead of running them. Restore reports success and leaves no trace, so a
// test cannot tell from here whether it was called.
struct Jobs : ChannelListJobs {
  bool Restore(uint64_t, uint64_t, uint64_t, uint32_t) override { return true; }
  // Only the IPv4 text, the port and the new channel id are kept. The two leading ids and the
  // second string are dropped, so no test checks them.
  bool Migrate(uint64_t, uint64_t, const std::u16string& ipv4, const std::u16string&, uint16_t port,
               uint64_t new_chid) override {
    migrations.push_back({ipv4, port, new_chid});
    return true;
  }
  struct Job {
    std::u16string ipv4;
    uint16_t port;
    uint64_t chid;
    // Lets a whole vector of expected jobs be compared in one EXPECT_EQ, which checks count, order
    // and content together.
    bool operator==(const Job&) const = default;
  };
  std::vector<Job> migrations;
};

// gtest builds a new fixture for every test, so sequence numbers, notice times, the start tick and
// the recorded messages never carry over from one test to the next.
class ChannelMessages : public ::testing::Test {
 protected:
  ChannelMessages() : channel_(env_.Make()) {
    channel_->SetChannelIds(kChannel);
    channel_->EditSelfEntry([](CQVLPeer& self) {
      self.ipv4 = u"127.0.0.9";
      self.channelId = kChannel;
    });
    channel_->ServerEntry().ipv4 = u"127.0.0.1";
    channel_->ServerEntry().port = 0;  // no server to tell when a test stops the channel
    channel_->ServerEntry().channelId = kChannel;
    // The relay and the jobs are handed over by address here in the body, when all the members
    // already exist. They are declared after channel_, so its initializer would run before they
    // were constructed.
    channel_->SetChildRelay(&relay_);
    channel_->SetChannelListJobs(&jobs_);
    events_.Attach(*channel_);
  }
  // Builds the message as a sender would, then hands it to the channel as it arrived.
  uint32_t Receive(uint16_t code, const MessageBody& body, ParentLink* parent = nullptr,
                   const RedirectStartUp& start_up = {}) {
    std::vector<uint8_t> wire;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // result code.
    EXPECT_EQ(BuildMessage(code, 5555, body, wire), 0u);
    auto header = DecodeHeader(wire);
    // The body is kept in a member so that ExpectRelayed can compare it with what was passed on.
    // It holds the latest message only, so relays have to be checked before the next Receive.
    last_body_.assign(wire.begin() + kHeaderSize, wire.end());
    return ProcessChannelMessage(*channel_, *header, last_body_, parent, start_up);
  }
  // The relayed message: this channel's header over the body as received.
  void ExpectRelayed(size_t index, uint16_t code) {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_LT(index, relay_.messages.size());
    const auto& message = relay_.messages[index];
    auto header = DecodeHeader(message);
    ASSERT_TRUE(header);
    // The code and the body length must match what was received, while the channel id becomes
    // kChannel in place of the sender's 5555.
    EXPECT_EQ(*header, MakeHeader(code, kChannel, static_cast<uint32_t>(last_body_.size())));
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + kHeaderSize, message.end()), last_body_);
  }

  // Must stay ahead of channel_: members are initialized in declaration order, and channel_ is
  // made by env_.
  ChannelEnv env_;
  std::unique_ptr<CQVLChannel> channel_;
  RecordingRelay relay_;
  HostEvents events_;
  Jobs jobs_;
  std::vector<uint8_t> last_body_;
};

TEST_F(ChannelMessages, SystemNoticesAreTakenOnlyWhenNewer) {
  struct Step {
    uint64_t time_stamp;
    bool taken;
  };
  // Equal counts as old: the second 1000 is dropped just like 999, and 1001 is the next one taken.
  const Step kSteps[] = {{1000, true}, {1000, false}, {999, false}, {1001, true}};
  size_t relayed = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.time_stamp);
    // A dropped notice still returns 0, so the result code does not show whether it was taken. The
    // events and the relay count do.
    EXPECT_EQ(Receive(QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{s.time_stamp, 9, "maintenance"}), 0u);
    auto events = events_.Take();
    ASSERT_EQ(events.size(), s.taken ? 1u : 0u);
    // The bool adds 0 or 1, so the expected total over the four steps runs 1, 1, 1, 2. A dropped
    // notice must not be relayed either.
    ASSERT_EQ(relay_.messages.size(), relayed += s.taken);
    if (!s.taken) continue;
    EXPECT_EQ(events[0].event, QVL_EVENT_SYS_NOTICE);
    EXPECT_EQ(events[0].word, 9u);
    EXPECT_EQ(events[0].text, "maintenance");
    ExpectRelayed(relayed - 1, QvlMsg::QVL_SYS_NOTIFY);
  }
  EXPECT_EQ(channel_->LastSysNoticeTime(), 1001u);
}

TEST_F(ChannelMessages, HoldOnAndResurrectedNoticesMarkTheChannel) {
  env_.clock.Set(int64_t{5'000'000'000});
  ASSERT_EQ(Receive(QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{1, SysNotifyBody::kHoldOn, ""}), 0u);
  // The clock was set to 5,000,000,000 and the tick reads 5000, so the tick is the clock's value
  // divided by a million.
  EXPECT_EQ(channel_->HoldOnTick(), 5000u);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].has_text) << "an empty text reaches the host as null";
  EXPECT_FALSE(channel_->Resurrected());
  // The time stamp has to rise from 1 to 2, or this notice would be dropped as a repeat before its
  // code was looked at.
  ASSERT_EQ(Receive(QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{2, SysNotifyBody::kResurrected, "back"}), 0u);
  EXPECT_TRUE(channel_->Resurrected());
}

TEST_F(ChannelMessages, AStoppedChannelTakesNoNotice) {
  channel_->Stop(0);
  EXPECT_EQ(Receive(QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{1, 9, "x"}), kResultAlreadyStopped);
  EXPECT_TRUE(relay_.messages.empty());
}

// Builds the text of an update in which only title, description and password vary. The fps is
// fixed at 25, the value the sequence test looks for in the channel's record.
std::string UpdateText(const std::string& title, const std::string& desc, const std::string& pwd) {
  wire::BroadcastInfo info;
  info.cat = 3;
  info.fps = 25;
  info.title = title;
  info.desc = desc;
  info.password = pwd;
  return wire::FormatBroadcastInfoText(info);
}

// Being applied and being relayed are separate outcomes: an update without text is passed on but
// raises no event and changes no field. Each step also states the values expected afterwards, so a
// refused update that leaked one of its fields would show.
TEST_F(ChannelMessages, DescriptionUpdatesAreTakenInSequenceOrder) {
  struct Step {
    const char* name;
    uint32_t sequence;
    std::string text;
    bool applied, relayed;
    const char* title;
    const char* desc;
    const char* password;
  };
  const Step kSteps[] = {
      {"first", 5, UpdateText("Match", "Final", "pw"), true, true, "Match", "Final", "pw"},
      {"a repeat", 5, UpdateText("Other", "Other", "x"), false, false, "Match", "Final", "pw"},
      {"an older one", 4, UpdateText("Other", "Other", "x"), false, false, "Match", "Final", "pw"},
      {"no text: relayed, nothing changes", 6, "", false, true, "Match", "Final", "pw"},
      {"empty title keeps the title, clears the rest", 7, UpdateText("", "", ""), true, true, "Match", "", ""},
  };
  size_t relayed = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Receive(QvlMsg::QVL_BROADCAST_INFO, wire::BroadcastInfoMessage{s.sequence, s.text}), 0u);
    auto events = events_.Take();
    ASSERT_EQ(events.size(), s.applied ? 1u : 0u);
    if (s.applied) {
      EXPECT_EQ(events[0].event, QVL_EVENT_BROADCAST_INFO);
    }
    ASSERT_EQ(relay_.messages.size(), relayed += s.relayed);
    if (s.relayed) ExpectRelayed(relayed - 1, QvlMsg::QVL_BROADCAST_INFO);
    // Runs after refused steps too, where the record must still hold the values of the last
    // applied update.
    channel_->Info().WithRecord([&](const QVL_CHANNEL_INFO& r) {
      EXPECT_STREQ(r.title, s.title);
      EXPECT_STREQ(r.desc, s.desc);
      if (s.applied) {
        EXPECT_EQ(uint16_t{r.fps}, 25);
      }
    });
    EXPECT_EQ(channel_->Password(), s.password);
  }
  EXPECT_EQ(channel_->LastBroadcastInfoSequence(), 7u);
}

TEST_F(ChannelMessages, AMalformedUpdateLeavesTheSequenceAlone) {
  // Text length 100 in a body of 10 bytes: refused by the decoder.
  QVL_MSG_HEADER header = MakeHeader(QvlMsg::QVL_BROADCAST_INFO, kChannel, 10);
  // Big-endian fields: sequence 9, then text length 100, with only two bytes of text behind them.
  const std::vector<uint8_t> body = {0, 0, 0, 9, 0, 0, 0, 100, 'a', 'b'};
  EXPECT_EQ(ProcessChannelMessage(*channel_, header, body, nullptr, {}), kResultInvalidLength);
  EXPECT_EQ(channel_->LastBroadcastInfoSequence(), 0u);
  // The same sequence 9 in a well-formed message is taken. Had the malformed one stored its
  // number, this would count as a repeat.
  EXPECT_EQ(Receive(QvlMsg::QVL_BROADCAST_INFO, wire::BroadcastInfoMessage{9, UpdateText("T", "", "")}), 0u);
  EXPECT_EQ(channel_->LastBroadcastInfoSequence(), 9u);
}

TEST_F(ChannelMessages, AnUpdateFromAStoppedParentIsRefused) {
  Parent parent;
  parent.stopped = true;
  EXPECT_EQ(Receive(QvlMsg::QVL_BROADCAST_INFO, wire::BroadcastInfoMessage{1, UpdateText("T", "", "")}, &parent),
            kResultAlreadyStopped);
  EXPECT_EQ(channel_->LastBroadcastInfoSequence(), 0u);
}

// Flag 0x1 marks a migrate entry. The second string stays empty and the field between flags and id
// stays zero.
QVL_PEER_ENTRY_EX ExEntry(const char* ipv4, uint16_t port, uint64_t id, uint16_t flags = 0) {
  return {ipv4, "", port, flags, 0, id};
}

// The start-up as the redirect handler calls it: records each target, answers from a list.
struct StartUps {
  // The returned function holds a pointer to this object, which therefore has to outlive every
  // call made through it.
  RedirectStartUp Fn() {
    return [this](CQVLChannel&, const RedirectTarget& target) {
      targets.push_back(target);
      // The target has been stored already, so the first call sees size 1 and reads answers[0].
      // Once the list runs out the answer is 0, an acceptance, so an empty list accepts the first
      // server.
      return targets.size() <= answers.size() ? answers[targets.size() - 1] : 0u;
    };
  }
  std::vector<uint32_t> answers;
  std::vector<RedirectTarget> targets;
};

TEST_F(ChannelMessages, AStartUpRedirectionTriesEachServerUntilOneAccepts) {
  StartUps start;
  start.answers = {0xE0000019, 0xE0000005, 0};
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 500), ExEntry("127.0.0.3", 3302, kKeepChannelId),
                               ExEntry("127.0.0.4", 3303, 600), ExEntry("127.0.0.5", 3304, 700)}};
  wextest::LogCapture log(kWexLogInfo);
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, nullptr, start.Fn()), 0u);
  EXPECT_TRUE(log.Contains("error[0xE0000019]:(at [127.0.0.2()]:3301) try again")) << log.Text();
  EXPECT_TRUE(log.Contains("error[0xE0000005]:(at [127.0.0.3()]:3302) try again"));
  EXPECT_FALSE(log.Contains("127.0.0.4()]:3303) try again"));
  ASSERT_EQ(start.targets.size(), 3u) << "stops at the first that accepts";
  EXPECT_EQ(start.targets[0].ipv4, u"127.0.0.2");
  EXPECT_EQ(start.targets[0].channel_id, 500u);
  EXPECT_EQ(start.targets[1].channel_id, kChannel) << "all ones keeps the channel's id";
  EXPECT_EQ(start.targets[2].port, 3303);
  // The nesting count must be back at zero after the message, or later redirections would start
  // closer to the limit.
  EXPECT_EQ(channel_->RedirectDepth().load(), 0);
}

TEST_F(ChannelMessages, StartUpRedirectionResults) {
  struct Case {
    const char* name;
    std::vector<uint32_t> answers;
    size_t entries;
    uint32_t result;
    size_t tried;
  };
  const Case kCases[] = {
      {"empty list", {}, 0, 0, 0},
      {"every server refuses: the last error", {0xE0000019, 0xE0000101}, 2, 0xE0000101, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartUps start;
    start.answers = c.answers;
    RedirectInfoBody redirect;
    for (size_t i = 0; i < c.entries; ++i) redirect.entries.push_back({0x7F000002u + uint32_t(i), 3300, 0, 0xFFFFFFFF});
    EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO, redirect, nullptr, start.Fn()), c.result);
    ASSERT_EQ(start.targets.size(), c.tried);
    for (const auto& t : start.targets) EXPECT_EQ(t.channel_id, 0xFFFFFFFFu) << "a 12-byte entry's id is taken";
  }
}

// Each start-up handles the same redirection again and so nests one level deeper. The innermost
// call is refused at the limit, and as each level has a single entry, that error becomes the
// result of every level up to the outermost.
TEST_F(ChannelMessages, ARedirectLoopEndsAtTheDepthLimit) {
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, kKeepChannelId)}};
  std::vector<uint8_t> wire;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_REDIRECT_INFO_EX, kChannel, redirect, wire), 0u);
  // Decoded once and used by all levels. Going through Receive would reassign last_body_ while an
  // outer call was still working on it.
  const auto header = *DecodeHeader(wire);
  const std::vector<uint8_t> body(wire.begin() + kHeaderSize, wire.end());
  int start_ups = 0;
  // Every server redirects to the next, as a looping pair of servers would.
  RedirectStartUp loop = [&](CQVLChannel& channel, const RedirectTarget&) -> uint32_t {
    ++start_ups;
    return ProcessChannelMessage(channel, header, body, nullptr, loop);
  };
  EXPECT_EQ(ProcessChannelMessage(*channel_, header, body, nullptr, loop), kResultUnexpectedMessage);
  EXPECT_EQ(start_ups, kRedirectDepthLimit);
  EXPECT_EQ(channel_->RedirectDepth().load(), 0);
}

TEST_F(ChannelMessages, DuringTheStartUpAParentsRedirectionFeedsTheCandidates) {
  Parent parent;
  // Matches the second entry below in address, port and peer id, so that entry is the one to be
  // skipped.
  CQVLPeer failed(channel_.get());
  failed.ipv4 = u"127.0.0.3";
  failed.port = 3302;
  failed.channelId = kChannel;
  failed.peerId = 30;
  channel_->AddNotifiedPeer(&failed);
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 20), ExEntry("127.0.0.3", 3302, 30),
                               ExEntry("127.0.0.4", 3303, 40, 0x1)}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 1u) << "the failed peer and the migrate entry are skipped";
  EXPECT_TRUE(jobs_.migrations.empty());

  // A 12-byte entry's migrate flag means nothing before the start-up ends.
  RedirectInfoBody plain{{{0x7F000005u, 3304, 0x1, 50}}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO, plain, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 2u);
}

TEST_F(ChannelMessages, WithP2PModeBit2ClearAParentsRedirectionChangesNothing) {
  Parent parent;
  // Clears this one bit and leaves the other mode bits as they were. The message still returns 0,
  // so only the candidate count shows the difference.
  env_.settings.SetP2PMode(env_.settings.GetP2PMode() & ~kP2PModeRedirectList);
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, RedirectInfoExBody{{ExEntry("127.0.0.2", 3301, 20)}}, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 0u);
}

TEST_F(ChannelMessages, AfterTheStartUpAMigrateEntryMovesTheSubtreeAndEndsTheList) {
  // A start tick that is set puts the channel past its start-up, which is when migrate entries
  // take effect.
  channel_->SetStartTick(1);
  Parent parent;
  // Needed for the target to be taken; from a peer parent the same list queues a move without one.
  parent.server = true;
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 20), ExEntry("127.0.0.7", 3307, 900, 0x1),
                               ExEntry("127.0.0.4", 3303, 40)}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 1u) << "the entry after the migration is ignored";
  EXPECT_EQ(jobs_.migrations, (std::vector<Jobs::Job>{{u"127.0.0.7", 3307, 900}}));
  ASSERT_EQ(relay_.messages.size(), 1u);
  ExpectRelayed(0, QvlMsg::QVL_REDIRECT_INFO_EX);  // this node's channel id, not the sender's 5555
}

// A peer parent passes its server's migration on, but its target is never taken: the
// move is queued without one, for the program API to name.
TEST_F(ChannelMessages, APeerParentsMigrationTargetIsNotTaken) {
  channel_->SetStartTick(1);
  Parent parent;
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 20), ExEntry("127.0.0.7", 3307, 900, 0x1),
                               ExEntry("127.0.0.4", 3303, 40)}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, &parent), 0u);
  // The queued job has no address, port 0 and kUnsetId, yet the relayed body below is still byte
  // for byte what arrived, target included.
  EXPECT_EQ(jobs_.migrations, (std::vector<Jobs::Job>{{u"", 0, kUnsetId}}));
  ASSERT_EQ(relay_.messages.size(), 1u);
  ExpectRelayed(0, QvlMsg::QVL_REDIRECT_INFO_EX);
}

TEST_F(ChannelMessages, WhileSwitchingAMigrateEntryOnlyEndsTheList) {
  channel_->SetStartTick(1);
  // With a server parent and the start-up over, this flag is all that keeps the migrate entry from
  // queuing a job and being relayed.
  channel_->SetSwitching(true);
  Parent parent;
  parent.server = true;
  parent.known.push_back(CQVLPeer(channel_.get()));
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 20), ExEntry("127.0.0.7", 3307, 900, 0x1)}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 1u);
  EXPECT_TRUE(jobs_.migrations.empty());
  EXPECT_TRUE(relay_.messages.empty());
}

TEST_F(ChannelMessages, APeerTheParentAlreadyFeedsIsRejected) {
  channel_->SetStartTick(1);
  Parent parent;
  CQVLPeer known(channel_.get());
  known.ipv4 = u"127.0.0.2";
  known.port = 3301;
  known.channelId = kChannel;
  known.peerId = 20;
  parent.known.push_back(known);
  RedirectInfoExBody redirect{{ExEntry("127.0.0.2", 3301, 20), ExEntry("127.0.0.3", 3302, 30)}};
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, redirect, &parent), 0u);
  EXPECT_EQ(channel_->Candidates()->CandidateCount(), 1u);
}

TEST_F(ChannelMessages, AStoppedParentOrChannelTakesNoRedirection) {
  Parent parent;
  parent.stopped = true;
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, RedirectInfoExBody{{ExEntry("127.0.0.2", 3301, 20)}}, &parent),
            kResultAlreadyStopped);
  // Has to come after the parent's case: a stopped channel gives the same result code, so stopping
  // it earlier would hide whether the parent's state was checked.
  channel_->Stop(0);
  StartUps start;
  EXPECT_EQ(Receive(QvlMsg::QVL_REDIRECT_INFO_EX, RedirectInfoExBody{{ExEntry("127.0.0.2", 3301, 20)}}, nullptr,
                    start.Fn()),
            kResultAlreadyStopped);
  EXPECT_TRUE(start.targets.empty());
}

// The alert's code ends up as the channel's last error, and the channel stops. The fixture's
// server port of 0 matters here, since this stop comes from inside the handler.
TEST_F(ChannelMessages, AnAlertFromTheServerIsHandedToAlert) {
  EXPECT_EQ(Receive(QvlMsg::ALERT, AlertBody{0xE0000055}), 0u);
  EXPECT_TRUE(channel_->IsStopped());
  EXPECT_EQ(channel_->LastError(), 0xE0000055u);
}

}  // namespace
}  // namespace qvl
