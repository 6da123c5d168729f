// Two (or three) engine processes on loopback with the tracker imitation: registration,
// peer list, dialling, the handshake with its RSA-OAEP session key, CLOSE at stop, and
// the refusal of an engine of another major version.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "two_process_node.h"

namespace {

using nlohmann::json;
using testsupport::WaitUntil;
using vesk::test::kTwoProcessWait;

constexpr auto kWait = kTwoProcessWait;

class Node : public vesk::test::NodeProcess {
 public:
  Node(const std::string& id, const std::string& tracker_url, json peer_manager, uint16_t version = 0)
      : NodeProcess("vesk_peer_node", "peer_node.json", id, tracker_url, Settings(std::move(peer_manager), version)) {}

  json PeerEntry(const std::string& peer) const {
    const json status = Status();
    if (!status.contains("peers") || !status["peers"].contains(peer)) return json::object();
    return status["peers"][peer];
  }
  std::string StateOf(const std::string& peer) const { return PeerEntry(peer).value("state", "unknown"); }

 private:
  static json Settings(json peer_manager, uint16_t version) {
    json settings = {{"channel_id", "live_ch1"}, {"start_index", 5}, {"peer_manager", std::move(peer_manager)}};
    if (version != 0) settings["library_version"] = version;
    return settings;
  }
};

class PeerTwoProcessTest : public vesk::test::TwoProcessTest {
 protected:
  // B only accepts (it never asks for another list); A dials what the tracker lists.
  static json AcceptorSettings() { return {{"min_candidates", 0}, {"monitoring_interval", 200}}; }
  static json RequesterSettings() { return {{"min_candidates", 10}, {"monitoring_interval", 200}}; }
};

TEST_F(PeerTwoProcessTest, HandshakeGivesBothTheSameSessionKeyAndCloseEndsIt) {
  Node b("nodeb1", tracker_.base_url(), AcceptorSettings());
  ASSERT_TRUE(b.Start()) << b.Log();
  ASSERT_TRUE(WaitUntil([&] { return Registered("nodeb1"); }, kWait));
  const auto registered = tracker_.Peers("fennlive", "live_ch1");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].port, b.Status().value("listening_port", 0));

  Node a("nodea1", tracker_.base_url(), RequesterSettings());
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(WaitUntil([&] { return a.StateOf("nodeb1") == "Established" && b.StateOf("nodea1") == "Established"; },
                        kWait))
      << "A: " << a.Status().dump() << "\nB: " << b.Status().dump();
  // Both hold the same key for each other (compared by digest: the key never leaves the
  // processes in the clear).
  ASSERT_TRUE(WaitUntil([&] { return a.PeerEntry("nodeb1").contains("key_sha256"); }, kWait));
  const std::string a_key = a.PeerEntry("nodeb1").value("key_sha256", "a");
  const std::string b_key = b.PeerEntry("nodea1").value("key_sha256", "b");
  EXPECT_EQ(a_key, b_key);
  EXPECT_EQ(a_key.size(), 64u);
  // B learned A's listening port from the request.
  EXPECT_EQ(b.PeerEntry("nodea1").value("listening_port", 0), a.Status().value("listening_port", 1));

  // B's stop says CLOSE; A's connection leaves the connected state.
  ASSERT_TRUE(b.Stop());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string state = a.StateOf("nodeb1");
        return state != "Established" && state != "Connected" && state != "unknown";
      },
      kWait))
      << a.Status().dump();
  // The state can leave Established before the receive thread has recorded the CLOSE.
  const auto close_seen = [&] {
    const json a_status = a.Status();
    if (!a_status.contains("received")) return false;
    for (const auto& m : a_status["received"]) {
      if (m.value("from", "") == "nodeb1" && m.value("id", 0) == 5) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(close_seen, kWait)) << a.Status().dump();
  // B unregistered on its way out.
  ASSERT_TRUE(WaitUntil([&] { return !Registered("nodeb1"); }, kWait));
  EXPECT_TRUE(a.Stop());
}

TEST_F(PeerTwoProcessTest, EnginesOfAnotherMajorVersionRefuseEachOther) {
  Node b("nodeb2", tracker_.base_url(), AcceptorSettings(), 0x1000);
  ASSERT_TRUE(b.Start()) << b.Log();
  ASSERT_TRUE(WaitUntil([&] { return Registered("nodeb2"); }, kWait));
  Node c("nodec2", tracker_.base_url(), RequesterSettings(), 0x2000);
  ASSERT_TRUE(c.Start()) << c.Log();
  // B refuses with 1000 (under the empty id: the request was not read far enough to name
  // the peer); C, told a code of 1000 or more, cuts B off with 1005.
  ASSERT_TRUE(WaitUntil([&] { return b.Status().value("refused_unnamed", 0) == 1000; }, kWait)) << b.Status().dump();
  ASSERT_TRUE(WaitUntil([&] { return c.PeerEntry("nodeb2").value("refused", 0) == 1005; }, kWait))
      << c.Status().dump();
  const std::string state = c.StateOf("nodeb2");  // cut off, or already taken out of the map
  EXPECT_TRUE(state == "Unchoked" || state == "absent") << state;
  EXPECT_FALSE(b.PeerEntry("nodec2").contains("key_sha256"));
  EXPECT_TRUE(b.Stop());
  EXPECT_TRUE(c.Stop());
}

}  // namespace
