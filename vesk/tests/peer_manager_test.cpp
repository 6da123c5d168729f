// The peer manager of one channel (with the fake channel) against scripted remote engines
// speaking the wire protocol over real loopback sockets: the acceptor's and requester's
// handshake, refusals, the internal-name refusal, cut-offs for silence, keep-alive,
// peer exchange, port updates, the deadline of handshakes never sent, and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/message_router.h"
#include "fake_channel.h"
#include "key_store/key_store.h"
#include "msg/message.h"
#include "peer/candidate_list.h"
#include "peer/handshake_key.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"
#include "raw_peer.h"
#include "recording_endpoint.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;

constexpr uint16_t kVersion = test::kPeerVersion;
constexpr auto kWait = 20s;

using test::RawListener;
using test::HandshakeRequestOf;
using test::RawPeer;

std::optional<Message> Decoded(const std::optional<Packet>& packet) {
  if (!packet) return std::nullopt;
  return Message::Deserialize(packet->payload);
}

std::optional<uint32_t> RefusalOf(const std::optional<Packet>& packet) {
  auto m = Decoded(packet);
  if (!m) return std::nullopt;
  return DecodeRefusal(*m);
}

class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = GenerateRsaKey();
    ASSERT_TRUE(key_);
    const std::string pem = PublicKeyPem(key_.get());
    pem_.assign(pem.begin(), pem.end());
  }
  void TearDown() override {
    if (channel_) channel_->Stop();
  }

  // A channel whose monitoring pass runs every `monitoring_ms`.
  void StartChannel(uint32_t monitoring_ms = 600000, uint32_t keep_alive_interval_ms = 600000,
                    uint32_t keep_alive_timeout_ms = 600000) {
    test::FakeChannel::Options options;
    options.channel_id = "live_ch1";
    options.identity = {"self01", kVersion};
    options.start_index = 9;
    channel_ = std::make_unique<test::FakeChannel>(options);
    auto& config = channel_->config();
    config.monitoring_interval = monitoring_ms;
    config.keep_alive_interval = keep_alive_interval_ms;
    config.keep_alive_timeout = keep_alive_timeout_ms;
    config.peer.connect_retry_interval = 10;
    ASSERT_TRUE(channel_->Start());
    ASSERT_TRUE(WaitUntil([&] { return manager().listening_port() != 0; }, kWait));
  }
  PeerManager& manager() { return channel_->manager(); }

  std::string StateOf(const std::string& id) {
    auto peer = manager().FindPeer(id);
    return peer ? std::string(peer->state_name()) : "absent";
  }

  // A remote engine that dials us and completes the handshake as `id`.
  std::unique_ptr<RawPeer> EstablishedRequester(const std::string& id, uint16_t port = 11500) {
    auto raw = RawPeer::Connect(manager().listening_port());
    if (!raw || !raw->Send(HandshakeRequestOf(id, pem_, port))) return nullptr;
    auto response = raw->ReceiveType(PeerMessageType::HSRES);
    if (!response) return nullptr;
    if (!WaitUntil([&] { return StateOf(id) == "Established"; }, kWait)) return nullptr;
    return raw;
  }

  // A peer list from the tracker, through the router as the tracker client sends it.
  void DeliverPeerList(const json& body) {
    Message m(0);
    m.from = "Tracker";
    m.to = "live_ch1";
    const std::string text = body.dump();
    m.Append<Bytes>(Bytes(text.begin(), text.end()));
    MessageRouter::GetInstance()->Post(std::move(m));
  }

  RsaKey key_;
  Bytes pem_;
  std::unique_ptr<test::FakeChannel> channel_;
};

TEST_F(PeerManagerTest, AcceptorHandshakeGivesBothSidesTheSameSessionKey) {
  test::RecordingEndpoint tracker("Tracker");
  StartChannel();
  // The accept task registers the port; the start asks for a peer list.
  ASSERT_TRUE(tracker.WaitFor(2, kWait));

  auto raw = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Send(HandshakeRequestOf("peer01", pem_, 11050)));
  auto response = Decoded(raw->ReceiveType(PeerMessageType::HSRES));
  ASSERT_TRUE(response);
  auto fields = DecodeHandshakeResponse(*response);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->client_id, "self01");
  EXPECT_EQ(fields->channel_id, "live_ch1");
  EXPECT_EQ(fields->start_index, 9u);
  EXPECT_EQ(fields->version, kVersion);
  ASSERT_EQ(fields->encrypted_session_key.size(), 256u);
  const auto key = DecryptSessionKey(key_.get(), fields->encrypted_session_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(channel_->SessionKey("peer01"), key);

  ASSERT_TRUE(WaitUntil([&] { return StateOf("peer01") == "Established"; }, kWait));
  EXPECT_EQ(manager().FindPeer("peer01")->listening_port(), 11050);
  EXPECT_EQ(manager().PendingHandshakes(), 0u);

  // The registration went out from the channel with the service id and the port.
  bool registered = false;
  for (const Message& m : tracker.Received()) {
    if (m.id == 2 && m.from == "live_ch1" && m.args.size() == 2) {
      registered = std::get<uint16_t>(m.args[1]) == manager().listening_port() && std::get<uint8_t>(m.args[0]) == 1;
    }
  }
  EXPECT_TRUE(registered);

  // Later messages reach the channel under the peer's id; HAVE is passed on as it came.
  Announcement have;
  have.segment_name = "seg5.ts";
  have.segment_index = 5;
  ASSERT_TRUE(raw->Send(BuildAnnouncement(have)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Message& m : channel_->PeerMessages()) {
          if (m.id == 4 && m.from == "peer01" && m.to == "live_ch1") return true;
        }
        return false;
      },
      kWait));

  // Stopping says CLOSE and unregisters.
  channel_->Stop();
  EXPECT_TRUE(raw->ReceiveType(PeerMessageType::CLOSE));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Message& m : tracker.Received()) {
          if (m.id == 1 && m.from.empty()) return true;
        }
        return false;
      },
      kWait));
}

TEST_F(PeerManagerTest, RefusalsOfTheAcceptor) {
  StartChannel();
  struct Case {
    const char* name;
    uint16_t type;
    Bytes payload;
    uint32_t code;
    const char* refused_id;  // entry in the refused table; nullptr: none
  };
  // A major version apart, with bytes after it that would not decode: refused for the
  // version before any argument is read.
  Bytes old_major = {0x07, 0x06, 0x22, 0x03, 0xFF, 0xFF};
  Bytes garbled = HandshakeRequestOf("peerx", pem_).Serialize();
  garbled.resize(garbled.size() - 2);
  const Case cases[] = {
      {"major version differs", 0, old_major, 1000, ""},
      {"three bytes", 0, Bytes{0x07, 0x06, 0x12}, 3, nullptr},
      {"does not decode", 0, garbled, 3, nullptr},
      // The empty id already holds 1000: the first code stays.
      {"another channel", 0, HandshakeRequestOf("peery", pem_, 1, "other").Serialize(), 1003, nullptr},
  };
  for (const Case& c : cases) {
    auto raw = RawPeer::Connect(manager().listening_port());
    ASSERT_TRUE(raw) << c.name;
    ASSERT_TRUE(raw->SendPayload(c.type, c.payload)) << c.name;
    EXPECT_EQ(RefusalOf(raw->ReceiveType(PeerMessageType::HSREF)), c.code) << c.name;
    if (c.refused_id != nullptr) {
      EXPECT_EQ(manager().RefusedCode(c.refused_id), c.code) << c.name;
    }
  }
  EXPECT_TRUE(channel_->PeerMessages().empty());

  // A refused id that comes back is refused with its code; the table keeps the first.
  auto first = EstablishedRequester("peer02");
  ASSERT_TRUE(first);
  auto second = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(second->Send(HandshakeRequestOf("peer02", pem_)));
  EXPECT_EQ(RefusalOf(second->ReceiveType(PeerMessageType::HSREF)), 2u);  // AlreadyConnected

  // The limit counts established peers only.
  channel_->config().max_connection = 1;
  auto third = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(third->Send(HandshakeRequestOf("peer03", pem_)));
  EXPECT_EQ(RefusalOf(third->ReceiveType(PeerMessageType::HSREF)), 1u);  // MaxConnection
  EXPECT_FALSE(manager().RefusedCode("peer03"));
}

// A remote engine that names itself after an internal component is refused before the
// name is stored anywhere, and what it sends afterwards reaches no one: here it tries to
// make this engine send a refusal to another peer as if the scheduler asked for it.
TEST_F(PeerManagerTest, PeerClaimingAnInternalNameIsRefusedAndReachesNoEndpoint) {
  test::RecordingEndpoint scheduler_name("Scheduler");
  StartChannel();
  auto victim = EstablishedRequester("victim1");
  ASSERT_TRUE(victim);

  for (const char* name : {"Scheduler", "Tracker", "Config Server", "live_ch1"}) {
    auto attacker = RawPeer::Connect(manager().listening_port());
    ASSERT_TRUE(attacker);
    ASSERT_TRUE(attacker->Send(HandshakeRequestOf(name, pem_)));
    Message forged = BuildRefusal(1002);
    forged.Append<std::string>("victim1");
    ASSERT_TRUE(attacker->Send(forged));
    EXPECT_EQ(RefusalOf(attacker->ReceiveType(PeerMessageType::HSREF)), 3u) << name;
    EXPECT_FALSE(manager().FindPeer(name)) << name;
  }
  // Nothing the attackers sent may arrive: the victim stays established and hears nothing.
  EXPECT_FALSE(victim->ReceiveType(PeerMessageType::HSREF, 300ms));
  EXPECT_EQ(StateOf("victim1"), "Established");
  EXPECT_EQ(scheduler_name.Count(), 0u);
  for (const Message& m : channel_->PeerMessages()) EXPECT_EQ(m.from, "victim1");

  // Nor does a tracker list or peer exchange make us dial such a name.
  DeliverPeerList({{"peers",
                    {{{"id", "Scheduler"}, {"public_ip", "127.0.0.1"}, {"port", 1}},
                     {{"id", "Log Server"}, {"public_ip", "127.0.0.1"}, {"port", 1}}}}});
  Message px(static_cast<uint16_t>(PeerMessageType::PXRES));
  const json list = {{"Main", {{"ip", "127.0.0.1"}, {"port", 1}}}};
  px.Append<Bytes>(json::to_msgpack(list));
  ASSERT_TRUE(victim->Send(px));
  ASSERT_TRUE(victim->Send(BuildListeningPortUpdate(4242)));  // processed after the PXRES
  ASSERT_TRUE(WaitUntil([&] { return manager().FindPeer("victim1")->listening_port() == 4242; }, kWait));
  EXPECT_TRUE(CountCandidates(manager().Candidates()) == 0);
}

TEST_F(PeerManagerTest, RequesterDialsTrackerCandidatesAndReadsTheResponse) {
  StartChannel();
  RawListener remote;
  DeliverPeerList({{"peers",
                    {{{"id", "self01"}, {"public_ip", "127.0.0.1"}, {"port", remote.port()}},
                     {{"id", "acc01"}, {"public_ip", "127.0.0.1"}, {"port", remote.port()}}}}});
  auto raw = remote.Accept();
  ASSERT_TRUE(raw);
  auto request_message = Decoded(raw->ReceiveType(PeerMessageType::HSREQ));
  ASSERT_TRUE(request_message);
  auto request = DecodeHandshakeRequest(*request_message);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->client_id, "self01");
  EXPECT_EQ(request->channel_id, "live_ch1");
  EXPECT_EQ(request->listening_port, manager().listening_port());
  EXPECT_EQ(request->start_index, 9u);
  EXPECT_EQ(StateOf("acc01"), "Connected");
  EXPECT_EQ(channel_->ConnectedPeers(), std::vector<std::string>{"acc01"});

  const std::string key = MakeSessionKey();
  auto wrapped = EncryptSessionKey(request->public_key, key);
  ASSERT_TRUE(wrapped);
  HandshakeResponse response;
  response.version = response.version_copy = kVersion;
  response.channel_id = "live_ch1";
  response.encrypted_session_key = *wrapped;
  response.client_id = "acc01";
  response.start_index = 4;
  ASSERT_TRUE(raw->Send(*BuildHandshakeResponse(response)));
  ASSERT_TRUE(WaitUntil([&] { return StateOf("acc01") == "Established"; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return channel_->SessionKey("acc01") == key; }, kWait));
  // Our own id was not dialled.
  EXPECT_FALSE(manager().FindPeer("self01"));

  // Its CLOSE and then its end move it out of the connected state.
  ASSERT_TRUE(raw->Send(BuildClose()));
  raw.reset();
  ASSERT_TRUE(WaitUntil([&] { return StateOf("acc01") != "Established" && StateOf("acc01") != "Connected"; }, kWait));
}

TEST_F(PeerManagerTest, ResponseFromAnotherIdIsRefusedAndRemembered) {
  StartChannel();
  RawListener remote;
  DeliverPeerList({{"peers", {{{"id", "acc02"}, {"public_ip", "127.0.0.1"}, {"port", remote.port()}}}}});
  auto raw = remote.Accept();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->ReceiveType(PeerMessageType::HSREQ));
  HandshakeResponse response;
  response.client_id = "someone_else";
  response.encrypted_session_key = Bytes(256, 7);
  ASSERT_TRUE(raw->Send(*BuildHandshakeResponse(response)));
  EXPECT_EQ(RefusalOf(raw->ReceiveType(PeerMessageType::HSREF)), 1004u);
  EXPECT_EQ(manager().RefusedCode("acc02"), 1004u);
  EXPECT_EQ(StateOf("acc02"), "Unchoked");
  EXPECT_FALSE(channel_->SessionKey("acc02"));
}

// An acceptor that wraps a key of another length than 32 characters is refused by the
// channel (HSREF 3) and no key is kept.
TEST_F(PeerManagerTest, WrappedKeyOfAnotherLengthIsRefused) {
  StartChannel();
  RawListener remote;
  DeliverPeerList({{"peers", {{{"id", "acc03"}, {"public_ip", "127.0.0.1"}, {"port", remote.port()}}}}});
  auto raw = remote.Accept();
  ASSERT_TRUE(raw);
  auto request = DecodeHandshakeRequest(*Decoded(raw->ReceiveType(PeerMessageType::HSREQ)));
  ASSERT_TRUE(request);
  // 33 characters, under the requester's real key.
  const std::string long_key(33, 'a');
  auto wrapped = WrapWithPublicKey(request->public_key, Bytes(long_key.begin(), long_key.end()));
  ASSERT_TRUE(wrapped);
  HandshakeResponse response;
  response.client_id = "acc03";
  response.encrypted_session_key = *wrapped;
  ASSERT_TRUE(raw->Send(*BuildHandshakeResponse(response)));
  EXPECT_EQ(RefusalOf(raw->ReceiveType(PeerMessageType::HSREF)), 3u);
  EXPECT_FALSE(channel_->SessionKey("acc03"));
  EXPECT_EQ(channel_->Problems().size(), 1u);
}

// Short settings stand in for the defaults: silence of keep_alive_timeout cuts a peer off
// with 1001; keep-alive goes out only after keep_alive_interval of silence.
TEST_F(PeerManagerTest, SilentPeerIsCutOffAfterTheTimeout) {
  StartChannel(/*monitoring*/ 100, /*keep_alive_interval*/ 600000, /*keep_alive_timeout*/ 400);
  const auto start = std::chrono::steady_clock::now();
  auto raw = EstablishedRequester("quiet1");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(WaitUntil([&] { return manager().RefusedCode("quiet1") == 1001u; }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(raw->WaitClosed());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& id : channel_->RemovedPeers()) {
          if (id == "quiet1") return true;
        }
        return false;
      },
      kWait));
  // The next pass takes it out of the map; it is refused with its code when it returns.
  ASSERT_TRUE(WaitUntil([&] { return !manager().FindPeer("quiet1"); }, kWait));
  auto again = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(again->Send(HandshakeRequestOf("quiet1", pem_)));
  EXPECT_EQ(RefusalOf(again->ReceiveType(PeerMessageType::HSREF)), 1001u);
}

TEST_F(PeerManagerTest, KeepAliveOnlyAfterSilence) {
  // Long beside the talker's 50 ms, so a stalled thread on a loaded machine still talks in time.
  constexpr auto kInterval = 600ms;
  StartChannel(600000, static_cast<uint32_t>(kInterval.count()), 600000);
  // The manager's silence begins with the quiet peer's last handshake packet: later than
  // this, by however long the handshake takes on a loaded machine.
  const auto quiet_since = std::chrono::steady_clock::now();
  auto quiet = EstablishedRequester("quiet2");
  auto talker = EstablishedRequester("talk01");
  ASSERT_TRUE(quiet && talker);

  // The talker sends a port update every 50 ms (they are never answered), the quiet one
  // nothing: only the quiet one gets the broadcast ALIVE, not before the interval.
  std::atomic<bool> talking{true};
  std::thread chatter([&] {
    while (talking.load()) {
      talker->Send(BuildListeningPortUpdate(11500));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(quiet->ReceiveType(PeerMessageType::ALIVE));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet_since, kInterval);
  EXPECT_FALSE(talker->ReceiveType(PeerMessageType::ALIVE, 3 * kInterval));
  talking.store(false);
  chatter.join();
}

TEST_F(PeerManagerTest, PeerExchangeAddsOnlyNewCandidatesAndAnswersWithEstablishedPeers) {
  StartChannel();
  auto a = EstablishedRequester("pxa001", 11100);
  auto b = EstablishedRequester("pxb001", 0);  // no listening port: not listed
  auto c = EstablishedRequester("pxc001", 11300);
  ASSERT_TRUE(a && b && c);

  ASSERT_TRUE(a->Send(BuildPeerExchangeRequest()));
  auto answer = Decoded(a->ReceiveType(PeerMessageType::PXRES));
  ASSERT_TRUE(answer);
  auto list = DecodePeerExchangeResponse(*answer);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (json{{"pxc001", {{"ip", "127.0.0.1"}, {"port", 11300}}}}));

  // LPORT changes what we list.
  ASSERT_TRUE(c->Send(BuildListeningPortUpdate(11350)));
  ASSERT_TRUE(WaitUntil([&] { return manager().FindPeer("pxc001")->listening_port() == 11350; }, kWait));
  ASSERT_TRUE(a->Send(BuildPeerExchangeRequest()));
  list = DecodePeerExchangeResponse(*Decoded(a->ReceiveType(PeerMessageType::PXRES)));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["pxc001"]["port"], 11350);

  // A list naming a known peer, a refused one, ourselves and two new ones, one of them
  // already a candidate with another address.
  DeliverPeerList({{"peers", {{{"id", "old001"}, {"public_ip", "10.1.1.1"}, {"port", 11000}}}}});
  ASSERT_TRUE(WaitUntil([&] { return CountCandidates(manager().Candidates()) == 1; }, kWait));
  auto refused = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(refused->Send(HandshakeRequestOf("bad001", pem_, 1, "other")));  // 1003 under the empty id
  ASSERT_TRUE(refused->ReceiveType(PeerMessageType::HSREF));
  ASSERT_TRUE(manager().RefusedCode(""));
  Message px(static_cast<uint16_t>(PeerMessageType::PXRES));
  const json offered = {
      {"pxb001", {{"ip", "127.0.0.1"}, {"port", 1}}},
      {"", {{"ip", "127.0.0.1"}, {"port", 1}}},
      {"self01", {{"ip", "127.0.0.1"}, {"port", 1}}},
      {"old001", {{"ip", "10.9.9.9"}, {"port", 1}}},
      {"new001", {{"ip", "10.2.2.2"}, {"port", 11050}}},
  };
  px.Append<Bytes>(json::to_msgpack(offered));
  ASSERT_TRUE(b->Send(px));
  ASSERT_TRUE(WaitUntil([&] { return CountCandidates(manager().Candidates()) == 2; }, kWait));
  const json candidates = manager().Candidates();
  EXPECT_EQ(candidates["old001"]["ip"], "10.1.1.1");
  EXPECT_EQ(candidates["new001"], (json{{"ip", "10.2.2.2"}, {"port", 11050}}));
  EXPECT_FALSE(candidates.contains("pxb001"));
  EXPECT_FALSE(candidates.contains("self01"));
}

// A connection that never sends its handshake request is closed after the deadline, and
// the number of such connections is bounded.
TEST_F(PeerManagerTest, ConnectionsThatNeverHandshakeAreClosedNotKept) {
  StartChannel(/*monitoring*/ 100, 600000, /*keep_alive_timeout (handshake deadline)*/ 300);
  std::vector<std::unique_ptr<RawPeer>> mute;
  for (size_t i = 0; i < kMaxPendingHandshakes + 4; ++i) {
    mute.push_back(RawPeer::Connect(manager().listening_port()));
    ASSERT_TRUE(mute.back());
  }
  EXPECT_LE(manager().PendingHandshakes(), kMaxPendingHandshakes);
  for (auto& raw : mute) EXPECT_TRUE(raw->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return manager().PendingHandshakes() == 0; }, kWait));
}

// 64 idle sockets from one source hold only that source's few pending-handshake slots:
// another engine still joins, and once the idle sockets close their slots are free again.
TEST_F(PeerManagerTest, OneSourceHoldsOnlyItsOwnPendingHandshakeSlots) {
  StartChannel();
  const uint32_t per_source = channel_->config().pending_handshakes_per_source.load();
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(RawPeer::Connect(manager().listening_port(), "127.0.0.2"));
    ASSERT_TRUE(idle.back());
  }
  // The ones past the cap are closed at once, the others stay pending.
  for (size_t i = per_source; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->WaitClosed()) << i;
  EXPECT_EQ(manager().PendingHandshakes(), per_source);
  EXPECT_TRUE(EstablishedRequester("join01"));

  // Closed before their handshake: the next connection from that source finds room.
  idle.clear();
  std::unique_ptr<RawPeer> late;
  EXPECT_TRUE(WaitUntil(
      [&] {
        late = RawPeer::Connect(manager().listening_port(), "127.0.0.2");
        return late && late->Send(HandshakeRequestOf("late01", pem_, 11600)) && late->ReceiveType(PeerMessageType::HSRES);
      },
      kWait));
}

// Engines that only keep their sessions alive hold no slot against a newcomer once their
// trial (keep_alive_timeout) is past: the first to come gives way and the newcomer is
// answered, while the other holder stays.
TEST_F(PeerManagerTest, KeptAliveSessionsGiveTheirSlotsToNewcomers) {
  StartChannel(600000, 600000, /*keep_alive_timeout (trial)*/ 300);
  channel_->config().max_connection = 2;
  auto first = EstablishedRequester("idle01");
  auto second = EstablishedRequester("idle02");
  ASSERT_TRUE(first && second);
  std::unique_ptr<RawPeer> newcomer;
  ASSERT_TRUE(WaitUntil(
      [&] {
        newcomer = RawPeer::Connect(manager().listening_port());
        return newcomer && newcomer->Send(HandshakeRequestOf("new001", pem_, 11700)) &&
               newcomer->ReceiveType(PeerMessageType::HSRES, 2s);
      },
      kWait));
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_EQ(StateOf("idle02"), "Established");
  EXPECT_TRUE(WaitUntil([&] { return StateOf("new001") == "Established"; }, kWait));
  EXPECT_EQ(manager().CountEstablishedPeers(), 2u);
}

TEST_F(PeerManagerTest, SchedulerMessageForAnUnknownPeerIsReportedRemoved) {
  StartChannel();
  Message have = BuildAnnouncement({});
  have.from = "Scheduler";
  have.to = "live_ch1";
  AppendTargetPeer(have, "nobody");
  MessageRouter::GetInstance()->Post(std::move(have));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto removed = channel_->RemovedPeers();
        return !removed.empty() && removed.front() == "nobody";
      },
      kWait));
}

TEST_F(PeerManagerTest, ReceivedRefusalOfACutOffCodeCutsThePeerOff) {
  StartChannel();
  auto raw = EstablishedRequester("ref001");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Send(BuildRefusal(2)));  // a passing refusal: nothing recorded
  ASSERT_TRUE(raw->Send(BuildRefusal(1001)));
  ASSERT_TRUE(WaitUntil([&] { return manager().RefusedCode("ref001") == 1005u; }, kWait));
  EXPECT_EQ(StateOf("ref001"), "Unchoked");
  int refusals = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        refusals = 0;
        for (const Message& m : channel_->PeerMessages()) refusals += m.id == 2 ? 1 : 0;
        return refusals == 2;
      },
      kWait));
}

// The manager waits for its peers' teardowns, not only for their last references: a
// peer's receive thread may still be inside a push to the manager's receive queue when
// the last reference goes, and the queue must outlive that push.
TEST(PeerTallyTest, APeerCountsUntilItsTeardownEnded) {
  auto tally = std::make_shared<PeerTally>();
  PeerConfig config;
  PeerReceiveQueue queue([](OwnedPacket) {});
  auto first = Peer::Create(nullptr, &config, &queue, "tally", {}, tally);
  auto second = Peer::Create(nullptr, &config, &queue, "tally", {}, tally);
  EXPECT_EQ(tally->live(), 2u);
  first.reset();
  EXPECT_EQ(tally->live(), 1u);
  EXPECT_FALSE(tally->WaitForNone(20ms));
  // The last reference goes on another thread; the wait ends with that teardown.
  std::thread dropper([&] {
    std::this_thread::sleep_for(50ms);
    second.reset();
  });
  EXPECT_TRUE(tally->WaitForNone(kWait));
  EXPECT_EQ(tally->live(), 0u);
  dropper.join();
  queue.Stop();
}

// A banned peer's connection closes and its id is refused from then on; the listening
// port it claimed (another engine's here) is not barred, as only a dialled address is
// known to be the peer's own.
TEST_F(PeerManagerTest, BannedPeerIsRefusedAndCannotGetAnotherBarred) {
  StartChannel();
  RawListener honest;
  auto liar = EstablishedRequester("liar01", honest.port());
  ASSERT_TRUE(liar);
  manager().BanPeer("liar01");
  EXPECT_TRUE(manager().IsBannedPeer("liar01"));
  EXPECT_TRUE(manager().IsRefusedPeer("liar01"));
  EXPECT_TRUE(liar->WaitClosed());
  EXPECT_FALSE(manager().FindPeer("liar01"));

  auto again = RawPeer::Connect(manager().listening_port());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Send(HandshakeRequestOf("liar01", pem_, 11501)));
  auto refusal = Decoded(again->ReceiveType(PeerMessageType::HSREF));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(DecodeRefusal(*refusal), static_cast<uint32_t>(PeerErrorCode::InvalidPeerId));

  DeliverPeerList({{"peers", {{{"id", "acc02"}, {"public_ip", "127.0.0.1"}, {"port", honest.port()}}}}});
  EXPECT_TRUE(honest.Accept());
}

}  // namespace
}  // namespace vesk
