// The handshake's decisions from tables (acceptor and requester), the internal-name
// refusal, the candidate list and peer-exchange rules, and the session key's transport
// with real RSA keys (checked against the openssl command line).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_store/key_store.h"
#include "msg/message.h"
#include "peer/candidate_list.h"
#include "peer/handshake.h"
#include "peer/handshake_key.h"
#include "peer/peer_exchange.h"
#include "peer/peer_message.h"
#include "peer/peer_name_check.h"
#include "testing/process.h"

namespace vesk {
namespace {

using nlohmann::json;

// Builds the raw payload of a request, since the acceptor's reader is given the undecoded bytes
// next to the decoded message. Both version fields get the same value, and the start index is
// fixed at 7, which the acceptor test reads back. The three-byte public key is filler: the reader
// accepts it, so a request can pass here without a usable key.
Bytes RequestPayload(uint16_t version, std::string channel, std::string client, uint16_t port = 11000) {
  HandshakeRequest r;
  r.version = r.version_copy = version;
  r.channel_id = std::move(channel);
  r.public_key = Bytes{'k', 'e', 'y'};
  r.client_id = std::move(client);
  r.start_index = 7;
  r.listening_port = port;
  return BuildHandshakeRequest(r).Serialize();
}

TEST(PeerNameCheck, RefusesInternalNamesChannelIdsAndOddCharacters) {
  // Two channel ids, so that a match on the second one is checked as well as a match on the first.
  const std::array<std::string_view, 2> channels{"live_ch1", "vod_ch2"};
  struct Case {
    const char* id;
    bool acceptable;
  };
  // The rows fix the length limits, with 64 characters accepted and 65 or none refused, and the
  // character set: letters, digits, '-' and '_' appear in accepted ids, while slash, dot, space,
  // newline and '?' lead to refusal. Internal names match by exact case, so "Tracker" is refused
  // and "tracker" passes.
  const Case cases[] = {
      {"c0ffee", true},
      {"user-01_A", true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},  // 64
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false},
      {"", false},
      {"Config Server", false},
      {"Tracker", false},
      {"Log Server", false},
      {"FennLive Server", false},
      {"Yarro Server", false},
      {"Vasp", false},
      {"Cache Manager", false},
      {"Scheduler", false},
      {"Main", false},
      {"live_ch1", false},
      {"vod_ch2", false},
      {"tracker", true},  // names are exact
      {"a/b", false},
      {"../x", false},
      {"a b", false},
      {"a\nb", false},
      {"id?x=1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAcceptablePeerId(c.id, channels), c.acceptable) << c.id;
}

// The expected order is connection limit, version, decoding and argument kinds, channel, then the
// claimed id. Several payloads break more than one rule, so the code that comes back shows which
// test ran first.
TEST(PeerHandshake, AcceptorReadsRequestsInTheRulesOrder) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t established;
    PeerErrorCode expected;
    bool named;
  };
  const Bytes good = RequestPayload(0x1F00, "ch", "peer1");
  Bytes bad_version = good;  // bytes 2 and 3 hold the first version argument
  // The high byte of the version comes first, so 0x1F00 becomes 0x2200. Against our 0x1203 the
  // leading 1 turns into a 2, a major difference, while 0x1F00 itself differs from 0x1203 only in
  // its minor part and passes.
  bad_version[2] = 0x22;
  // Losing the last byte cuts into the final argument but leaves the version bytes whole, so the
  // payload passes the version test and fails at decoding.
  Bytes truncated(good.begin(), good.end() - 1);
  Message missing = Message::Deserialize(good).value();
  missing.args.resize(4);  // versions, channel and key only
  Message wrong_kind = Message::Deserialize(good).value();
  // The port keeps its value of 11000 and changes only from a 16-bit to a 32-bit argument, so the
  // refusal can come from the argument's kind alone.
  wrong_kind.args[6] = uint32_t{11000};
  // The limit in the context below is 10: with 10 established the request is refused although its
  // version is wrong too, which shows the limit is tested first, and with 9 it passes.
  const Case cases[] = {
      {"compatible minor versions", good, 0, PeerErrorCode::NoError, true},
      {"limit reached before anything is read", bad_version, 10, PeerErrorCode::MaxConnection, false},
      {"nine established: passes", good, 9, PeerErrorCode::NoError, true},
      {"major version differs", bad_version, 0, PeerErrorCode::IncompatibleVersion, false},
      // The version test looks at raw bytes: a payload that would not decode is refused
      // for its version first.
      {"version before decoding", Bytes{0x07, 0x06, 0x22, 0x03, 0xFF}, 0, PeerErrorCode::IncompatibleVersion, false},
      {"three bytes", Bytes{0x07, 0x06, 0x12}, 0, PeerErrorCode::InvalidMessage, false},
      {"does not decode", truncated, 0, PeerErrorCode::InvalidMessage, false},
      {"argument missing", missing.Serialize(), 0, PeerErrorCode::InvalidMessage, false},
      {"argument of another kind", wrong_kind.Serialize(), 0, PeerErrorCode::InvalidMessage, false},
      {"another channel", RequestPayload(0x1203, "other", "peer1"), 0, PeerErrorCode::InvalidChannel, false},
      {"claims an internal name", RequestPayload(0x1203, "ch", "Scheduler"), 0, PeerErrorCode::InvalidMessage, false},
      {"claims the channel id", RequestPayload(0x1203, "ch", "ch"), 0, PeerErrorCode::InvalidMessage, false},
      {"claims an odd id", RequestPayload(0x1203, "ch", "../etc"), 0, PeerErrorCode::InvalidMessage, false},
  };
  for (const Case& c : cases) {
    // The second, 3-bytes case is only a version failure when the first version passes
    // the length test; both stand for the table's "payload of 3 bytes is refused with 3".
    const RequestContext context{c.established, 10, 0x1203, "ch"};
    // The payload goes in both raw and decoded. When decoding yields nothing, the raw bytes still
    // let the reader report a version difference instead of an invalid message.
    const RequestReading r = ReadHandshakeRequest(c.payload, Message::Deserialize(c.payload), context);
    EXPECT_EQ(r.code, c.expected) << c.name;
    // The fields are handed out only with NoError, so a caller can't pick up the id of a request
    // that was refused.
    EXPECT_EQ(r.fields.has_value(), c.named) << c.name;
  }
  const RequestReading ok = ReadHandshakeRequest(good, Message::Deserialize(good), {0, 10, 0x1203, "ch"});
  // Must stop the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(ok.fields);
  EXPECT_EQ(ok.fields->client_id, "peer1");
  EXPECT_EQ(ok.fields->listening_port, 11000);
  EXPECT_EQ(ok.fields->start_index, 7u);
}

// Covers two separate decisions: what an existing entry for the same id means for a new
// connection, and what a stored refusal code means under the refuse and forgive settings.
TEST(PeerHandshake, EarlierConnectionsAndTheRefusedTable) {
  using S = PeerStateKind;
  struct KnownCase {
    std::optional<KnownPeer> found;
    bool refuse;
    std::optional<uint32_t> expected;
  };
  // An empty result lets the handshake go on; a number is the code to refuse with. A Connected
  // peer gives 2 whatever the flag says, an Unchoked one gives its stored code only while the flag
  // is set, and Shutdown or Closed entries don't stand in the way.
  const KnownCase known[] = {
      {std::nullopt, true, std::nullopt},
      {KnownPeer{S::Connected, 0}, true, 2},
      {KnownPeer{S::Connected, 0}, false, 2},
      {KnownPeer{S::Unchoked, 1001}, true, 1001},
      {KnownPeer{S::Unchoked, 1001}, false, std::nullopt},
      {KnownPeer{S::Shutdown, 0}, true, std::nullopt},
      {KnownPeer{S::Closed, 0}, true, std::nullopt},
  };
  for (const KnownCase& c : known) EXPECT_EQ(JudgeKnownPeer(c.found, c.refuse), c.expected);

  struct RefusedCase {
    std::optional<uint32_t> stored;
    bool refuse;
    bool forgive;
    uint32_t code;
    bool erase;
  };
  // Code 0 means not refused. The entry is erased only when refusing is off and forgiving is on;
  // with refusing on, forgiving changes nothing and 1001 is still returned. With both off the peer
  // passes but its entry stays in the table.
  const RefusedCase refused[] = {
      {std::nullopt, true, false, 0, false},
      {1001, true, false, 1001, false},
      {1001, true, true, 1001, false},
      {1001, false, true, 0, true},
      {1001, false, false, 0, false},
  };
  for (const RefusedCase& c : refused) {
    const RefusedEntryVerdict v = JudgeRefusedEntry(c.stored, c.refuse, c.forgive);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.erase, c.erase);
  }
}

TEST(PeerHandshake, RequesterReadsResponsesAndRefusals) {
  HandshakeResponse response;
  response.version = response.version_copy = 0x9999;  // not examined by the requester
  response.channel_id = "anything";
  // Filler of the expected ciphertext size. Reading the response takes no private key, so it can't
  // tell that these bytes don't unwrap; that shows up later, in DecryptSessionKey.
  response.encrypted_session_key = Bytes(256, 1);
  response.client_id = "peer1";
  response.start_index = 42;
  const Bytes good = BuildHandshakeResponse(response)->Serialize();
  // Passes the decoding result on unchecked, so undecodable bytes test the reader's own handling
  // of an absent message.
  const auto read = [](const Bytes& payload, std::string_view dialled) {
    return ReadHandshakeResponse(Message::Deserialize(payload), dialled);
  };
  EXPECT_EQ(read(good, "peer1").code, PeerErrorCode::NoError);
  EXPECT_EQ(read(good, "peer1").fields->start_index, 42u);
  EXPECT_EQ(read(good, "peer2").code, PeerErrorCode::InvalidPeerId);
  EXPECT_EQ(read(Bytes{1, 2, 3}, "peer1").code, PeerErrorCode::InvalidMessage);
  // A keep-alive decodes without error but lacks a response's arguments, so a successful decode is
  // not enough.
  EXPECT_EQ(read(BuildKeepAlive().Serialize(), "peer1").code, PeerErrorCode::InvalidMessage);
  // The requester reads the whole response, as the channel does after it: one missing
  // in front is as invalid as one missing at the end.
  Message no_versions = Message::Deserialize(good).value();
  // Dropping the two versions moves the later arguments two places forward, so they no longer
  // stand where the reader looks for them.
  no_versions.args.erase(no_versions.args.begin(), no_versions.args.begin() + 2);
  EXPECT_EQ(read(no_versions.Serialize(), "peer1").code, PeerErrorCode::InvalidMessage);

  // Code 3 is the fallback when no refusal can be read, so the requester ends up with a code in
  // that case too.
  const auto code = [](const Bytes& payload) { return ReadRefusalCode(Message::Deserialize(payload)); };
  EXPECT_EQ(code(BuildRefusal(1002).Serialize()), 1002u);
  EXPECT_EQ(code(Bytes{}), 3u);
  // A port update carries a number as well, but its 5 must not be taken for a refusal code.
  EXPECT_EQ(code(BuildListeningPortUpdate(5).Serialize()), 3u);
}

TEST(PeerCandidates, TrackerEntriesKeepOldValuesAndTheListIsCapped) {
  // Starts as a JSON null, which counts as zero candidates; the first successful add turns it into
  // an object.
  json list;
  EXPECT_EQ(CountCandidates(list), 0u);
  EXPECT_TRUE(AddTrackerCandidate(list, "a", "10.0.0.1", 11000));
  // The result says whether the id is in the list, not whether something changed: "a" is already
  // there, so this returns true and the first address and port stay.
  EXPECT_TRUE(AddTrackerCandidate(list, "a", "10.0.0.9", 12000));
  EXPECT_EQ(list["a"], (json{{"ip", "10.0.0.1"}, {"port", 11000}}));
  EXPECT_FALSE(AddTrackerCandidate(list, "Config Server", "10.0.0.2", 1));
  EXPECT_FALSE(AddTrackerCandidate(list, "Scheduler", "10.0.0.2", 1));
  // The last argument is the cap. The list holds "a", so "b" brings it to 2 and is taken, and "c"
  // is turned away.
  EXPECT_TRUE(AddTrackerCandidate(list, "b", "10.0.0.2", 1, 2));
  EXPECT_FALSE(AddTrackerCandidate(list, "c", "10.0.0.3", 1, 2));
  EXPECT_EQ(CountCandidates(list), 2u);
  // The count follows JSON size rules and doesn't check the shape: an array counts its elements
  // and a lone number counts as one.
  EXPECT_EQ(CountCandidates(json::array({1, 2, 3})), 3u);
  EXPECT_EQ(CountCandidates(json(5)), 1u);
}

TEST(PeerCandidates, ExchangeAddsOnlyNewAcceptableIds) {
  json list = {{"old", {{"ip", "10.0.0.1"}, {"port", 11000}}}};
  const json offered = {
      {"old", {{"ip", "10.9.9.9"}, {"port", 1}}},
      {"known", {{"ip", "10.0.0.2"}, {"port", 11000}}},
      {"refused", {{"ip", "10.0.0.3"}, {"port", 11000}}},
      {"fresh", {{"ip", "10.0.0.4"}, {"port", 11050}}},
      {"Tracker", {{"ip", "10.0.0.5"}, {"port", 11000}}},
      {"odd", 17},  // nothing to dial: not taken
  };
  // Stands in for the caller's knowledge of ids it already has or refuses; the merge asks it about
  // ids and doesn't need to see those tables.
  const auto excluded = [](std::string_view id) { return id == "known" || id == "refused"; };
  // Of the six offered only "fresh" is added: "old" is already listed, two are excluded, "Tracker"
  // is an internal name and "odd" has no address.
  EXPECT_EQ(MergeExchangeCandidates(list, offered, excluded), 1u);
  EXPECT_EQ(list["old"]["ip"], "10.0.0.1");
  EXPECT_TRUE(list.contains("fresh"));
  EXPECT_FALSE(list.contains("odd"));
  EXPECT_FALSE(list.contains("known"));
  EXPECT_FALSE(list.contains("refused"));
  EXPECT_FALSE(list.contains("Tracker"));

  json capped;
  json many = json::object();
  for (int i = 0; i < 50; ++i) many["p" + std::to_string(i)] = {{"ip", "10.0.1." + std::to_string(i)}, {"port", 11000}};
  ExchangeRules generous;
  // Lifts the per-source cap out of the way. The 50 candidates also have 50 different addresses,
  // so what stops the merge at 20 is the total cap given as its last argument.
  generous.per_source = 1000;
  EXPECT_EQ(MergeExchangeCandidates(capped, many, nullptr, generous, 20), 20u);
  EXPECT_EQ(CountCandidates(capped), 20u);
  // An answer that isn't a JSON object adds nothing. The null predicate means that no id is
  // excluded.
  EXPECT_EQ(MergeExchangeCandidates(capped, json::array(), nullptr), 0u);
}

TEST(PeerCandidates, DialTargetsNeedAnAddressAndAPort) {
  struct Case {
    json entry;
    bool ok;
    uint16_t port;
  };
  const Case cases[] = {
      {{{"ip", "127.0.0.1"}, {"port", 11000}}, true, 11000},
      {{{"ip", "127.0.0.1"}, {"port", -3}}, false, 0},
      {{{"ip", "127.0.0.1"}, {"port", 11000.7}}, true, 11000},
      {{{"ip", "127.0.0.1"}, {"port", 70000}}, false, 0},
      {{{"ip", "127.0.0.1"}, {"port", 0}}, false, 0},
      {{{"ip", "127.0.0.1"}, {"port", "11000"}}, false, 0},
      {{{"ip", 127}, {"port", 11000}}, false, 0},
      {{{"ip", "localhost"}, {"port", 11000}}, false, 0},
      {{{"port", 11000}}, false, 0},
      {json(17), false, 0},
      {{{"ip", "10.1.2.3"}, {"port", 1024}}, true, 1024},
      {{{"ip", "10.1.2.3"}, {"port", 1023}}, false, 0},
      {{{"ip", "10.1.2.3"}, {"port", 80}}, false, 0},
      {{{"ip", "0.0.0.0"}, {"port", 11000}}, false, 0},
      {{{"ip", "0.1.2.3"}, {"port", 11000}}, false, 0},
      {{{"ip", "224.0.0.1"}, {"port", 11000}}, false, 0},
      {{{"ip", "239.255.255.250"}, {"port", 11000}}, false, 0},
      {{{"ip", "240.0.0.1"}, {"port", 11000}}, false, 0},
      {{{"ip", "255.255.255.255"}, {"port", 11000}}, false, 0},
      {{{"ip", "223.255.255.254"}, {"port", 11000}}, true, 11000},
  };
  for (const Case& c : cases) {
    const auto address = ReadCandidate(c.entry);
    EXPECT_EQ(address.has_value(), c.ok) << c.entry.dump();
    // The port column is compared only for accepted rows; the 0 in the refused ones is a
    // placeholder.
    if (address) {
      EXPECT_EQ(address->port, c.port);
    }
  }
}

// One peer-exchange answer, row by row: what it offers, where it came from, what the
// list and the back-off already hold, and how many candidates it adds.
TEST(PeerCandidates, ExchangeAnswerAddsOnlyAFewDialableCandidates) {
  // Offers `count` ids at one address on consecutive ports. The port is part of the id, so the ids
  // don't collide and an entry can't overwrite another.
  const auto at = [](const std::string& ip, int first_port, int count) {
    json offered = json::object();
    for (int i = 0; i < count; ++i) offered["c" + std::to_string(first_port + i)] = {{"ip", ip}, {"port", first_port + i}};
    return offered;
  };
  // Each candidate has its own address, so the per-address cap can't apply and the per-source cap
  // is tested alone.
  json spread = json::object();
  for (int i = 0; i < 200; ++i) spread["s" + std::to_string(i)] = {{"ip", "10.3.0." + std::to_string(i)}, {"port", 11000}};
  struct Case {
    const char* name;
    json offered;
    bool from_loopback;
    json listed;
    std::vector<CandidateAddress> failed;  // dialled and failed just now
    std::size_t added;
  };
  // The defaults are 4 per address and 8 per source. Two listed at the address leave 4 - 2 = 2 of
  // the three offered, and three barred ports leave 4 - 3 = 1 of the four. Loopback from this host
  // counts per port, so 6 pass although they share one address.
  const Case kCases[] = {
      {"200 at one address: the per-address cap", at("10.9.9.9", 11000, 200), false, json(), {}, 4},
      {"200 at 200 addresses: the per-source cap", spread, false, json(), {}, 8},
      {"the address already listed counts", at("10.9.9.9", 11000, 3), false,
       json{{"x", {{"ip", "10.9.9.9"}, {"port", 12000}}}, {"y", {{"ip", "10.9.9.9"}, {"port", 12001}}}}, {}, 2},
      {"a barred dial address is not taken", at("10.9.9.9", 11000, 1), false, json(), {{"10.9.9.9", 11000}}, 0},
      {"barred ports of an address count", at("10.9.9.9", 11000, 4), false, json(),
       {{"10.9.9.9", 13000}, {"10.9.9.9", 13001}, {"10.9.9.9", 13002}}, 1},
      {"loopback from a remote peer: none", at("127.0.0.1", 11000, 3), false, json(), {}, 0},
      {"loopback from this host: per port", at("127.0.0.1", 11000, 6), true, json(), {}, 6},
      {"unspecified, multicast, broadcast, service ports: none",
       json{{"a", {{"ip", "0.0.0.0"}, {"port", 11000}}},
            {"b", {{"ip", "224.0.0.251"}, {"port", 11000}}},
            {"c", {{"ip", "255.255.255.255"}, {"port", 11000}}},
            {"d", {{"ip", "10.4.4.4"}, {"port", 22}}}},
       false, json(), {}, 0},
  };
  constexpr int64_t kNow = 1'000'000'000'000;
  for (const Case& c : kCases) {
    // A fresh back-off for each row, so failures of one case don't bar addresses in the next. The
    // rules keep a pointer to it, so it must outlive the merge below.
    DialBackoff backoff;
    // The failure lies one nanosecond in the past with a base delay of 10000 ms, so the address is
    // still barred at kNow.
    for (const CandidateAddress& address : c.failed) backoff.Failed(address, kNow - 1, 10000);
    ExchangeRules rules;
    rules.source_on_loopback = c.from_loopback;
    rules.backoff = &backoff;
    rules.now_ns = kNow;
    // The merge changes the list it is given, so it works on a copy of the row's.
    json list = c.listed;
    EXPECT_EQ(MergeExchangeCandidates(list, c.offered, nullptr, rules), c.added) << c.name;
  }
}

TEST(PeerCandidates, FailedDialAddressWaitsOutADoublingBackoff) {
  DialBackoff backoff;
  const CandidateAddress address{"10.5.5.5", 11000};
  constexpr int64_t kMs = 1'000'000;
  EXPECT_FALSE(backoff.Barred(address, 0));
  // Times are in nanoseconds, the base delay in milliseconds. This first failure bars the address
  // from 0 up to, but not including, 1000 ms.
  backoff.Failed(address, 0, 1000);
  EXPECT_TRUE(backoff.Barred(address, 999 * kMs));
  EXPECT_FALSE(backoff.Barred(address, 1000 * kMs));
  EXPECT_FALSE(backoff.Barred({"10.5.5.5", 11001}, 0)) << "another port is another dial address";
  // The second failure in a row doubles the delay to 2000 ms, counted from this failure at 1000
  // ms, so the bar ends at 3000 ms.
  backoff.Failed(address, 1000 * kMs, 1000);
  EXPECT_TRUE(backoff.Barred(address, 2999 * kMs));
  EXPECT_FALSE(backoff.Barred(address, 3000 * kMs));
  // Counts the barred ports of one address, the number that the exchange rules set against their
  // per-address cap.
  EXPECT_EQ(backoff.BarredAt("10.5.5.5", 2000 * kMs), 1u);
  backoff.Succeeded(address);
  // 2000 ms lies inside the bar that ran to 3000 ms, so this passes only because the success
  // cleared it.
  EXPECT_FALSE(backoff.Barred(address, 2000 * kMs));
  // Ten more distinct ports than the table may hold, so the size below shows that failed dials
  // can't make it grow without bound.
  for (uint32_t i = 0; i < DialBackoff::kMaxEntries + 10; ++i) {
    backoff.Failed({"10.6.0.1", static_cast<uint16_t>(2000 + i)}, 0, 1000);
  }
  EXPECT_EQ(backoff.size(), DialBackoff::kMaxEntries);
}

TEST(PeerExchange, ListsEstablishedPeersWithAPortExceptTheRequester) {
  // One peer for each reason to be left out: "a" has no listening port, "c" is not established and
  // "req" is the one asking. That leaves "b".
  const ExchangePeer peers[] = {
      {"a", true, 0, "10.0.0.1"},
      {"b", true, 11000, "10.0.0.2"},
      {"c", false, 11000, "10.0.0.3"},
      {"req", true, 11050, "10.0.0.4"},
  };
  EXPECT_EQ(BuildExchangeList(peers, "req"), (json{{"b", {{"ip", "10.0.0.2"}, {"port", 11000}}}}));
  const ExchangePeer only[] = {{"req", true, 11050, "10.0.0.4"}};
  EXPECT_TRUE(BuildExchangeList(only, "req").empty());

  std::vector<ExchangePeer> many;
  // Five more than an answer may carry. Numbering from 1000 keeps the ids distinct, and the first
  // peer given must be among those kept.
  for (std::size_t i = 0; i < kMaxExchangeCandidates + 5; ++i) {
    many.push_back({"p" + std::to_string(1000 + i), true, 11000, "10.0.0.1"});
  }
  const json capped = BuildExchangeList(many, "x");
  EXPECT_EQ(capped.size(), kMaxExchangeCandidates);
  EXPECT_TRUE(capped.contains("p1000"));
}

// The past moment and the present are in nanoseconds, the interval in milliseconds. Exactly 5000
// ms of silence is not yet enough to send, and one nanosecond more is. An answer is held back 1 ms
// after the last one and given after 6 s.
TEST(PeerExchange, KeepAliveTimingIsStrictToTheNanosecond) {
  constexpr int64_t kNow = 100'000'000'000;
  EXPECT_FALSE(ShouldSendKeepAlive(kNow - 5'000'000'000, kNow, 5000));
  EXPECT_TRUE(ShouldSendKeepAlive(kNow - 5'000'000'001, kNow, 5000));
  EXPECT_FALSE(ShouldAnswerKeepAlive(kNow - 1'000'000, kNow, 5000));
  EXPECT_TRUE(ShouldAnswerKeepAlive(kNow - 6'000'000'000, kNow, 5000));
}

// The session key between a real key pair, and what a hostile acceptor cannot do.
TEST(PeerSessionKey, WrapsUnderOaepAndRefusesOtherSizes) {
  RsaKey pair = GenerateRsaKey();
  ASSERT_TRUE(pair);
  const std::string pem = PublicKeyPem(pair.get());
  // The header of the PKCS #1 form. A generic public key would begin with "BEGIN PUBLIC KEY"
  // instead, and the wrapping side reads the PKCS #1 form.
  ASSERT_NE(pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  const Bytes pem_bytes(pem.begin(), pem.end());

  const std::string key = MakeSessionKey();
  ASSERT_TRUE(IsValidSessionKey(key));
  EXPECT_NE(MakeSessionKey(), key);
  auto wrapped = EncryptSessionKey(pem_bytes, key);
  ASSERT_TRUE(wrapped);
  // RSA output is as long as the modulus, so a 2048-bit key gives 256 bytes whatever the length of
  // the plaintext.
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ(DecryptSessionKey(pair.get(), *wrapped), key);

  // The openssl tool opens it with the same padding: the wire form is standard OAEP.
  testsupport::TempDir dir("h17key");
  // Borrowed only; `pair` still owns the key and must stay alive while it is used.
  EVP_PKEY* raw = pair.get();
  {
    std::FILE* f = std::fopen((dir.path() / "key.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(f, raw, nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Closing flushes the key to disk, which must happen before the openssl command opens the
    // file. The temporary stream below closes itself at the end of its statement for the same
    // reason.
    std::fclose(f);
    std::ofstream((dir.path() / "wrapped.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(wrapped->data()), static_cast<std::streamsize>(wrapped->size()));
  }
  // Both digests are named as SHA-1 so that the check doesn't rest on the tool's defaults.
  const std::string command = "openssl pkeyutl -decrypt -inkey " + (dir.path() / "key.pem").string() + " -in " +
                              (dir.path() / "wrapped.bin").string() +
                              " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  // Read to the end before pclose, which waits for the command to exit. The 128 bytes are ample
  // for the 32-character key, and `n` gives the true length, as the output has no terminator.
  const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, n), key);

  // Not a session key, not a PKCS #1 key, a wrong ciphertext size, a tampered one.
  EXPECT_FALSE(EncryptSessionKey(pem_bytes, "short"));
  EXPECT_FALSE(EncryptSessionKey(Bytes{'x'}, key));
  EXPECT_FALSE(EncryptSessionKey({}, key));
  // One byte short of the modulus, and far beyond it: a ciphertext that isn't 256 bytes is
  // refused.
  EXPECT_FALSE(DecryptSessionKey(pair.get(), Bytes(255, 0)));
  EXPECT_FALSE(DecryptSessionKey(pair.get(), Bytes(4096, 0)));
  Bytes tampered = *wrapped;
  // A single flipped bit changes the whole decrypted block, so the OAEP padding check fails and no
  // key comes back.
  tampered[100] ^= 1;
  EXPECT_FALSE(DecryptSessionKey(pair.get(), tampered));
  EXPECT_FALSE(DecryptSessionKey(nullptr, *wrapped));
}

// An acceptor that wraps something else than a 32-character key (a peer chooses the
// plaintext) is refused by the requester instead of overrunning a 32-byte buffer.
TEST(PeerSessionKey, RequesterRefusesWrappedPlaintextOfAnotherLength) {
  RsaKey pair = GenerateRsaKey();
  ASSERT_TRUE(pair);
  // 31 and 33 lie on either side of the valid 32, and 0 is the empty plaintext. 200 still fits:
  // OAEP with SHA-1 under a 2048-bit key takes up to 256 - 2 * 20 - 2 = 214 bytes.
  for (std::size_t length : {0u, 31u, 33u, 200u}) {
    std::string plain(length, 'a');
    // Goes to OpenSSL directly because EncryptSessionKey refuses text that isn't a valid session
    // key, so it couldn't produce these ciphertexts.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.get(), nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
    // Works both ways: the call reads the buffer's capacity from it and writes back the
    // ciphertext's length.
    size_t out_length = 256;
    Bytes out(out_length);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &out_length, reinterpret_cast<const uint8_t*>(plain.data()),
                               plain.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(out_length);
    // The padding is valid here, so the refusal has to come from the length of the plaintext after
    // decryption.
    EXPECT_FALSE(DecryptSessionKey(pair.get(), out)) << length;
  }
}

}  // namespace
}  // namespace vesk
