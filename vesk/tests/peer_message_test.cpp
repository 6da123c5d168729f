/*
 * Checks peer messages from typed record to bytes and back: builders turn records into messages,
 * framing and encoding turn messages into packets, and decoders must recover the same fields or
 * return nothing. OverTheWire is the shared path, feeding encoded bytes to a fresh assembler and
 * handing back what the receiving side would see. Positive tests compare fields after that trip,
 * while negative ones damage arguments, sizes or MessagePack bytes and expect a refusal. The
 * byte-level expectations pin the wire format, so changing a number, tag or argument order breaks
 * them even if both sides still agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "msg/codec.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_message.h"

namespace vesk {
namespace {

// Sends a message through the whole wire path: frame, encode, assemble, decode.
Message OverTheWire(const Message& message) {
  // Header and payload are appended separately, so the assembler has to join two chunks before it
  // can report a packet as Ready.
  const Packet sent = FrameMessage(message);
  const auto header = EncodeHeader(sent.header);
  PacketAssembler assembler;
  assembler.Append(header);
  assembler.Append(sent.payload);
  Packet received;
  EXPECT_EQ(assembler.Next(received), PacketAssembler::Status::Ready);
  // The sender and channel names come from the receiver's arguments, not from the packet, which is
  // why fixed values can be expected below.
  std::optional<Message> out = MessageFromPacket(received, "peer-b", "chan");
  EXPECT_TRUE(out.has_value());
  // The ASSERT macros need a void function, so a failed decode is recorded above and an empty
  // message is returned rather than dereferencing an empty optional.
  if (!out) return Message();
  EXPECT_EQ(out->id, message.id);
  EXPECT_EQ(out->from, "peer-b");
  EXPECT_EQ(out->to, "chan");
  return *out;
}

TEST(PeerMessage, TypeAndCodeNames) {
  // The position in this array is the type number on the wire, so the order matters. Short names
  // are padded to five characters inside the brackets.
  const char* texts[] = {"[HSREQ]", "[HSRES]", "[HSREF]", "[PHAVE]", "[HAVE ]", "[CLOSE]",
                         "[P RES]", "[P REQ]", "[MPREQ]", "[S REQ]", "[PXREQ]", "[PXRES]",
                         "[ALIVE]", "[LPORT]", "[SREQS]", "[PMREQ]", "[PMRES]"};
  for (uint16_t t = 0; t < 17; ++t) EXPECT_EQ(PeerMessageTypeName(t), texts[t]) << t;
  EXPECT_EQ(PeerMessageTypeName(17), "");
  EXPECT_EQ(PeerMessageTypeName(0xFFFF), "");
  struct Code {
    uint32_t code;
    const char* name;
  };
  // The last two rows, 4 and 999, sit just outside the two runs of codes, and a code without a
  // name gives an empty string.
  const Code codes[] = {{0, "NoError"},          {1, "MaxConnection"},        {2, "AlreadyConnected"},
                        {3, "InvalidMessage"},   {1000, "IncompatibleVersion"}, {1001, "NoResponse"},
                        {1002, "LowBandwidth"},  {1003, "InvalidChannel"},    {1004, "InvalidPeerId"},
                        {1005, "UnchokedByPeer"}, {4, ""},                    {999, ""}};
  for (const Code& c : codes) EXPECT_EQ(PeerErrorCodeName(c.code), c.name) << c.code;
  // 3 and 1000 are the named codes on either side of the gap, so this pair pins where cut-off
  // codes begin.
  EXPECT_FALSE(IsCutOffCode(3));
  EXPECT_TRUE(IsCutOffCode(1000));
}

TEST(PeerMessage, VersionRuleLooksAtTheMajorNumberOnly) {
  // Only the top four bits count: 0x1203 and 0x1F00 share the leading 1 though their high bytes
  // differ, while 0x2203 differs from 0x1203 in nothing but that digit.
  EXPECT_TRUE(VersionsCompatible(0x1203, 0x1F00));
  EXPECT_FALSE(VersionsCompatible(0x1203, 0x2203));
  // The second field already equals the local 0x1203, yet the request is still rejected below: the
  // first field decides.
  HandshakeRequest request{0x2203, 0x1203, "chan", Bytes{1, 2}, "a", 5, 11000};
  const Bytes payload = BuildHandshakeRequest(request).Serialize();
  EXPECT_EQ(CheckRequestVersion(payload, 0x1203), PeerErrorCode::IncompatibleVersion);
  request.version = 0x1F00;
  EXPECT_EQ(CheckRequestVersion(BuildHandshakeRequest(request).Serialize(), 0x1203), PeerErrorCode::NoError);
  // Only bytes 2-3 are looked at: a payload that will not decode still gets 1000 first.
  EXPECT_EQ(CheckRequestVersion(Bytes{0x07, 0x06, 0x22, 0x03, 0xEE}, 0x1203), PeerErrorCode::IncompatibleVersion);
  // Three bytes hold only half of the version, so there is nothing to compare and the answer is
  // InvalidMessage, not IncompatibleVersion.
  EXPECT_EQ(CheckRequestVersion(Bytes{0x07, 0x06, 0x12}, 0x1203), PeerErrorCode::InvalidMessage);
}

TEST(PeerMessage, KnownPayloads) {
  // The layout is an argument count, then a kind tag and a big-endian value for each argument:
  // 11000 is 0x2AF8 and, on the next line, 1002 is 0x000003EA.
  EXPECT_EQ(BuildListeningPortUpdate(11000).Serialize(), (Bytes{0x01, 0x06, 0x2A, 0xF8}));
  EXPECT_EQ(BuildRefusal(1002).Serialize(), (Bytes{0x01, 0x08, 0x00, 0x00, 0x03, 0xEA}));
  // A message without arguments has no payload at all, not even a zero count byte.
  for (const Message& empty : {BuildKeepAlive(), BuildPeerExchangeRequest(), BuildClose()}) {
    const Packet p = FrameMessage(empty);
    EXPECT_TRUE(p.payload.empty());
    EXPECT_EQ(p.header.payload_length, 0u);
  }
  EXPECT_EQ(BuildKeepAlive().id, 12);
  EXPECT_EQ(BuildPeerExchangeRequest().id, 10);
  EXPECT_EQ(BuildClose().id, 5);
}

TEST(PeerMessage, EveryTypeRoundTrips) {
  const HandshakeRequest hsreq{0x1203, 0x1203, "chan-1", Bytes(426, 'k'), "client-a", 77, 11050};
  auto r0 = DecodeHandshakeRequest(OverTheWire(BuildHandshakeRequest(hsreq)));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->version, 0x1203);
  EXPECT_EQ(r0->channel_id, "chan-1");
  EXPECT_EQ(r0->public_key, hsreq.public_key);
  EXPECT_EQ(r0->client_id, "client-a");
  EXPECT_EQ(r0->start_index, 77u);
  EXPECT_EQ(r0->listening_port, 11050);

  const HandshakeResponse hsres{0x1203, 0x1203, "chan-1", Bytes(256, 0x5C), "client-b", 91};
  // The builder returns an optional because it can refuse a key by length; 256 bytes is still
  // accepted.
  auto r1 = DecodeHandshakeResponse(OverTheWire(*BuildHandshakeResponse(hsres)));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->encrypted_session_key, hsres.encrypted_session_key);
  EXPECT_EQ(r1->client_id, "client-b");
  EXPECT_EQ(r1->start_index, 91u);

  EXPECT_EQ(DecodeRefusal(OverTheWire(BuildRefusal(1005))), 1005u);

  // A negative 64-bit time and an index above 2147483647 would expose a lost sign or a narrowed
  // field.
  auto r3 = DecodePreAnnouncement(OverTheWire(BuildPreAnnouncement({10000, -1234567890123LL, 4000000000u})));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->lifetime, 10000u);
  EXPECT_EQ(r3->creation_time, -1234567890123LL);
  EXPECT_EQ(r3->segment_index, 4000000000u);

  const Announcement have{"seg_17.ts", "0123456789abcdef0123456789abcdef", "fennlive", 1 << 20, 4000, true, 17};
  auto r4 = DecodeAnnouncement(OverTheWire(BuildAnnouncement(have)));
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->segment_name, have.segment_name);
  EXPECT_EQ(r4->checksum, have.checksum);
  EXPECT_EQ(r4->origin, have.origin);
  EXPECT_EQ(r4->size, have.size);
  EXPECT_EQ(r4->duration, have.duration);
  EXPECT_TRUE(r4->server_download_only);
  EXPECT_EQ(r4->segment_index, 17u);

  EXPECT_TRUE(OverTheWire(BuildClose()).args.empty());

  // At 65548 bytes the piece is longer than a 16-bit length can express. Mixing in the higher bits
  // of the index makes neighbouring 256-byte blocks differ, so a shifted or repeated block would
  // not compare equal.
  Bytes sealed(65536 + 12);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<uint8_t>(i ^ (i >> 8));
  auto r6 = DecodePieceResponse(OverTheWire(BuildPieceResponse({sealed, 3, 17, 1700000000000000LL})));
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->piece, sealed);
  EXPECT_EQ(r6->piece_index, 3u);
  EXPECT_EQ(r6->segment_index, 17u);
  EXPECT_EQ(r6->server_time_us, 1700000000000000LL);

  // A single-piece request carries an index above 255; the multi-piece form below packs each index
  // into one byte, with 255 as the largest.
  auto r7 = DecodePieceRequest(OverTheWire(BuildPieceRequest({17, 300})));
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->segment_index, 17u);
  EXPECT_EQ(r7->piece_index, 300u);

  const uint32_t pieces[] = {3, 4, 255};
  auto r8 = DecodeMultiPieceRequest(OverTheWire(*BuildMultiPieceRequest(pieces, 17)));
  ASSERT_TRUE(r8);
  EXPECT_EQ(r8->pieces, (Bytes{3, 4, 255}));
  EXPECT_EQ(r8->segment_index, 17u);

  EXPECT_TRUE(OverTheWire(BuildPeerExchangeRequest()).args.empty());

  const nlohmann::json list = {{"b", {{"ip", "127.0.0.2"}, {"port", 11000}}},
                               {"a", {{"ip", "127.0.0.3"}, {"port", 11050}}}};
  auto r11 = DecodePeerExchangeResponse(OverTheWire(*BuildPeerExchangeResponse(list)));
  ASSERT_TRUE(r11);
  EXPECT_EQ(*r11, list);

  EXPECT_TRUE(OverTheWire(BuildKeepAlive()).args.empty());
  EXPECT_EQ(DecodeListeningPortUpdate(OverTheWire(BuildListeningPortUpdate(11999))), 11999);
}

// The channel's reading: each type's message gives its own record, through the same
// decoder as above; a type that does not travel, or arguments of another type, give none.
TEST(PeerMessage, ReceivedMessagesDecodeToTheirRecord) {
  const uint32_t pieces[] = {1, 2};
  // One message for each type that has a record, including those without arguments.
  const std::vector<Message> built = {
      BuildHandshakeRequest({1, 1, "c", Bytes{1}, "id", 2, 3}),
      *BuildHandshakeResponse({1, 1, "c", Bytes(256, 1), "id", 2}),
      BuildRefusal(3),
      BuildPreAnnouncement({1, 2, 3}),
      BuildAnnouncement({"n", "c", "o", 1, 2, false, 3}),
      BuildClose(),
      BuildPieceResponse({Bytes{9}, 1, 2, 3}),
      BuildPieceRequest({1, 2}),
      *BuildMultiPieceRequest(pieces, 5),
      BuildPeerExchangeRequest(),
      *BuildPeerExchangeResponse({{"x", {{"ip", "127.0.0.1"}, {"port", 1}}}}),
      BuildKeepAlive(),
      BuildListeningPortUpdate(1),
  };
  for (const Message& m : built) {
    auto record = DecodePeerMessage(OverTheWire(m));
    ASSERT_TRUE(record) << m.id;
    // Each record type carries its own kType, so visiting the variant shows which alternative was
    // chosen. The decay is needed because r is a const reference, and kType has to be named on the
    // plain type.
    const uint16_t type =
        std::visit([](const auto& r) { return static_cast<uint16_t>(std::decay_t<decltype(r)>::kType); }, *record);
    EXPECT_EQ(type, m.id);
  }
  // 9 and 14 to 16 have names but no record, and 17 and 1001 lie beyond the named types. The
  // arguments are a valid piece request, so only the id can cause the refusal.
  for (uint16_t id : {9, 14, 15, 16, 17, 1001}) {
    Message m = BuildPieceRequest({1, 2});
    m.id = id;
    EXPECT_FALSE(DecodePeerMessage(m)) << id;
  }
  // A known id is not enough: the two integers of a request do not match the piece response's
  // argument list.
  Message request_as_response = BuildPieceRequest({1, 2});
  request_as_response.id = static_cast<uint16_t>(PeerMessageType::PRES);
  EXPECT_FALSE(DecodePeerMessage(request_as_response));
  // The receive path hands the message over: the piece moves into the record whole.
  Message pres = BuildPieceResponse({Bytes(100, 7), 1, 2, 3});
  auto moved = DecodePeerMessage(std::move(pres));
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::get<PieceResponse>(*moved).piece, Bytes(100, 7));
  EXPECT_EQ(std::get<PieceResponse>(*moved).server_time_us, 3);
}

TEST(PeerMessage, ExchangeListIsMessagePackInKeyOrder) {
  const nlohmann::json list = {{"b", {{"ip", "10.0.0.5"}, {"port", 11000}}}, {"a", 1}};
  const Message m = *BuildPeerExchangeResponse(list);
  // The whole list travels as one byte-string argument, so its MessagePack form is opaque to the
  // message codec.
  const Bytes& packed = std::get<Bytes>(m.args.at(0));
  // fixmap of 2, then fixstr "a" first.
  ASSERT_GE(packed.size(), 3u);
  EXPECT_EQ(packed[0], 0x82);
  EXPECT_EQ(packed[1], 0xA1);
  EXPECT_EQ(packed[2], 'a');
  EXPECT_EQ(packed, nlohmann::json::to_msgpack(list));
  EXPECT_FALSE(BuildPeerExchangeResponse(nlohmann::json::array()));
}

// A message is refused when an argument is missing, of another kind, or when the list
// is empty: every position of every type, built from its good form.
TEST(PeerMessage, MalformedArgumentListsAreRefused) {
  using Check = std::function<bool(const Message&)>;
  // Pairs a well-formed message with its own decoder, so the loop below can damage any type in the
  // same way.
  struct Type {
    const char* name;
    Message good;
    Check decodes;
  };
  const uint32_t pieces[] = {1, 2};
  // Types without arguments are left out, since they have no position to damage. That also keeps
  // pop_back and erase below valid, as every list here has at least one entry.
  const std::vector<Type> types = {
      {"HSREQ", BuildHandshakeRequest({1, 1, "c", Bytes{1}, "id", 2, 3}),
       [](const Message& m) { return DecodeHandshakeRequest(m).has_value(); }},
      {"HSRES", *BuildHandshakeResponse({1, 1, "c", Bytes(256, 1), "id", 2}),
       [](const Message& m) { return DecodeHandshakeResponse(m).has_value(); }},
      {"HSREF", BuildRefusal(3), [](const Message& m) { return DecodeRefusal(m).has_value(); }},
      {"PHAVE", BuildPreAnnouncement({1, 2, 3}), [](const Message& m) { return DecodePreAnnouncement(m).has_value(); }},
      {"HAVE", BuildAnnouncement({"n", "c", "o", 1, 2, false, 3}),
       [](const Message& m) { return DecodeAnnouncement(m).has_value(); }},
      {"PRES", BuildPieceResponse({Bytes{9}, 1, 2, 3}), [](const Message& m) { return DecodePieceResponse(m).has_value(); }},
      {"PREQ", BuildPieceRequest({1, 2}), [](const Message& m) { return DecodePieceRequest(m).has_value(); }},
      {"MPREQ", *BuildMultiPieceRequest(pieces, 5),
       [](const Message& m) { return DecodeMultiPieceRequest(m).has_value(); }},
      {"PXRES", *BuildPeerExchangeResponse({{"x", {{"ip", "127.0.0.1"}, {"port", 1}}}}),
       [](const Message& m) { return DecodePeerExchangeResponse(m).has_value(); }},
      {"LPORT", BuildListeningPortUpdate(1), [](const Message& m) { return DecodeListeningPortUpdate(m).has_value(); }},
  };
  for (const Type& t : types) {
    // These stop the test on failure: if the good form did not decode, the refusals that follow
    // would prove nothing.
    ASSERT_TRUE(t.decodes(t.good)) << t.name;
    ASSERT_TRUE(t.decodes(OverTheWire(t.good))) << t.name;
    EXPECT_FALSE(t.decodes(Message(t.good.id))) << t.name << " empty";
    Message last_missing = t.good;
    last_missing.args.pop_back();
    EXPECT_FALSE(t.decodes(last_missing)) << t.name << " last missing";
    Message first_missing = t.good;
    first_missing.args.erase(first_missing.args.begin());
    EXPECT_FALSE(t.decodes(first_missing)) << t.name << " first missing";
    for (std::size_t i = 0; i < t.good.args.size(); ++i) {
      // Start from a fresh copy each time so exactly one argument is wrong. A uint64 becomes an
      // int8 and everything else becomes a uint64, so the kind is sure to change.
      Message wrong = t.good;
      // A kind that no catalogue argument shares with its neighbours' kinds here.
      wrong.args[i] = std::holds_alternative<uint64_t>(wrong.args[i]) ? MessageValue(int8_t{1}) : MessageValue(uint64_t{1});
      EXPECT_FALSE(t.decodes(wrong)) << t.name << " argument " << i;
      // The kind tag survives encoding, so the wrong argument arrives intact and it is the typed
      // decoder that must refuse it.
      EXPECT_FALSE(t.decodes(OverTheWire(wrong))) << t.name << " argument " << i << " over the wire";
    }
  }
}

TEST(PeerMessage, PeerChosenSizesAreBounded) {
  // An encrypted session key longer than the RSA-2048 buffer.
  HandshakeResponse response{1, 1, "c", Bytes(kMaxEncryptedSessionKeyLength + 1, 1), "id", 2};
  EXPECT_FALSE(BuildHandshakeResponse(response));
  // Built by hand because the builder refuses this key; the receiving side has to enforce the
  // limit itself. The explicit template arguments fix each kind, as a bare 1 would be an int.
  Message forged(1);
  forged.Append<uint16_t>(1);
  forged.Append<uint16_t>(1);
  forged.Append<std::string>("c");
  forged.Append<Bytes>(Bytes(kMaxEncryptedSessionKeyLength + 1, 1));
  forged.Append<std::string>("id");
  forged.Append<uint32_t>(2);
  EXPECT_FALSE(DecodeHandshakeResponse(OverTheWire(forged)));

  // Pieces whose index does not fit one byte never go out as another piece's index.
  const uint32_t pieces[] = {3, 4, 260};
  // 260 is 0x104, which cut to one byte would become 4, a piece already in this list. The whole
  // request is refused instead.
  EXPECT_FALSE(BuildMultiPieceRequest(pieces, 1));

  // Peer-exchange lists: capped on both sides.
  nlohmann::json many = nlohmann::json::object();
  // Four-digit suffixes make key order match numeric order, so peer1000 sorts first and peer1499
  // last.
  for (int i = 0; i < 500; ++i) many["peer" + std::to_string(1000 + i)] = {{"ip", "127.0.0.1"}, {"port", 11000}};
  const Message built = *BuildPeerExchangeResponse(many);
  EXPECT_EQ(DecodePeerExchangeResponse(built)->size(), kMaxExchangeCandidates);
  // Parsing the uncut bytes tests the reading side on its own. An oversized list is shortened
  // rather than refused, keeping the first key and dropping the last.
  auto read = ParseExchangeList(nlohmann::json::to_msgpack(many));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxExchangeCandidates);
  EXPECT_TRUE(read->contains("peer1000"));
  EXPECT_FALSE(read->contains("peer1499"));
}

TEST(PeerMessage, ExchangeListsThatAreNotNonEmptyObjectsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes deep(100000, 0x91);  // arrays nested a hundred thousand deep
  deep.push_back(0xC0);
  Bytes deep_map;
  // Twenty nested one-entry maps are well-formed and non-empty, so their refusal shows that
  // nesting depth is limited for maps as well as arrays.
  for (int i = 0; i < 20; ++i) deep_map.insert(deep_map.end(), {0x81, 0xA1, 'k'});
  deep_map.push_back(0x01);
  // The two "lying" rows declare far more data than follows: 4294967295 entries with none present,
  // and a 2147483647-byte string with one byte. Reserving memory from such a count before checking
  // the remaining input would be costly.
  const Case cases[] = {
      {"empty input", {}},
      {"empty object", {0x80}},
      {"array", {0x91, 0x01}},
      {"number", {0x05}},
      {"truncated map", {0x81, 0xA1, 'a'}},
      {"trailing byte", {0x81, 0xA1, 'a', 0x01, 0x00}},
      {"never-used tag", {0x81, 0xA1, 'a', 0xC1}},
      {"lying count", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"lying string", {0x81, 0xDB, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}},
      {"non-string key", {0x81, 0x01, 0x01}},
      {"deep arrays", deep},
      {"deep maps", deep_map},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseExchangeList(c.bytes)) << c.name;
    // 11 is the exchange response type. The bad bytes are a valid argument as far as the codec is
    // concerned, so the refusal must come from parsing the list.
    Message m(11);
    m.Append<Bytes>(c.bytes);
    EXPECT_FALSE(DecodePeerExchangeResponse(OverTheWire(m))) << c.name;
  }
  // A member whose value is not an object is passed on as it is.
  auto odd = ParseExchangeList(nlohmann::json::to_msgpack(nlohmann::json{{"a", 5}}));
  // Only the outer shape is checked, so a caller must test each member before reading an ip or
  // port from it.
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["a"], 5);
}

TEST(PeerMessage, SessionKeysAreThirtyTwoLowercaseHexCharacters) {
  EXPECT_TRUE(IsValidSessionKey("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsValidSessionKey("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsValidSessionKey("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(IsValidSessionKey("0123456789abcdef0123456789abcdef0"));
  // The explicit length keeps the embedded zero byte, giving 31 hex digits plus a NUL. The size is
  // right, so only a check of every character rejects it.
  EXPECT_FALSE(IsValidSessionKey(std::string("0123456789abcdef0123456789abcde\0", 32)));
}

TEST(PeerMessage, TargetPeerTravelsLastAndIsTakenOff) {
  Message m = BuildPieceRequest({1, 2});
  AppendTargetPeer(m, "peer-x");
  EXPECT_EQ(TakeTargetPeer(m), "peer-x");
  // Taking the target off must leave the original arguments untouched, so the payload equals that
  // of a request that never had one.
  EXPECT_EQ(FrameMessage(m).payload, BuildPieceRequest({1, 2}).Serialize());
  Message none = BuildPieceRequest({1, 2});
  // The last argument here is an integer, not a peer name, so nothing is returned and nothing is
  // removed.
  EXPECT_FALSE(TakeTargetPeer(none));
  EXPECT_EQ(none.args.size(), 2u);
  // With no arguments there is no last one to inspect; the empty list has to be handled before
  // looking at its end.
  Message empty(5);
  EXPECT_FALSE(TakeTargetPeer(empty));
  // A payload that does not decode gives no router message.
  EXPECT_FALSE(MessageFromPacket(BuildPacket(4, Bytes{0x01, 0x0E}), "p", "c"));
}

}  // namespace
}  // namespace vesk
