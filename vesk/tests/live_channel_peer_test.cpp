// A real live channel (peer manager, scheduler, key manager, segment pipeline) against a
// remote engine that speaks the peer protocol by hand over loopback: the handshake gives
// both sides one session key, a host-added segment is pre-announced, a segment is
// assembled from sealed pieces alone, requested pieces go out sealed, and a peer can make
// the channel fetch from no foreign host, pass for no internal component and inject no
// origin data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "channel/live_channel.h"
#include "channel_test_support.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "msg/message.h"
#include "peer/handshake_key.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_message.h"
#include "raw_peer.h"
#include "segment/segment_builder.h"
#include "recording_endpoint.h"
#include "server/fennlive_server.h"
#include "testing/process.h"
#include "util/aes.h"
#include "util/hex.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr uint16_t kVersion = 0x1000;
constexpr auto kWait = 20s;
constexpr uint32_t kPieceSize = 65536;

using test::RawListener;
using test::RawPeer;

Bytes Data(uint32_t index, uint32_t size) {
  Bytes bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 31 + i * 7 + i / 251);
  return bytes;
}

Bytes Seal(const Bytes& plain, const std::string& key) {
  std::unique_ptr<uint8_t[]> out;
  uint32_t size = 0;
  AesGcmEncrypt(plain.data(), static_cast<uint32_t>(plain.size()), reinterpret_cast<const uint8_t*>(key.data()), out,
                size);
  return Bytes(out.get(), out.get() + size);
}

Bytes Open(const Bytes& sealed, const std::string& key) {
  std::unique_ptr<uint8_t[]> out;
  uint32_t size = 0;
  AesGcmDecrypt(sealed.data(), static_cast<uint32_t>(sealed.size()), reinterpret_cast<const uint8_t*>(key.data()), out,
                size);
  return Bytes(out.get(), out.get() + size);
}

std::optional<Message> Decoded(const std::optional<Packet>& packet) {
  if (!packet) return std::nullopt;
  return Message::Deserialize(packet->payload);
}

Announcement Have(uint32_t index, uint32_t size, std::string origin) {
  Announcement have;
  have.segment_name = "seg" + std::to_string(index) + ".ts";
  have.origin = std::move(origin);
  have.size = size;
  have.duration = 2'000'000;
  have.segment_index = index;
  return have;
}

// The HAVE of a peer that holds `bytes` as segment `index`: their size and MD5, and the
// segment's own origin file unless another is named.
Announcement HaveOf(uint32_t index, const Bytes& bytes, std::string origin = "") {
  if (origin.empty()) origin = "https://origin.test/seg" + std::to_string(index) + ".ts";
  Announcement have = Have(index, static_cast<uint32_t>(bytes.size()), std::move(origin));
  have.checksum = HexDigest("md5", bytes.data(), bytes.size());
  return have;
}

class LiveChannelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = GenerateRsaKey();
    ASSERT_TRUE(key_);
    const std::string pem = PublicKeyPem(key_.get());
    pem_.assign(pem.begin(), pem.end());
    channel_ = std::make_unique<LiveChannel>(nullptr, kServiceFennLive, "live_ch1",
                                             test::TestChannelEnvironment("self01", kVersion));
    channel_->config().peer_manager.monitoring_interval = 600000;
    // A host-added segment waits for its peers longer than any test waits: the origin is
    // asked only for a spot check or a disputed segment, never because a loaded machine
    // was slow to answer the piece requests.
    channel_->config().download_controller.prehave_waiting_timeout =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(3 * kWait).count());
    ASSERT_TRUE(channel_->Initialize("live/path"));
    channel_->InitializeStartIndex(5);
    ASSERT_TRUE(WaitUntil([&] { return channel_->peer_manager()->listening_port() != 0; }, kWait));
  }
  void TearDown() override { channel_.reset(); }

  Message Request(const std::string& client_id) {
    HandshakeRequest r;
    r.version = r.version_copy = kVersion;
    r.channel_id = "live_ch1";
    r.public_key = pem_;
    r.client_id = client_id;
    r.start_index = 3;
    r.listening_port = 11500;
    return BuildHandshakeRequest(r);
  }

  // A remote engine that dialled the channel and holds the session key.
  std::unique_ptr<RawPeer> Established(const std::string& id, std::string& session_key) {
    auto raw = RawPeer::Connect(channel_->peer_manager()->listening_port());
    if (!raw || !raw->Send(Request(id))) return nullptr;
    auto response = Decoded(raw->ReceiveType(PeerMessageType::HSRES));
    if (!response) return nullptr;
    auto fields = DecodeHandshakeResponse(*response);
    if (!fields) return nullptr;
    auto key = DecryptSessionKey(key_.get(), fields->encrypted_session_key);
    if (!key) return nullptr;
    session_key = *key;
    if (!WaitUntil([&] { return channel_->scheduler()->peer_table().IsActive(id); }, kWait)) return nullptr;
    return raw;
  }

  // Answers what the channel asked the origin for segment `index` since the last call:
  // ranges (the spot check) with the origin's total, or the whole segment. How many bytes
  // the answers carried is added to `origin_bytes`.
  void AnswerOrigin(uint32_t index, const Bytes& origin, size_t& answered, uint64_t* origin_bytes = nullptr) {
    const std::vector<Message> requests = origin_.Received();
    for (; answered < requests.size(); ++answered) {
      const Message& request = requests[answered];
      const auto* asked = request.args.size() >= 2 ? std::get_if<uint32_t>(&request.args[1]) : nullptr;
      if (asked != nullptr && *asked == index) Reply(request, index, origin, origin_bytes);
    }
  }

  // The same for every segment, by the location each request names: `files` holds what
  // the origin serves there (a location not in it goes unanswered). Every location asked
  // for is added to `asked`.
  void AnswerOriginFiles(const std::map<std::string, Bytes>& files, size_t& answered,
                         std::vector<std::string>* asked = nullptr) {
    const std::vector<Message> requests = origin_.Received();
    for (; answered < requests.size(); ++answered) {
      const Message& request = requests[answered];
      const auto* url = !request.args.empty() ? std::get_if<std::string>(&request.args[0]) : nullptr;
      const auto* index = request.args.size() >= 2 ? std::get_if<uint32_t>(&request.args[1]) : nullptr;
      if (url == nullptr || index == nullptr) continue;
      if (asked != nullptr) asked->push_back(*url);
      if (auto file = files.find(*url); file != files.end()) Reply(request, *index, file->second);
    }
  }

  void Reply(const Message& request, uint32_t index, const Bytes& origin, uint64_t* origin_bytes = nullptr) {
    Message reply(request.id);
    reply.from = "FennLive Server";
    reply.to = "live_ch1";
    if (request.id == kPartialSegmentRequest && request.args.size() == 3) {
      RangePairs ranges;
      Bytes data;
      std::string text = std::get<std::string>(request.args[2]);
      for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string pair = text.substr(at, comma - at);
        const uint32_t first = static_cast<uint32_t>(std::stoul(pair.substr(0, pair.find('-'))));
        const uint32_t last = std::min<uint32_t>(static_cast<uint32_t>(std::stoul(pair.substr(pair.find('-') + 1))),
                                                 static_cast<uint32_t>(origin.size() - 1));
        ranges.emplace_back(first, last);
        data.insert(data.end(), origin.begin() + first, origin.begin() + last + 1);
        at = comma + 1;
      }
      if (origin_bytes != nullptr) *origin_bytes += data.size();
      reply.Append<uint64_t>(origin.size());
      reply.Append<Bytes>(std::move(data));
      reply.Append<uint32_t>(index);
      reply.Append<RangePairs>(std::move(ranges));
    } else if (request.id == kSegmentRequest) {
      if (origin_bytes != nullptr) *origin_bytes += origin.size();
      reply.Append<Bytes>(origin);
      reply.Append<uint32_t>(index);
    } else {
      return;
    }
    MessageRouter::GetInstance()->Post(std::move(reply));
  }

  // How many requests the channel sent the origin for segment `index`.
  size_t OriginRequests(uint32_t index) {
    size_t count = 0;
    for (const Message& request : origin_.Received()) {
      const auto* asked = request.args.size() >= 2 ? std::get_if<uint32_t>(&request.args[1]) : nullptr;
      if (asked != nullptr && *asked == index) ++count;
    }
    return count;
  }

  std::shared_ptr<SegmentContext> HostContext(uint32_t index, uint32_t size) {
    return std::make_shared<SegmentContext>(index, size, 2'000'000, false, 1'700'000'000'000'000, SegmentSource::Local,
                                            1, "seg" + std::to_string(index) + ".ts", "",
                                            "https://origin.test/seg" + std::to_string(index) + ".ts");
  }

  test::RecordingEndpoint tracker_{"Tracker"};
  test::RecordingEndpoint origin_{"FennLive Server"};
  RsaKey key_;
  Bytes pem_;
  std::unique_ptr<LiveChannel> channel_;
};

// The channel dials a peer from the tracker's list; the peer answers with a session key
// that does not open to 32 hex characters. The channel refuses the session with HSREF 3,
// as the peer manager's own checks would, and keeps no key.
TEST_F(LiveChannelPeerTest, ResponseWhoseKeyDoesNotOpenIsRefused) {
  RawListener remote;
  const nlohmann::json list = {{"peers", {{{"id", "acc01"}, {"public_ip", "127.0.0.1"}, {"port", remote.port()}}}}};
  Message peers(0);
  peers.from = "Tracker";
  peers.to = "live_ch1";
  const std::string text = list.dump();
  peers.Append<Bytes>(Bytes(text.begin(), text.end()));
  MessageRouter::GetInstance()->Post(std::move(peers));
  auto raw = remote.Accept();
  ASSERT_TRUE(raw);
  auto request = DecodeHandshakeRequest(Decoded(raw->ReceiveType(PeerMessageType::HSREQ)).value());
  ASSERT_TRUE(request);
  const std::string long_key(33, 'a');
  auto wrapped = WrapWithPublicKey(request->public_key, Bytes(long_key.begin(), long_key.end()));
  ASSERT_TRUE(wrapped);
  HandshakeResponse response;
  response.version = response.version_copy = kVersion;
  response.channel_id = "live_ch1";
  response.encrypted_session_key = *wrapped;
  response.client_id = "acc01";
  response.start_index = 4;
  ASSERT_TRUE(raw->Send(*BuildHandshakeResponse(response)));
  auto refusal = Decoded(raw->ReceiveType(PeerMessageType::HSREF));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(DecodeRefusal(*refusal), static_cast<uint32_t>(PeerErrorCode::InvalidMessage));
  EXPECT_FALSE(channel_->key_manager()->GetSessionKey("acc01"));
  EXPECT_FALSE(channel_->scheduler()->peer_table().IsActive("acc01"));
}

TEST_F(LiveChannelPeerTest, SegmentFromSealedPiecesAndPiecesServedSealed) {
  std::string key;
  auto raw = Established("peer01", key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(channel_->key_manager()->GetSessionKey("peer01"), key);

  // The host adds segment 6: the peer lacks it and hears a direct pre-announcement.
  const uint32_t size = 150000;
  const Bytes data = Data(6, size);
  ASSERT_TRUE(channel_->AddContext(HostContext(6, size), true));
  auto phave = Decoded(raw->ReceiveType(PeerMessageType::PHAVE));
  ASSERT_TRUE(phave);
  auto pre = DecodePreAnnouncement(*phave);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->segment_index, 6u);
  EXPECT_EQ(pre->lifetime, 2u);

  // The peer announces it and answers every piece request sealed under the session key.
  ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(6, size, "https://origin.test/seg6.ts"))));
  std::set<uint32_t> answered;
  size_t origin_answered = 0;
  uint64_t origin_bytes = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!channel_->segment_manager()->PeekSegment(6) && std::chrono::steady_clock::now() < deadline) {
    // Only the peer vouches for the segment: the origin's spot check comes first.
    AnswerOrigin(6, data, origin_answered, &origin_bytes);
    auto packet = raw->Receive(200ms);
    if (!packet) continue;
    std::vector<uint32_t> pieces;
    auto message = Decoded(packet);
    if (!message) continue;
    if (packet->header.type == static_cast<uint16_t>(PeerMessageType::MPREQ)) {
      auto request = DecodeMultiPieceRequest(*message);
      if (!request || request->segment_index != 6) continue;
      pieces.assign(request->pieces.begin(), request->pieces.end());
    } else if (packet->header.type == static_cast<uint16_t>(PeerMessageType::PREQ)) {
      auto request = DecodePieceRequest(*message);
      if (!request || request->segment_index != 6) continue;
      pieces.push_back(request->piece_index);
    }
    for (uint32_t piece : pieces) {
      const size_t begin = size_t{piece} * kPieceSize;
      const size_t end = std::min<size_t>(begin + kPieceSize, size);
      PieceResponse response;
      response.piece = Seal(Bytes(data.begin() + begin, data.begin() + end), key);
      response.piece_index = piece;
      response.segment_index = 6;
      ASSERT_TRUE(raw->Send(BuildPieceResponse(std::move(response))));
      answered.insert(piece);
    }
  }
  auto chunk = channel_->segment_manager()->PeekSegment(6);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, data);
  EXPECT_EQ(answered, (std::set<uint32_t>{0, 1, 2}));
  EXPECT_GE(origin_bytes, kSpotCheckBytes);  // the spot check
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer01"));
  EXPECT_EQ(channel_->config().content_bytes.load(), size);

  // Pieces go back sealed: the socket carries no plaintext, the session key opens them.
  MultiPieceRequest request;
  request.pieces = {0, 1, 2};
  request.segment_index = 6;
  Message mpreq(static_cast<uint16_t>(PeerMessageType::MPREQ));
  mpreq.Append<Bytes>(request.pieces);
  mpreq.Append<uint32_t>(6);
  ASSERT_TRUE(raw->Send(mpreq));
  std::map<uint32_t, Bytes> served;
  while (served.size() < 3) {
    auto packet = raw->ReceiveType(PeerMessageType::PRES);
    ASSERT_TRUE(packet);
    auto response = DecodePieceResponse(*Decoded(packet));
    ASSERT_TRUE(response);
    const size_t begin = size_t{response->piece_index} * kPieceSize;
    const Bytes plain(data.begin() + begin, data.begin() + std::min<size_t>(begin + kPieceSize, size));
    EXPECT_EQ(std::search(packet->payload.begin(), packet->payload.end(), plain.begin(), plain.begin() + 64),
              packet->payload.end());
    EXPECT_EQ(response->piece.size(), plain.size() + kGcmIvSize);
    served[response->piece_index] = Open(response->piece, key);
    EXPECT_EQ(served[response->piece_index], plain);
  }
  EXPECT_EQ(served[2].size(), 150000u - 2 * kPieceSize);

  // One request naming piece 0 100,000 times and pieces past the segment's end is served
  // as piece 0 once: the request that follows it finds nothing of it ahead in the queue.
  Message flood(static_cast<uint16_t>(PeerMessageType::MPREQ));
  Bytes pieces(100000, 0);
  pieces.push_back(3);
  pieces.push_back(255);
  flood.Append<Bytes>(pieces);
  flood.Append<uint32_t>(6);
  ASSERT_TRUE(raw->Send(flood));
  auto first = raw->ReceiveType(PeerMessageType::PRES);
  ASSERT_TRUE(first);
  EXPECT_EQ(DecodePieceResponse(*Decoded(first))->piece_index, 0u);
  mpreq = Message(static_cast<uint16_t>(PeerMessageType::MPREQ));
  mpreq.Append<Bytes>(Bytes{1});
  mpreq.Append<uint32_t>(6);
  ASSERT_TRUE(raw->Send(mpreq));
  std::vector<uint32_t> after;
  while (after.empty() || after.back() != 1) {
    auto packet = raw->ReceiveType(PeerMessageType::PRES);
    ASSERT_TRUE(packet);
    after.push_back(DecodePieceResponse(*Decoded(packet))->piece_index);
  }
  EXPECT_EQ(after, std::vector<uint32_t>{1});
  EXPECT_TRUE(WaitUntil([&] { return channel_->peer_manager()->FindPeer("peer01")->serving_pieces() == 0; }, kWait));
}

TEST_F(LiveChannelPeerTest, PeerCannotRedirectFetchesPassForInternalNamesOrInjectOriginData) {
  std::string key;
  auto raw = Established("peer01", key);
  ASSERT_TRUE(raw);

  // A HAVE naming a foreign host changes nothing; a later, proper one is taken.
  ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(9, 1000, "https://evil.test/seg9.ts"))));
  ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(10, 1000, "https://origin.test/seg10.ts"))));
  ASSERT_TRUE(WaitUntil([&] { return channel_->segment_contexts()->Get(10) != nullptr; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return channel_->scheduler()->peer_table().HasAnnounced("peer01", 10); }, kWait));
  EXPECT_EQ(channel_->segment_contexts()->Get(9), nullptr);
  EXPECT_FALSE(channel_->scheduler()->peer_table().HasAnnounced("peer01", 9));
  EXPECT_EQ(channel_->scheduler()->segment_requests()->Find(9), nullptr);

  // Origin data from a peer is not origin data: packet 1001 for a host-added segment.
  ASSERT_TRUE(channel_->AddContext(HostContext(7, 64), true));
  Message injected(Channel::kWholeSegment);
  injected.Append<Bytes>(Data(7, 64));
  injected.Append<uint32_t>(7);
  ASSERT_TRUE(raw->Send(injected));
  // A configuration "reply" from the peer neither.
  Message config(4);
  config.Append<std::string>(R"({"base": {"context_preserve_count": 77}})");
  ASSERT_TRUE(raw->Send(config));

  // Remote engines calling themselves after internal endpoints are refused.
  for (const std::string name : {"Scheduler", "FennLive Server", "Config Server", "Tracker", "live_ch1"}) {
    auto impostor = RawPeer::Connect(channel_->peer_manager()->listening_port());
    ASSERT_TRUE(impostor);
    ASSERT_TRUE(impostor->Send(Request(name)));
    EXPECT_TRUE(impostor->ReceiveType(PeerMessageType::HSREF)) << name;
    EXPECT_EQ(channel_->key_manager()->GetSessionKey(name), std::nullopt) << name;
    EXPECT_FALSE(channel_->scheduler()->peer_table().IsActive(name)) << name;
  }

  // A marker after everything above: once it is handled, so is what came before on the
  // peer's one connection.
  ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(11, 1000, "https://origin.test/seg11.ts"))));
  ASSERT_TRUE(WaitUntil([&] { return channel_->segment_contexts()->Get(11) != nullptr; }, kWait));
  EXPECT_FALSE(channel_->segment_manager()->PeekSegment(7));
  EXPECT_EQ(channel_->config().base.context_preserve_count.load(), 5u);
  for (const Message& m : origin_.Received()) {
    for (const MessageValue& value : m.args) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find("evil"), std::string::npos);
      }
    }
  }
}

// Answers every piece request of `segment` on `raw` from `bytes`, sealed, until `done`.
template <typename Done>
void ServePieces(RawPeer& raw, const std::string& key, uint32_t segment, const Bytes& bytes, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    auto packet = raw.Receive(100ms);
    if (!packet) continue;
    auto message = Decoded(packet);
    if (!message) continue;
    std::vector<uint32_t> pieces;
    if (packet->header.type == static_cast<uint16_t>(PeerMessageType::MPREQ)) {
      auto request = DecodeMultiPieceRequest(*message);
      if (request && request->segment_index == segment) pieces.assign(request->pieces.begin(), request->pieces.end());
    } else if (packet->header.type == static_cast<uint16_t>(PeerMessageType::PREQ)) {
      auto request = DecodePieceRequest(*message);
      if (request && request->segment_index == segment) pieces.push_back(request->piece_index);
    }
    for (uint32_t piece : pieces) {
      const size_t begin = size_t{piece} * kPieceSize;
      if (begin >= bytes.size()) continue;
      const size_t end = std::min<size_t>(begin + kPieceSize, bytes.size());
      PieceResponse response;
      response.piece = Seal(Bytes(bytes.begin() + begin, bytes.begin() + end), key);
      response.piece_index = piece;
      response.segment_index = segment;
      if (!raw.Send(BuildPieceResponse(std::move(response)))) return;
    }
  }
}

// A peer announces a segment the host added without checksum or size, under the MD5
// and size of its own forged bytes, and serves those bytes. They match what it said, so
// the origin's spot check decides: the forged segment never reaches the store, the
// origin's copy does, and the peer is dropped and refused from then on.
TEST_F(LiveChannelPeerTest, LyingPeerIsCaughtByTheSpotCheckAndBanned) {
  std::string key;
  auto raw = Established("liar01", key);
  ASSERT_TRUE(raw);
  const Bytes origin = Data(6, 150000);
  const Bytes forged = Data(60, 140000);
  ASSERT_TRUE(channel_->AddContext(HostContext(6, 0), true));
  ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(6, forged))));

  size_t origin_answered = 0;
  ServePieces(*raw, key, 6, forged, [&] {
    AnswerOrigin(6, origin, origin_answered);
    return channel_->peer_manager()->IsBannedPeer("liar01");
  });
  ASSERT_TRUE(channel_->peer_manager()->IsBannedPeer("liar01"));
  EXPECT_TRUE(raw->WaitClosed());
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(6, origin, origin_answered);
        return channel_->segment_manager()->PeekSegment(6) != nullptr;
      },
      kWait));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(6)->bytes, origin);
  const auto context = channel_->segment_contexts()->Get(6);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->checksum(), HexDigest("md5", origin.data(), origin.size()));
  EXPECT_EQ(context->size.load(), origin.size());

  // It comes back under the same id: refused, and its announcements go nowhere.
  auto again = RawPeer::Connect(channel_->peer_manager()->listening_port());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Send(Request("liar01")));
  EXPECT_TRUE(again->ReceiveType(PeerMessageType::HSREF));
  EXPECT_FALSE(channel_->scheduler()->peer_table().IsActive("liar01"));
}

// Two peers announce one segment with different checksums: no piece is taken from
// either, the segment comes whole from the origin, and the origin's bytes name the liar.
TEST_F(LiveChannelPeerTest, PeersThatDisagreeSendTheSegmentToTheOrigin) {
  std::string key_a;
  std::string key_b;
  auto honest = Established("peer0a", key_a);
  auto liar = Established("peer0b", key_b);
  ASSERT_TRUE(honest && liar);
  const Bytes origin = Data(9, 100000);
  const Bytes forged = Data(90, 100000);
  ASSERT_TRUE(channel_->AddContext(HostContext(9, 0), true));
  Announcement have = Have(9, 100000, "https://origin.test/seg9.ts");
  have.checksum = HexDigest("md5", origin.data(), origin.size());
  ASSERT_TRUE(honest->Send(BuildAnnouncement(have)));
  ASSERT_TRUE(WaitUntil([&] { return !channel_->segment_contexts()->Get(9)->checksum().empty(); }, kWait));
  have.checksum = HexDigest("md5", forged.data(), forged.size());
  ASSERT_TRUE(liar->Send(BuildAnnouncement(have)));
  ASSERT_TRUE(WaitUntil([&] { return channel_->segment_contexts()->Get(9)->disputed.load(); }, kWait));

  // The liar's pieces, had any been asked for, are refused; the origin answers.
  size_t origin_answered = 0;
  std::thread serve([&] { ServePieces(*liar, key_b, 9, forged, [&] { return channel_->segment_manager()->PeekSegment(9) != nullptr; }); });
  EXPECT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(9, origin, origin_answered);
        return channel_->segment_manager()->PeekSegment(9) != nullptr;
      },
      kWait));
  serve.join();
  ASSERT_TRUE(channel_->segment_manager()->PeekSegment(9));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(9)->bytes, origin);
  EXPECT_TRUE(WaitUntil([&] { return channel_->peer_manager()->IsBannedPeer("peer0b"); }, kWait));
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
  EXPECT_TRUE(channel_->scheduler()->peer_table().IsActive("peer0a"));
}

// A peer announces segment 7 before the host does, under the name and location of an
// older file the origin really serves (segment 3's), with that file's MD5 and size, and
// serves its bytes. Where segment 7 lives is the host's to say: every origin request for
// it goes to the host's location, the older file never passes for segment 7, the peer is
// dropped, and an honest peer that then announces the real segment 7 stays.
TEST_F(LiveChannelPeerTest, PeerNamingAnotherOriginFileCannotPassItOffAsTheSegment) {
  std::string liar_key;
  std::string honest_key;
  auto liar = Established("liar01", liar_key);
  auto honest = Established("peer0a", honest_key);
  ASSERT_TRUE(liar && honest);
  const std::string older_url = "https://origin.test/seg3.ts";
  const std::string real_url = "https://origin.test/seg7.ts";
  const Bytes older = Data(3, 120000);
  const Bytes real = Data(7, 150000);
  const std::map<std::string, Bytes> files = {{older_url, older}, {real_url, real}};
  Announcement lie = HaveOf(7, older, older_url);
  lie.segment_name = "seg3.ts";
  ASSERT_TRUE(liar->Send(BuildAnnouncement(lie)));
  ASSERT_TRUE(WaitUntil([&] { return channel_->segment_contexts()->Get(7) != nullptr; }, kWait));
  channel_->AddContext(HostContext(7, 0), true);

  size_t answered = 0;
  std::vector<std::string> asked;
  ServePieces(*liar, liar_key, 7, older, [&] {
    AnswerOriginFiles(files, answered, &asked);
    return channel_->peer_manager()->IsBannedPeer("liar01") || channel_->segment_manager()->PeekSegment(7) != nullptr;
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOriginFiles(files, answered, &asked);
        return channel_->segment_manager()->PeekSegment(7) != nullptr;
      },
      kWait));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(7)->bytes, real);

  ASSERT_TRUE(honest->Send(BuildAnnouncement(HaveOf(7, real, real_url))));
  ASSERT_TRUE(WaitUntil([&] { return channel_->scheduler()->peer_table().HasAnnounced("peer0a", 7); }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return channel_->peer_manager()->IsBannedPeer("liar01"); }, kWait));
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
  EXPECT_TRUE(channel_->scheduler()->peer_table().IsActive("peer0a"));
  for (const std::string& url : asked) EXPECT_EQ(url, real_url);
}

// A peer announces a segment under the MD5 of the origin's bytes with a few of them
// changed, at their true size, and serves those bytes; an honest peer then announces the
// real segment. The forged bytes never reach the store, the forger is dropped and the
// honest peer stays.
TEST_F(LiveChannelPeerTest, FewForgedBytesUnderTheTrueSizeNeverReachTheStore) {
  std::string liar_key;
  std::string honest_key;
  auto liar = Established("liar01", liar_key);
  auto honest = Established("peer0a", honest_key);
  ASSERT_TRUE(liar && honest);
  const Bytes real = Data(6, 150000);
  Bytes forged = real;
  for (size_t at = 90001; at < 90005; ++at) forged[at] ^= 0x5a;
  ASSERT_TRUE(channel_->AddContext(HostContext(6, 0), true));
  ASSERT_TRUE(liar->Send(BuildAnnouncement(HaveOf(6, forged))));

  size_t answered = 0;
  ServePieces(*liar, liar_key, 6, forged, [&] {
    AnswerOrigin(6, real, answered);
    return channel_->peer_manager()->IsBannedPeer("liar01") || channel_->segment_manager()->PeekSegment(6) != nullptr;
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(6, real, answered);
        return channel_->segment_manager()->PeekSegment(6) != nullptr;
      },
      kWait));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(6)->bytes, real);

  ASSERT_TRUE(honest->Send(BuildAnnouncement(HaveOf(6, real))));
  ASSERT_TRUE(WaitUntil([&] { return channel_->scheduler()->peer_table().HasAnnounced("peer0a", 6); }, kWait));
  EXPECT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(6, real, answered);
        return channel_->peer_manager()->IsBannedPeer("liar01");
      },
      kWait));
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(6)->bytes, real);
}

// A peer that announced nothing sends wrong pieces of a segment before the honest peer
// that was asked for them answers: they are not taken, the segment is assembled from the
// honest peer's pieces, and nothing about it is in dispute.
TEST_F(LiveChannelPeerTest, PiecesNobodyAskedForAreNotTaken) {
  std::string honest_key;
  std::string intruder_key;
  auto honest = Established("peer0a", honest_key);
  auto intruder = Established("peer0c", intruder_key);
  ASSERT_TRUE(honest && intruder);
  const Bytes real = Data(6, 150000);
  const Bytes wrong = Data(61, 150000);
  ASSERT_TRUE(channel_->AddContext(HostContext(6, 0), true));
  ASSERT_TRUE(honest->Send(BuildAnnouncement(HaveOf(6, real))));
  // The honest peer is asked; the intruder answers first, then sends a marker: once the
  // marker is handled, so are its pieces.
  auto asked = Decoded(honest->ReceiveType(PeerMessageType::MPREQ));
  ASSERT_TRUE(asked);
  auto request = DecodeMultiPieceRequest(*asked);
  ASSERT_TRUE(request);
  auto send = [&](RawPeer& raw, const std::string& key, const Bytes& bytes, uint32_t piece) {
    const size_t begin = size_t{piece} * kPieceSize;
    const size_t end = std::min<size_t>(begin + kPieceSize, bytes.size());
    PieceResponse response;
    response.piece = Seal(Bytes(bytes.begin() + begin, bytes.begin() + end), key);
    response.piece_index = piece;
    response.segment_index = 6;
    return raw.Send(BuildPieceResponse(std::move(response)));
  };
  for (uint32_t piece = 0; piece < 3; ++piece) ASSERT_TRUE(send(*intruder, intruder_key, wrong, piece));
  ASSERT_TRUE(intruder->Send(BuildAnnouncement(Have(20, 1000, "https://origin.test/seg20.ts"))));
  ASSERT_TRUE(WaitUntil([&] { return channel_->scheduler()->peer_table().HasAnnounced("peer0c", 20); }, kWait));
  EXPECT_FALSE(channel_->segment_contexts()->Get(6)->disputed.load());

  for (uint8_t piece : request->pieces) ASSERT_TRUE(send(*honest, honest_key, real, piece));
  size_t answered = 0;
  ServePieces(*honest, honest_key, 6, real, [&] {
    AnswerOrigin(6, real, answered);
    return channel_->segment_manager()->PeekSegment(6) != nullptr;
  });
  ASSERT_TRUE(channel_->segment_manager()->PeekSegment(6));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(6)->bytes, real);
  EXPECT_FALSE(channel_->segment_contexts()->Get(6)->disputed.load());
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
}

// A peer not yet proven sends two segments. The first is compared whole with the origin's
// copy, and the origin does not answer; the second, complete meanwhile, waits for that
// verdict only until its own origin request is due (the download controller's wait for
// the peers ran out): it is then compared whole itself and reaches the store.
TEST_F(LiveChannelPeerTest, SegmentWaitingForAnUnansweredComparisonIsComparedWholeOnceItsRequestIsDue) {
  std::string key;
  auto raw = Established("peer0a", key);
  ASSERT_TRUE(raw);
  const Bytes first = Data(6, 150000);
  const Bytes second = Data(7, 150000);
  ASSERT_TRUE(channel_->AddContext(HostContext(6, 0), true));
  ASSERT_TRUE(channel_->AddContext(HostContext(7, 0), true));
  ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(6, first))));
  ServePieces(*raw, key, 6, first, [&] { return OriginRequests(6) != 0; });
  ASSERT_EQ(OriginRequests(6), 1u);
  ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(7, second))));
  // Complete, and held back for segment 6's verdict: nothing to fetch yet.
  ServePieces(*raw, key, 7, second, [&] { return channel_->segment_generator()->GetMissingRanges(7).empty(); });
  ASSERT_TRUE(channel_->segment_generator()->GetMissingRanges(7).empty());
  EXPECT_EQ(OriginRequests(7), 0u);

  channel_->download_controller()->QuickRequestSegmentDownload(7);
  size_t answered = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(7, second, answered);
        return channel_->segment_manager()->PeekSegment(7) != nullptr;
      },
      kWait));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(7)->bytes, second);
  EXPECT_FALSE(channel_->segment_manager()->PeekSegment(6));
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
}

// A peer not yet proven sends a segment only it announced, whose comparison must wait
// for the host to say where the segment lives, then one the host added. The second does
// not wait for the first: compared whole, it reaches the store and proves the peer; once
// the host adds the first, a spot check of it suffices.
TEST_F(LiveChannelPeerTest, SegmentTheHostHasNotLocatedHoldsNoOtherSegmentBack) {
  std::string key;
  auto raw = Established("peer0a", key);
  ASSERT_TRUE(raw);
  const Bytes early = Data(8, 150000);
  const Bytes located = Data(9, 150000);
  ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(8, early))));
  const auto checking = [&](uint32_t index) {
    auto builder = channel_->segment_generator()->builders().Get(index, false);
    return builder && builder->state() == BuilderState::Checking;
  };
  ServePieces(*raw, key, 8, early, [&] { return checking(8); });
  ASSERT_TRUE(checking(8));
  // Nothing to fetch for it: it waits for the host.
  EXPECT_TRUE(channel_->segment_generator()->GetMissingRanges(8).empty());

  ASSERT_TRUE(channel_->AddContext(HostContext(9, 0), true));
  ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(9, located))));
  size_t answered = 0;
  ServePieces(*raw, key, 9, located, [&] {
    AnswerOrigin(9, located, answered);
    return channel_->segment_manager()->PeekSegment(9) != nullptr;
  });
  ASSERT_TRUE(channel_->segment_manager()->PeekSegment(9));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(9)->bytes, located);
  EXPECT_EQ(OriginRequests(8), 0u);

  channel_->AddContext(HostContext(8, 0), true);
  ASSERT_TRUE(channel_->segment_contexts()->Get(8)->located());
  uint64_t origin_bytes = 0;
  answered = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOrigin(8, early, answered, &origin_bytes);
        return channel_->segment_manager()->PeekSegment(8) != nullptr;
      },
      kWait));
  EXPECT_EQ(channel_->segment_manager()->PeekSegment(8)->bytes, early);
  EXPECT_GT(origin_bytes, 0u);
  EXPECT_LT(origin_bytes, early.size());  // a spot check, not the whole copy
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
}

// A peer not yet proven sends two segments only it announced. The origin is asked for
// the first before the host says where it lives, so that request waits; the second's
// request is not due yet. The host names both only after their builders, idle
// meanwhile, were swept. Both origin copies are still fetched, from the host's
// locations, and reach the store.
TEST_F(LiveChannelPeerTest, SegmentsTheHostNamesAfterTheirBuildersWentAreStillFetchedFromTheHostsLocation) {
  std::string key;
  auto raw = Established("peer0a", key);
  ASSERT_TRUE(raw);
  SegmentBuilders& builders = channel_->segment_generator()->builders();
  std::map<std::string, Bytes> files;
  for (uint32_t index : {8u, 9u}) {
    const Bytes real = Data(index, 150000);
    files["https://origin.test/seg" + std::to_string(index) + ".ts"] = real;
    ASSERT_TRUE(raw->Send(BuildAnnouncement(HaveOf(index, real, "https://origin.test/peer/seg.ts"))));
    const auto checking = [&] {
      auto builder = builders.Has(index) ? builders.Get(index, false) : nullptr;
      return builder && builder->state() == BuilderState::Checking;
    };
    ServePieces(*raw, key, index, real, checking);
    ASSERT_TRUE(checking()) << index;
  }
  channel_->download_controller()->QuickRequestSegmentDownload(8);
  EXPECT_EQ(OriginRequests(8), 0u);

  channel_->config().segment_generator.builder_timeout = 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        builders.SweepIdle();
        return builders.size() == 0;
      },
      kWait));
  channel_->config().segment_generator.builder_timeout = 600000;
  channel_->AddContext(HostContext(8, 0), true);
  channel_->AddContext(HostContext(9, 0), true);
  size_t answered = 0;
  std::vector<std::string> asked;
  const auto stored = [&](uint32_t index) { return channel_->segment_manager()->PeekSegment(index) != nullptr; };
  ASSERT_TRUE(WaitUntil(
      [&] {
        AnswerOriginFiles(files, answered, &asked);
        return stored(8) && stored(9);
      },
      kWait))
      << "origin requests: " << asked.size() << ", 8 stored: " << stored(8) << ", 9 stored: " << stored(9);
  for (uint32_t index : {8u, 9u}) {
    const std::string url = "https://origin.test/seg" + std::to_string(index) + ".ts";
    EXPECT_EQ(channel_->segment_manager()->PeekSegment(index)->bytes, files[url]);
  }
  for (const std::string& url : asked) EXPECT_EQ(files.count(url), 1u) << url;
  EXPECT_FALSE(channel_->peer_manager()->IsBannedPeer("peer0a"));
}

// The player sought past segments the host had named. A peer's late announcements of
// them make no context again: it would wait for a location the host gave once and never
// gives again. A segment ahead is still taken.
TEST_F(LiveChannelPeerTest, LateAnnouncementsOfSegmentsAlreadyPastMakeNoContext) {
  std::string key;
  auto raw = Established("peer0a", key);
  ASSERT_TRUE(raw);
  for (uint32_t index : {6u, 7u, 8u, 9u}) ASSERT_TRUE(channel_->AddContext(HostContext(index, 0), true));
  channel_->OnSegmentSeeked(8);
  SegmentContexts& contexts = *channel_->segment_contexts();
  ASSERT_EQ(contexts.Get(6), nullptr);
  const Bytes late = Data(6, 150000);
  for (uint32_t index : {6u, 7u, 12u}) {
    Announcement have = Have(index, static_cast<uint32_t>(late.size()),
                             "https://origin.test/seg" + std::to_string(index) + ".ts");
    have.checksum = HexDigest("md5", late.data(), late.size());
    ASSERT_TRUE(raw->Send(BuildAnnouncement(have)));
  }
  ASSERT_TRUE(WaitUntil([&] { return contexts.Get(12) != nullptr; }, kWait));
  EXPECT_FALSE(contexts.Get(6));
  EXPECT_FALSE(contexts.Get(7));
  EXPECT_EQ(contexts.size(), 3u) << "8, 9 and 12";
}

// A peer that pre-announces a segment later than the channel knew of it hears the
// earlier time back, as a relayed announcement: it is not the segment's first holder, and
// waits for the peers instead of fetching the segment from the origin.
TEST_F(LiveChannelPeerTest, ALaterPreAnnouncementIsAnsweredWithTheEarlierTime) {
  std::string key;
  auto raw = Established("peer0b", key);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(channel_->AddContext(HostContext(6, 150000), true));
  const auto own = DecodePreAnnouncement(Decoded(raw->ReceiveType(PeerMessageType::PHAVE)).value());
  ASSERT_TRUE(own);
  const auto tell = [&](int64_t created, uint32_t lifetime) {
    PreAnnouncement announcement;
    announcement.lifetime = lifetime;
    announcement.creation_time = created;
    announcement.segment_index = 6;
    return raw->Send(BuildPreAnnouncement(announcement));
  };
  const auto expect_told = [&](int64_t created, const char* what) {
    const auto answer = Decoded(raw->ReceiveType(PeerMessageType::PHAVE));
    ASSERT_TRUE(answer) << what;
    const auto told = DecodePreAnnouncement(*answer);
    ASSERT_TRUE(told) << what;
    EXPECT_EQ(told->segment_index, 6u) << what;
    EXPECT_EQ(told->creation_time, created) << what;
    EXPECT_EQ(told->lifetime, 1u) << what;
  };
  const int64_t known = own->creation_time;
  for (uint32_t lifetime : {2u, 1u}) {
    ASSERT_TRUE(tell(known + 1000, lifetime));
    expect_told(known, lifetime == 2 ? "a direct announcement" : "a relayed one");
  }
  // An earlier time is taken, and it is what a later announcement hears.
  ASSERT_TRUE(tell(known - 1000, 2));
  ASSERT_TRUE(WaitUntil([&] { return channel_->segment_contexts()->EarliestCreatedTime(6) == known - 1000; }, kWait));
  ASSERT_TRUE(tell(known + 1000, 2));
  expect_told(known - 1000, "after an earlier time");
}

// A peer floods the channel with announcements that name a foreign host and with pieces
// nobody asked it for. Each is refused, and the lines about it are bounded: a few dozen
// each, not one a message.
TEST_F(LiveChannelPeerTest, LinesAboutAPeersAnnouncementsAndPiecesAreBounded) {
  std::string key;
  auto raw = Established("peer0a", key);
  ASSERT_TRUE(raw);
  testsupport::TempDir dir("lines");
  const std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Logger::GetInstance().Initialize(0, "t");
  const std::filesystem::path log = Logger::GetInstance().file_path();
  constexpr uint32_t kSent = 1000;
  for (uint32_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(100 + i, 1000, "https://elsewhere.test/seg.ts"))));
    PieceResponse piece;
    piece.piece = Seal(Data(i, 1000), key);
    piece.segment_index = 100 + i;
    ASSERT_TRUE(raw->Send(BuildPieceResponse(std::move(piece))));
  }
  // Handled after everything before it.
  ASSERT_TRUE(raw->Send(BuildAnnouncement(Have(5000, 1000, "https://origin.test/seg5000.ts"))));
  const bool handled =
      WaitUntil([&] { return channel_->scheduler()->peer_table().HasAnnounced("peer0a", 5000); }, kWait);
  channel_.reset();
  Logger::Release();
  std::filesystem::current_path(old_dir);
  ASSERT_TRUE(handled);

  std::ifstream in(log);
  size_t announcements = 0;
  size_t pieces = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("<<   [HAVE ]") != std::string::npos) ++announcements;
    if (line.find("<<   [P RES]") != std::string::npos) ++pieces;
  }
  // However slowly they were handled, a few windows of lines at most.
  EXPECT_GT(announcements, 0u);
  EXPECT_GT(pieces, 0u);
  EXPECT_LT(announcements, kSent / 4);
  EXPECT_LT(pieces, kSent / 4);
}

// Handshakes under ever new ids over fresh connections, from one address and from many:
// the session lines of the channel and its scheduler stay within a few windows of the
// bounds per source and over all, where each session wrote two.
TEST_F(LiveChannelPeerTest, LinesAboutAHandshakeStormUnderNewIdsAreBoundedPerSourceAndOverAll) {
  struct Storm {
    const char* name;  // the ids' prefix
    std::function<std::string(int)> source;
    int lines_per_window;  // the bound per source, or over all of them
  };
  const Storm kStorms[] = {
      {"onesrc", [](int) { return std::string("127.0.0.1"); }, 10},
      {"manysrc", [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }, 50},
  };
  constexpr int kSessions = 400;
  channel_->config().peer_manager.max_connection = 2 * kSessions;
  testsupport::TempDir dir("storm_lines");
  const std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Logger::GetInstance().Initialize(0, "t");
  const std::filesystem::path log = Logger::GetInstance().file_path();
  std::map<std::string, int64_t> windows;
  for (const Storm& storm : kStorms) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kSessions; ++i) {
      const std::string source = storm.source(i);
      auto raw = RawPeer::Connect(channel_->peer_manager()->listening_port(), source.c_str());
      ASSERT_TRUE(raw && raw->Send(Request(storm.name + std::to_string(i)))) << storm.name << i;
      ASSERT_TRUE(raw->ReceiveType(PeerMessageType::HSRES)) << storm.name << i;
    }
    // A slow run spans more windows of ten seconds.
    windows[storm.name] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                                  .count() / 10 + 2;
  }
  channel_.reset();
  Logger::Release();
  std::filesystem::current_path(old_dir);

  std::map<std::string, int> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[HSREQ]") == std::string::npos && line.find("[HSRES]") == std::string::npos) continue;
    for (const Storm& storm : kStorms) lines[storm.name] += line.find(storm.name) != std::string::npos ? 1 : 0;
  }
  for (const Storm& storm : kStorms) {
    EXPECT_GT(lines[storm.name], 0) << storm.name;
    EXPECT_LE(lines[storm.name], windows[storm.name] * storm.lines_per_window) << storm.name;
  }
}

}  // namespace
}  // namespace vesk
