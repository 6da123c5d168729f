// How an engine process ends, seen from outside: an orderly stop sends the log batch it
// still held and removes its router port mappings; a crash still delivers its FATAL
// record to the log service.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/igd_imitation.h"
#include "vesk_host_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;
using vesk::host_run::Host;
using vesk::host_run::Operators;
using vesk::host_run::OperatorOptions;

constexpr auto kWait = 60s;

std::filesystem::path HostProgram() { return testsupport::ExecutableDir() / "vesk_host"; }

// A loopback port held by a listener of this process, so that nobody else can listen on it.
class HeldPort {
 public:
  HeldPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 1) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

// The entries of every "error" batch the log service received.
std::vector<json> ErrorEntries(Operators& operators) {
  std::vector<json> entries;
  for (const auto& received : operators.log().Records()) {
    if (received.record.value("type", "") != "error") continue;
    for (const auto& entry : received.record.value("logs", json::array())) entries.push_back(entry);
  }
  return entries;
}

class EngineStopTest : public ::testing::Test {
 protected:
  // A log service client that would flush only once an hour.
  void StartOperators(const std::string& channel) {
    OperatorOptions options;
    options.channel_id = channel;
    options.vesk_config["log_server"] = {{"logging_interval", 3600000}, {"report_flag", 1}};
    std::string error;
    ASSERT_TRUE(operators_.Start(options, error)) << error;
  }
  Operators operators_;
};

TEST_F(EngineStopTest, AnOrderlyStopSendsTheLastLogBatch) {
  StartOperators("live_stop1");
  // The monitor server cannot listen there: its ERROR line waits in the hourly queue.
  HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  const json script = {{"log_location", 0}, {"log_level", 3}};
  Host host("stopper", operators_.Deployment(), script, {{"monitoring_port", taken.port()}});
  ASSERT_TRUE(host.Start(HostProgram())) << host.Output();
  ASSERT_TRUE(WaitUntil([&] { return host.EngineLog().find("Monitor server cannot listen") != std::string::npos; },
                        kWait));
  EXPECT_EQ(host.Stop(), 0) << host.Output();
  const std::string expected = "[Initialize] Monitor server cannot listen on port " + std::to_string(taken.port());
  bool found = false;
  for (const json& entry : ErrorEntries(operators_)) found = found || entry.value("message", "") == expected;
  EXPECT_TRUE(found) << json(ErrorEntries(operators_)).dump();
}

TEST_F(EngineStopTest, ACrashDeliversTheFatalRecord) {
  StartOperators("live_crash1");
  const json script = {{"log_location", 0}, {"log_level", 3}};
  Host host("crasher", operators_.Deployment(), script);
  // The sanitizers' own fault handlers would report and exit instead of ours.
  ASSERT_TRUE(host.Start(HostProgram(), {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0",
                                         "UBSAN_OPTIONS=handle_segv=0:handle_abort=0"}))
      << host.Output();
  // The log service client has its address once the first system record went out.
  ASSERT_TRUE(WaitUntil([&] { return !operators_.LogDocuments("system").empty(); }, kWait)) << host.Output();
  EXPECT_EQ(host.Kill(SIGSEGV), 128 + SIGSEGV) << host.Output();
  std::vector<json> fatal;
  for (const json& entry : ErrorEntries(operators_))
    if (entry.value("type", "") == "fatal") fatal.push_back(entry);
  ASSERT_EQ(fatal.size(), 1u) << json(ErrorEntries(operators_)).dump();
  EXPECT_EQ(fatal[0].value("message", ""), "SIGSEGV");
  EXPECT_EQ(fatal[0].value("file", ""), "crash_handler.cpp");
}

TEST_F(EngineStopTest, TheStopRemovesThePortMappingsOfAGroupAboveTheLowest) {
  StartOperators("live_upnp1");
  testsupport::IgdImitation gateway;
  // Another engine of this machine holds a lower mapping, so this one's group goes at
  // its stop.
  testsupport::igd::Mapping other;
  other.external_port = 1000;
  other.internal_port = 1000;
  other.internal_client = "127.0.0.1";
  other.description = "PeloQVL";
  gateway.router().Preset(other);
  ASSERT_TRUE(gateway.Start());
  const json script = {
      {"log_location", 0},
      {"log_level", 3},
      {"requests", json::array({{{"type", 1}, {"service", 1}, {"channel", "live_upnp1"},
                                 {"location", operators_.mount() + "/"}}})},
      {"playlist", operators_.PlaylistScript()},
  };
  Host host("mapper", operators_.Deployment(), script);
  ASSERT_TRUE(host.Start(HostProgram(), {"WEX_UPNP=on", "WEX_UPNP_URL=" + gateway.DescriptionUrl()}))
      << host.Output();
  // The peer manager listens once the port-mapping pass is over.
  ASSERT_TRUE(WaitUntil([&] { return host.EngineLog().find("AcceptTask - listening port") != std::string::npos; },
                        kWait))
      << host.Output();
  ASSERT_EQ(gateway.router().Mappings().size(), 5u);  // ours: a group of four
  EXPECT_EQ(gateway.router().CountActions("DeletePortMapping"), 0u);

  EXPECT_EQ(host.Stop(), 0) << host.Output();
  EXPECT_EQ(gateway.router().CountActions("DeletePortMapping"), 4u);
  const auto left = gateway.router().Mappings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].external_port, other.external_port);
  gateway.Stop();
}

}  // namespace
