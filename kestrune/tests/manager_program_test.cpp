// The manager as installed: its own folder holding the agents it launches (the stub
// agent in the place of the HLS agent, and VeskLive), pages asking it for sessions, the
// keep-alive rule ending a stopped agent, and SIGTERM closing the agents it started.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "launcher_env.h"
#include "param_server.h"
#include "routes/session_routes.h"
#include "testing/collector.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace {

constexpr const char* kPage = "http://127.0.0.2:8123";

class ManagerProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(param_server_.StartPlain());
    param_server_.SetFile(MakeParamFile(
        "<KRN_PARAM><KRN_STM_KEEPALIVE_PERIOD>1</KRN_STM_KEEPALIVE_PERIOD>"
        "<KRN_MEM_OPTIMIZE_PERIOD>1</KRN_MEM_OPTIMIZE_PERIOD><KRN_MEM_OPTIMIZE_TRIGGER>99</KRN_MEM_OPTIMIZE_TRIGGER></KRN_PARAM>"));
    const std::filesystem::path installed = testsupport::BuildTreeFile("kestrune/install");
    std::filesystem::create_directories(install_);
    // The manager starts its agents from its own folder: the build's, with the stub in
    // the place of the streamer.
    const std::pair<std::filesystem::path, const char*> programs[] = {
        {installed / "kestrune", "kestrune"},
        {testsupport::ExecutableDir() / "kestrune_stub_agent", "halvane"},
        {installed / "vesklive", "vesklive"},
    };
    for (const auto& [from, name] : programs) {
      std::filesystem::copy_file(from, install_ / name, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::create_directories(work_);
    std::ofstream(work_ / "deployment.json") << R"({"param_servers": {"production": ")" << param_server_.base_url()
                                             << R"("}, "allowed_origins": [")" << kPage << R"("]})";
    vesk_port_ = testsupport::FreeLoopbackPort();
    // VeskLive's own settings, in the same working folder.
    std::ofstream(work_ / "user.json") << R"({"user": "t", "agent_port": )" << vesk_port_ << R"(, "monitoring_port": )"
                                       << testsupport::FreeLoopbackPort() << "}";
    port_ = testsupport::FreeLoopbackPort();
    Start();
  }
  void TearDown() override {
    if (manager_) {
      manager_->Kill(SIGTERM);
      manager_->Wait(std::chrono::seconds(30));
    }
    for (pid_t pid : StubPids()) {
      if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
  }

  void Start() {
    manager_ = testsupport::ChildProcess::Start({(install_ / "kestrune").string(), "loglevel=3&a_port=" + std::to_string(port_)},
                                                {"STUB_AGENT_REPORT_MS=100", "WEX_UPNP=off"}, output_, work_);
    ASSERT_TRUE(manager_);
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return static_cast<bool>(client.Get("/hls/check")); }, std::chrono::seconds(30)))
        << ReadAll(output_);
  }

  std::string PageGet(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30);
    auto res = client.Get(path, {{"Origin", kPage}});
    return res && res->status == 200 ? res->body : "(no answer)";
  }
  std::string Output() const { return ReadAll(output_); }
  std::string ManagerLog() const { return scratch_.Logs("kestrune_"); }
  // The stub agents started so far, in order.
  std::vector<pid_t> StubPids() const {
    std::vector<pid_t> pids;
    const std::string text = Output();
    const std::regex started(R"(\[stub_agent (\d+)\] window registered)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), started); it != std::sregex_iterator(); ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }
  bool OutputHas(const std::string& text) const { return Output().find(text) != std::string::npos; }

  LauncherScratch scratch_;
  ParamServer param_server_;
  std::filesystem::path install_ = scratch_.path() / "install";
  std::filesystem::path work_ = scratch_.path() / "work";
  std::filesystem::path output_ = scratch_.path() / "output.log";
  uint16_t port_ = 0;
  uint16_t vesk_port_ = 0;
  std::optional<testsupport::ChildProcess> manager_;
};

TEST_F(ManagerProgramTest, CreateLaunchesTheAgentOnceAndHandsItEachQuery) {
  EXPECT_EQ(PageGet("/v4/hls/create?protocol=hls&prgmid=1001&ip=127.0.0.1"), "OK!!!") << Output();
  ASSERT_EQ(StubPids().size(), 1u);
  const std::string pid = std::to_string(StubPids()[0]);
  EXPECT_TRUE(OutputHas("[stub_agent " + pid + "] args=loglevel=3&s_port=7488&r_port="));
  EXPECT_TRUE(OutputHas("&auth_player=0&check_lib=0&qt=0&a_port=" + std::to_string(port_) + "\n"));
  EXPECT_TRUE(OutputHas("[stub_agent " + pid + "] copydata(protocol=hls&prgmid=1001&ip=127.0.0.1)\n")) << Output();

  // The agent's reports are taken as its sign of life; the next create finds it running.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ManagerLog().find("status:0,net report,child report") != std::string::npos; },
                                     std::chrono::seconds(30)));
  EXPECT_EQ(PageGet("/v4/dash/create?protocol=dash&prgmid=1002"), "OK!!!");
  EXPECT_TRUE(OutputHas("[stub_agent " + pid + "] copydata(protocol=dash&prgmid=1002)\n")) << Output();
  // A query the agent refused is no session: the page hears so.
  EXPECT_EQ(PageGet("/v4/hls/create?protocol=hls"), "FAIL!!!");
  EXPECT_TRUE(OutputHas("[stub_agent " + pid + "] copydata(protocol=hls)\n")) << Output();
  EXPECT_EQ(StubPids().size(), 1u);

  // A second manager leaves the first alone and ends at once.
  auto second = testsupport::ChildProcess::Start({(install_ / "kestrune").string(), "loglevel=3&a_port=1"}, {},
                                                 scratch_.path() / "second.log", work_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(ReadAll(scratch_.path() / "second.log").find("error existing Mutex"), std::string::npos);
  // The one-shot switches act while a manager runs.
  for (const char* command : {"/FirewallSafe", "loglevel=3 /RfPolicy"}) {
    auto once = testsupport::ChildProcess::Start({(install_ / "kestrune").string(), command}, {}, {}, work_);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->Wait(std::chrono::seconds(30)), 0) << command;
  }
  // The memory timer runs with the downloaded period.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ManagerLog().find("clean memory(99%)") != std::string::npos; },
                                     std::chrono::seconds(60)));

  manager_->Kill(SIGTERM);
  EXPECT_EQ(manager_->Wait(std::chrono::seconds(30)), 0);
  manager_.reset();
  // The agent's own output of the close may come after the manager's end.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OutputHas("[stub_agent " + pid + "] close(-2)\n"); },
                                     std::chrono::seconds(30)))
      << Output() << ManagerLog();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(StubPids()[0]); }, std::chrono::seconds(30)));
}

TEST_F(ManagerProgramTest, AStoppedAgentIsReplacedAtTheNextCreateAfterThreeSilentPeriods) {
  ASSERT_EQ(PageGet("/hls/create?prgmid=1"), "OK!!!") << Output();
  ASSERT_EQ(StubPids().size(), 1u);
  const pid_t stopped = StubPids()[0];
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  // Creates go on; once the agent has been silent for three periods one of them ends it
  // and starts another, which takes the query.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        PageGet("/hls/create?prgmid=2");
        return StubPids().size() == 2;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200)))
      << Output();
  EXPECT_TRUE(ProcessGone(stopped));
  const std::string fresh = std::to_string(StubPids()[1]);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OutputHas("[stub_agent " + fresh + "] copydata(prgmid=2)"); },
                                     std::chrono::seconds(30)));
  EXPECT_NE(ManagerLog().find("error:keep alive("), std::string::npos) << ManagerLog();
  EXPECT_EQ(PageGet("/hls/create?prgmid=3"), "OK!!!");
}

// A downloaded period of 0 is refused: the parameter timer keeps its last good period
// and downloads on, and a later good file is still taken.
TEST_F(ManagerProgramTest, ARefusedDownloadedPeriodKeepsTheTimerOnItsLastGoodOne) {
  manager_->Kill(SIGTERM);
  ASSERT_EQ(manager_->Wait(std::chrono::seconds(30)), 0);
  const auto file = [](int period) {
    return MakeParamFile("<KRN_PARAM><KRN_SYS_PARAM_PERIOD>" + std::to_string(period) +
                         "</KRN_SYS_PARAM_PERIOD><KRN_PERIOD_TIME_SPAN>0</KRN_PERIOD_TIME_SPAN></KRN_PARAM>");
  };
  param_server_.SetFile(file(1));
  param_server_.ClearRequests();
  Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return param_server_.RequestCount("param") >= 2; }, std::chrono::seconds(30)));
  param_server_.SetFile(file(0));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return ManagerLog().find("error:period refused(KRN_SYS_PARAM_PERIOD=0), kept 1 s") != std::string::npos; },
      std::chrono::seconds(30)))
      << ManagerLog();
  const size_t refused_at = param_server_.RequestCount("param");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return param_server_.RequestCount("param") >= refused_at + 2; },
                                     std::chrono::seconds(30)));
  param_server_.SetFile(file(-5));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ManagerLog().find("error:period refused(KRN_SYS_PARAM_PERIOD=-5), kept 1 s") != std::string::npos; },
      std::chrono::seconds(30)));
}

// A manager that ended without closing its agent: the next one finds the agent by its
// window, takes its reports and hands it the next query, and starts no other.
TEST_F(ManagerProgramTest, AnAgentThatOutlivedAnEarlierManagerIsHeardAndKept) {
  ASSERT_EQ(PageGet("/hls/create?prgmid=1"), "OK!!!") << Output();
  ASSERT_EQ(StubPids().size(), 1u);
  const std::string pid = std::to_string(StubPids()[0]);
  manager_->Kill(SIGKILL);
  manager_->Wait(std::chrono::seconds(30));
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(scratch_.path() / "XDG_STATE_HOME" / "orvelvantor" / "log", error)) {
    if (entry.path().filename().string().rfind("kestrune_", 0) == 0) std::filesystem::remove(entry.path(), error);
  }
  Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ManagerLog().find("status:0,net report,child report") != std::string::npos; },
                                     std::chrono::seconds(30)))
      << ManagerLog();
  EXPECT_EQ(PageGet("/hls/create?prgmid=2"), "OK!!!");
  EXPECT_TRUE(OutputHas("[stub_agent " + pid + "] copydata(prgmid=2)\n")) << Output();
  // Its reports go on being taken. (One whose connection is gone before the manager looks
  // at it, as on a loaded machine, names no sender and is refused.)
  const auto reports_taken = [&] {
    const std::string log = ManagerLog();
    size_t count = 0;
    for (size_t at = log.find("status:0,net report"); at != std::string::npos; at = log.find("status:0,net report", at + 1))
      ++count;
    return count;
  };
  const size_t taken = reports_taken();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reports_taken() >= taken + 3; }, std::chrono::seconds(30))) << ManagerLog();
  const std::string log = ManagerLog();
  EXPECT_EQ(log.find("error:keep alive("), std::string::npos) << log;
  EXPECT_FALSE(OutputHas("error existing Mutex")) << Output();
  EXPECT_EQ(StubPids().size(), 1u);
}

// The collector named by the working folder's deployment.json gets the manager's
// app-launch event at its start and the new-generation agent's at a VESK create.
TEST_F(ManagerProgramTest, AppLaunchEventsReachTheCollectorOfTheDeployment) {
  manager_->Kill(SIGTERM);
  ASSERT_EQ(manager_->Wait(std::chrono::seconds(30)), 0);
  const std::filesystem::path ca_dir = scratch_.path() / "collector-ca";
  std::filesystem::create_directories(ca_dir);
  std::optional<testsupport::TestCa> ca = testsupport::TestCa::Create(ca_dir);
  ASSERT_TRUE(ca);
  testsupport::HttpsCollector collector(ca->server());
  ASSERT_TRUE(collector.Start());
  std::ofstream(work_ / "deployment.json", std::ios::trunc)
      << R"({"param_servers": {"production": ")" << param_server_.base_url() << R"("}, "allowed_origins": [")" << kPage
      << R"("], "web_log_collector": ")" << collector.Address() << R"(", "ca_bundle": ")"
      << ca->ca_certificate().string() << R"("})";
  Start();
  const auto labels = [&] {
    std::vector<std::string> found;
    for (const testsupport::CollectedRequest& request : collector.Received()) {
      const nlohmann::json event = nlohmann::json::parse(request.body, nullptr, false);
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
      EXPECT_EQ(event.value("/action/kind"_json_pointer, ""), "AppLaunch") << request.body;
      found.push_back(event.value("/custom_props/user_agent"_json_pointer, ""));
    }
    return found;
  };
  ASSERT_TRUE(collector.WaitForCount(1, std::chrono::seconds(60))) << ManagerLog();
  EXPECT_EQ(labels(), std::vector<std::string>{"VantorManager"});
  EXPECT_EQ(PageGet("/v4/hls/create?vesk_test=true&uniqid=U1&profileid=P1"), VeskReply("U1", "P1"));
  ASSERT_TRUE(collector.WaitForCount(2, std::chrono::seconds(60)));
  EXPECT_EQ(labels(), (std::vector<std::string>{"VantorManager", "LiveVesk"}));
}

TEST_F(ManagerProgramTest, VeskCreateLaunchesVeskLiveAndSigtermClosesIt) {
  EXPECT_EQ(PageGet("/v4/hls/create?vesk_test=true&uniqid=U1&profileid=P1"), VeskReply("U1", "P1"));
  const std::regex window(R"(\[VeskLive\] window [0-9a-f]{8} on 127\.0\.0\.1:(\d+))");
  std::smatch found;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string text = Output();
        return std::regex_search(text, found, window);
      },
      std::chrono::seconds(60)))
      << Output();
  EXPECT_NE(ManagerLog().find("vesklive loglevel=3&s_port=7488&r_port="), std::string::npos);
  // The agent serves the page's player.
  httplib::Client vesk("127.0.0.1", vesk_port_);
  vesk.set_connection_timeout(5);
  EXPECT_TRUE(static_cast<bool>(vesk.Get("/isstart")));

  manager_->Kill(SIGTERM);
  EXPECT_EQ(manager_->Wait(std::chrono::seconds(30)), 0);
  manager_.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OutputHas("[VeskLive] close(-2)"); }, std::chrono::seconds(30)))
      << Output();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OutputHas("[VeskLive] agents' mutex closed"); }, std::chrono::seconds(30)))
      << Output();
}

}  // namespace
