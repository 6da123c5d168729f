/*
 * Drives a running Tracker over HTTPS and compares its answers with what it reports directly
 * through Requests, Peers and Statistics. The fixture starts one tracker for each test, so
 * registrations don't carry over, and its helpers build the register, unregister, statistic and
 * list requests. The tests cover the registry, refused bodies, injected answers, recorded
 * statistics and expiry, the last under a clock that the test moves itself.
 */
#include "testing/operator/tracker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "https_client.h"

namespace testsupport::imitation {
namespace {

using imitation_tests::Fetch;
using imitation_tests::HttpAnswer;
using imitation_tests::HttpRequest;
using imitation_tests::SharedCa;
using nlohmann::json;

class TrackerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test sends requests to a
  // tracker that did not start.
  void SetUp() override { ASSERT_TRUE(tracker_.Start({SharedCa().server().certificate, SharedCa().server().key})); }

  std::string Channel(const std::string& service, const std::string& channel) const {
    return tracker_.base_url() + "/api/v1/services/" + service + "/channels/" + channel;
  }
  // The requests as the engine's tracker client sends them.
  HttpAnswer Register(const std::string& channel, const std::string& id, unsigned port) {
    // The agent's id travels in the path, its port and version in the JSON body; the other
    // requests carry the version as a query parameter.
    auto request = imitation_tests::MakeRequest("POST", Channel("fennlive", channel) + "/peers/" + id, {"Content-Type: application/json"},
                        json{{"port", port}, {"version", "1.0.0.0"}}.dump());
    return Fetch(request, SharedCa().ca_certificate());
  }
  HttpAnswer Unregister(const std::string& channel, const std::string& id) {
    // The bare "Expect:" entry must not arrive as a header; KeepsTheRegistryAcrossCalls checks
    // that on the recorded request.
    auto request = imitation_tests::MakeRequest("DELETE", Channel("fennlive", channel) + "/peers/" + id + "?version=1.0.0.0",
                        {"Expect:", "Content-Type: application/json"});
    return Fetch(request, SharedCa().ca_certificate());
  }
  HttpAnswer PostStatistic(const std::string& channel, const std::string& id) {
    auto request = imitation_tests::MakeRequest("POST", Channel("fennlive", channel) + "/peers/" + id + "/log?version=1.0.0.0",
                                                {"Content-Type: application/json"}, json{{"client_id", id}}.dump());
    return Fetch(request, SharedCa().ca_certificate());
  }
  json List(const std::string& channel) {
    auto answer = imitation_tests::Get(Channel("fennlive", channel) + "/peers?version=1.0.0.0", SharedCa().ca_certificate());
    EXPECT_EQ(answer.status, 200);
    // With exceptions off, a body that is not JSON becomes a discarded value, so a comparison
    // fails instead of the parse throwing.
    return json::parse(answer.body, nullptr, false);
  }
  // Keeps the order of the answer, so comparing the result checks order as well as membership. The
  // list must hold "peers" with string ids: operator[] on a const object does not add a missing
  // key, and get throws on another type.
  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> ids;
    for (const auto& peer : list["peers"]) ids.push_back(peer["id"].get<std::string>());
    return ids;
  }

  Tracker tracker_;
};

TEST_F(TrackerTest, KeepsTheRegistryAcrossCalls) {
  EXPECT_EQ(List("abc"), json::parse(R"({"peers":[]})"));
  EXPECT_EQ(Register("abc", "peer-a", 11000).status, 200);
  EXPECT_EQ(Register("abc", "peer-b", 11001).status, 200);
  EXPECT_EQ(Register("other", "peer-c", 11002).status, 200);
  auto list = List("abc");
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"peer-a", "peer-b"}));
  EXPECT_EQ(list["peers"][0], json::parse(R"({"id":"peer-a","public_ip":"127.0.0.1","port":11000})"));

  // A new registration of the same agent moves its port, it does not add an entry.
  EXPECT_EQ(Register("abc", "peer-a", 12000).status, 200);
  EXPECT_EQ(List("abc")["peers"][0]["port"], 12000);

  EXPECT_EQ(Unregister("abc", "peer-a").status, 204);
  EXPECT_EQ(Ids(List("abc")), std::vector<std::string>{"peer-b"});
  // Removing an agent that is already gone is answered with 204 too, so a repeated request is
  // harmless to the client.
  EXPECT_EQ(Unregister("abc", "peer-a").status, 204);
  EXPECT_EQ(Ids(List("other")), std::vector<std::string>{"peer-c"});

  auto registers = tracker_.Requests("register");
  // Three first registrations and the one that moved peer-a's port. The log keeps requests as they
  // came, so entry 0 still shows port 11000.
  ASSERT_EQ(registers.size(), 4u);
  EXPECT_EQ(registers[0].path, "/api/v1/services/fennlive/channels/abc/peers/peer-a");
  EXPECT_EQ(registers[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(registers[0].body), json::parse(R"({"port":11000,"version":"1.0.0.0"})"));
  auto removals = tracker_.Requests("unregister");
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].Param("version"), "1.0.0.0");
  EXPECT_FALSE(removals[0].HasHeader("Expect"));
  EXPECT_EQ(tracker_.Requests("peers").back().Param("version"), "1.0.0.0");
}

TEST_F(TrackerTest, RefusesARegistrationItCannotRead) {
  // In turn: empty, not an object, the port as a string, port 0, a port above 65535, and no
  // version.
  for (const std::string body : {"", "[]", R"({"port":"11000","version":"1"})", R"({"port":0,"version":"1"})",
                                 R"({"port":70000,"version":"1"})", R"({"port":11000})"}) {
    SCOPED_TRACE(body);
    auto request = imitation_tests::MakeRequest("POST", Channel("fennlive", "abc") + "/peers/x", {"Content-Type: application/json"}, body);
    EXPECT_EQ(Fetch(request, SharedCa().ca_certificate()).status, 400);
  }
  // Asks the registry directly, to show that a refused request left no entry behind.
  EXPECT_TRUE(tracker_.Peers("fennlive", "abc").empty());
}

TEST_F(TrackerTest, FixedListsAndFaults) {
  Register("abc", "peer-a", 11000);
  // The fixed text replaces the answer but not the registry: peer-a is listed again once it is
  // lifted. Its second id is a number, which Ids could not read, so the whole JSON is compared.
  tracker_.SetFixedPeerList("fennlive", "abc", R"({"peers":[{"id":"me"},{"id":5}]})");
  EXPECT_EQ(List("abc"), json::parse(R"({"peers":[{"id":"me"},{"id":5}]})"));
  tracker_.SetFixedPeerList("fennlive", "abc", std::nullopt);
  EXPECT_EQ(Ids(List("abc")), std::vector<std::string>{"peer-a"});

  Fault error;
  error.status = 500;
  error.body = R"({"error":"busy"})";
  // Faults are chosen by the same request names that Requests takes.
  tracker_.SetFault("peers", error);
  auto answer = imitation_tests::Get(Channel("fennlive", "abc") + "/peers?version=1", SharedCa().ca_certificate());
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"busy"})");
  tracker_.ClearFaults();

  Fault empty;
  empty.status = 204;
  tracker_.SetFault("peers", empty);
  // Fetched directly because List expects status 200.
  EXPECT_EQ(imitation_tests::Get(Channel("fennlive", "abc") + "/peers", SharedCa().ca_certificate()).status, 204);
}

TEST_F(TrackerTest, KeepsPeerStatistics) {
  json record{{"level", "info"}, {"module", "client"}, {"type", "peer"}, {"version", "1.0.0.0"},
              {"client_id", "me"}, {"client_ip", "127.0.0.1"}, {"logs", json::array({{{"id", "x"}}})}};
  auto request = imitation_tests::MakeRequest("POST", Channel("fennlive", "abc") + "/peers/me/log?version=1.0.0.0",
                      {"Content-Type: application/json"}, record.dump());
  EXPECT_EQ(Fetch(request, SharedCa().ca_certificate()).status, 204);
  auto statistics = tracker_.Statistics();
  ASSERT_EQ(statistics.size(), 1u);
  // The record has no channel field, so this value has to come from the request path.
  EXPECT_EQ(statistics[0].channel, "abc");
  EXPECT_EQ(statistics[0].client_id, "me");
  EXPECT_EQ(statistics[0].record, record);
  // A statistic is no registration.
  EXPECT_TRUE(tracker_.Peers("fennlive", "abc").empty());
}

// Killed agents never unregister; the tracker lets them go once they stop announcing.
TEST_F(TrackerTest, ForgetsAnAgentWhoseAnnouncementsStopped) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  // Time moves only when the test sets `seconds`, so no step has to sleep. The counter is atomic
  // so that the clock may be read on another thread while the test changes it.
  tracker_.SetClock([&] { return start + std::chrono::seconds(seconds.load()); });
  tracker_.SetForgetAfter(std::chrono::seconds(30));
  Register("abc", "quiet", 11000);
  Register("abc", "talking", 11001);
  seconds = 20;
  // A statistic from a registered agent counts as an announcement: it renews "talking" at 20 s,
  // while "quiet" stays at 0 s.
  EXPECT_EQ(PostStatistic("abc", "talking").status, 204);
  EXPECT_EQ(PostStatistic("abc", "stranger").status, 204);  // a statistic does not register
  struct Step {
    int at;
    std::vector<std::string> listed;
  };
  // An agent is dropped once its silence reaches the limit of 30 s, not after it: "quiet" is
  // listed at 29 and gone at 30, "talking", last heard at 20, is listed at 49 and gone at 50.
  // Being listed does not renew an agent, or the earlier steps would have kept both alive.
  const Step kSteps[] = {{29, {"quiet", "talking"}}, {30, {"talking"}}, {49, {"talking"}}, {50, {}}};
  for (const Step& step : kSteps) {
    seconds = step.at;
    EXPECT_EQ(Ids(List("abc")), step.listed) << "at " << step.at << " s";
  }
  // An agent that comes back registers again.
  Register("abc", "quiet", 11000);
  EXPECT_EQ(Ids(List("abc")), std::vector<std::string>{"quiet"});
  // The clock refers to locals of this test, while the tracker belongs to the fixture and outlives
  // them, so it is taken out before they go.
  tracker_.SetClock({});
}

}  // namespace
}  // namespace testsupport::imitation
