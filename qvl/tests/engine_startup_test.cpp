// Engine start-up and shutdown: a host program linking the shared library runs against
// the HTTP imitation; in this process, an engine of its own with every task period 0
// shows what each task does and what a network-mode change resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qvl/peloqvl.h"
#include "settings/deployment_settings.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/system_usage.h"
#include "testing/process.h"
#include "testing/qvl/qvl_http_imitation.h"

namespace {

using namespace std::chrono_literals;
using qvl::CQVLEngine;
using qvl::CQVLNetCapacity;
using testsupport::qvl::QvlHttpImitation;

constexpr char kServiceReply[] = R"({"status":200,"data":[{"send_status":1}]})";
constexpr char kParamFile[] = "<QVL_PARAM><QVL_MAX_BPS_LIMIT>777</QVL_MAX_BPS_LIMIT></QVL_PARAM>";
constexpr char kGatewayPath[] = "/gateway.xml";

std::map<std::string, std::string> ReadValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

size_t CountTargets(const QvlHttpImitation& server, const std::string& prefix) {
  size_t count = 0;
  for (const auto& request : server.Requests("get")) count += request.target.rfind(prefix, 0) == 0;
  return count;
}

TEST(EngineHost, StartsTheTasksSendsStatusLinesAndEndsEveryThreadAtShutdown) {
  QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply(testsupport::qvl::kParamPath, {200, kParamFile, "text/xml"});
  server.SetReply(testsupport::qvl::kSystemAllPath, {200, kServiceReply, "application/json"});

  testsupport::TempDir dir("qvl-host");
  const std::filesystem::path deployment = dir.path() / "deployment.json";
  std::ofstream(deployment) << R"({"environments":{"production":{"api_server":")" << server.host()
                            << R"(","parameter_host":")" << server.host() << R"("}}})";
  const std::filesystem::path go_file = dir.path() / "go";
  const std::filesystem::path output = dir.path() / "host.out";

  auto host = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "qvl_engine_host").string(), dir.path().string(), go_file.string()},
      {"QVL_DEPLOYMENT_FILE=" + deployment.string(),
       "WEX_UPNP=on", "WEX_UPNP_URL=http://" + server.host() + kGatewayPath},
      output, dir.path());
  ASSERT_TRUE(host.has_value());

  // The parameter task fetched the file and the service parameters; the status line
  // sent once they were applied arrives, the one sent before does not.
  ASSERT_TRUE(server.WaitForRequests(1, 60s, "get") &&
              testsupport::WaitUntil([&] { return CountTargets(server, testsupport::qvl::kLogPath) >= 1; }, 60s))
      << std::ifstream(output).rdbuf();
  // The start-up's mapping pass has asked the gateway (and so is ending) before the host
  // changes the network mode.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountTargets(server, kGatewayPath) >= 1; }, 60s));
  std::ofstream(go_file) << "go";
  std::optional<int> status = host->Wait(60s);
  ASSERT_EQ(status, 0) << std::ifstream(output).rdbuf();

  std::map<std::string, std::string> values = ReadValues(output);
  EXPECT_EQ(values["init"], "0");
  EXPECT_EQ(values["init_again"], "0");
  EXPECT_EQ(values["params_applied"], "1");
  EXPECT_EQ(values["send_status"], "1");
  EXPECT_EQ(values["network_mode"], "1");
  EXPECT_GT(std::stoi(values["threads_running"]), std::stoi(values["threads_before"]));
  EXPECT_EQ(values["threads_after"], values["threads_before"]) << "an engine thread outlived shutdown";

  EXPECT_GE(CountTargets(server, testsupport::qvl::kParamPath), 1u);
  EXPECT_GE(CountTargets(server, testsupport::qvl::kSystemAllPath), 1u);
  auto lines = server.Requests("get");
  size_t on = 0;
  ASSERT_EQ(values.count("before_while_off"), 1u);
  const bool before_while_off = values["before_while_off"] == "1";
  for (const auto& request : lines) {
    if (before_while_off) {
      EXPECT_EQ(request.target.find("phase=before"), std::string::npos);
    }
    on += request.target == std::string(testsupport::qvl::kLogPath) + "?phase=on&text=a%20b";
  }
  EXPECT_EQ(on, 1u);
  // A mapping pass at start-up and one after the change to mode 1; none for mode 2.
  const std::filesystem::path log = dir.path() / ("peloqvl_" + std::to_string(host->pid()) + ".log");
  EXPECT_EQ(CountTargets(server, kGatewayPath), 2u) << std::ifstream(log).rdbuf();

  // The log went into the folder given, under the process's name.
  EXPECT_TRUE(std::filesystem::exists(log));
}

// An engine of this process's own, with every task due at each pass and no router.
class OwnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WEX_UPNP", "off", 1);
    CQVLNetCapacity::GetInstance().Reset();
  }
  void TearDown() override {
    engine_.Finalize();
    CQVLNetCapacity::GetInstance().Reset();
    qvl::CQVLSettings::GetInstance().SetOpMode(0);
  }
  static CQVLEngine::Options Options() {
    CQVLEngine::Options options;
    options.periods = {0, 0, 0, 0, 0};
    return options;
  }
  CQVLEngine engine_{Options()};
};

TEST_F(OwnEngine, TheDeploymentChoosesWhichCpuFigureTheSamplerTakes) {
  testsupport::TempDir dir("qvl-figure");
  const std::string file = (dir.path() / "deployment.json").string();
  std::ofstream(file) << R"({"cpu_figure": "process"})";
  setenv("QVL_DEPLOYMENT_FILE", file.c_str(), 1);
  qvl::CQVLSettings& settings = qvl::CQVLSettings::GetInstance();
  // The settings are read once a process; another test of this process may have read them.
  if (!settings.LoadDeploymentOnce(file)) settings.SetDeployment(qvl::LoadDeploymentSettings(file, nullptr));
  qvl::CQVLCpuUsage& cpu = qvl::CQVLCpuUsage::GetInstance();
  EXPECT_EQ(cpu.figure(), qvl::CpuFigure::kMachine) << "until the engine starts";
  ASSERT_EQ(engine_.Initialize(0, "", 0, false), 0u);
  EXPECT_EQ(cpu.figure(), qvl::CpuFigure::kProcess);
  settings.SetDeployment(qvl::DeploymentSettings());
  cpu.SetFigure(qvl::CpuFigure::kMachine);
  unsetenv("QVL_DEPLOYMENT_FILE");
}

TEST_F(OwnEngine, ANetworkModeChangeMeasuresAfreshAndRechecksTheMapping) {
  ASSERT_EQ(engine_.Initialize(0, "", 0, true), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine_.sys_param_task()->runs() > 0; }, 60s));
  EXPECT_EQ(engine_.upnp_passes(), 1u);

  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  capacity.RecordUpBandwidth(150000);
  capacity.RecordDownBandwidth(900);
  EXPECT_EQ(QVL_GetPeerUpBW(), 102400u);
  EXPECT_EQ(QVL_GetPeerUpBW(), 102400u);
  EXPECT_EQ(QVL_GetPeerDnBW(), 900u);

  // The same mode only logs.
  engine_.SetNetworkMode(0);
  EXPECT_EQ(capacity.DownFigures().bandwidth, 900u);

  // Metered: no mapping pass, the figures start again.
  engine_.SetNetworkMode(2);
  EXPECT_EQ(engine_.GetNetworkMode(), 2);
  EXPECT_EQ(engine_.upnp_passes(), 1u);
  for (const CQVLNetCapacity::Figures& figures : {capacity.UpFigures(), capacity.DownFigures()}) {
    EXPECT_EQ(figures.bandwidth, 0u);
    EXPECT_EQ(figures.sum, 0u);
    EXPECT_EQ(figures.count, 0u);
    EXPECT_TRUE(figures.samples.empty());
  }
  // While a pass runs a check starts none; after it, the change to mode 1 starts one.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !engine_.upnp_running(); }, 60s));
  engine_.SetNetworkMode(1);
  EXPECT_EQ(engine_.upnp_passes(), 2u);
  engine_.SetNetworkMode(-1);
  engine_.CheckUPnP();
  EXPECT_EQ(engine_.upnp_passes(), 2u);
}

TEST_F(OwnEngine, RelayModeRegistersOnlyTheParameterTaskAndNoMapping) {
  ASSERT_EQ(engine_.Initialize(0, "", qvl::kOpModeRelay, true), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine_.sys_param_task()->runs() > 0; }, 60s));
  EXPECT_EQ(engine_.estimate_bw_task(), nullptr);
  EXPECT_EQ(engine_.upnp_passes(), 0u);
  // A second start-up changes nothing.
  EXPECT_EQ(engine_.Initialize(0, "", 0, true), 0u);
  EXPECT_EQ(engine_.estimate_bw_task(), nullptr);
  EXPECT_EQ(qvl::CQVLSettings::GetInstance().GetOpMode(), qvl::kOpModeRelay);
}

TEST_F(OwnEngine, WithoutServicesNothingStarts) {
  const int before = testsupport::ProcessThreadCount();
  ASSERT_EQ(engine_.Initialize(0, "", 0, false), 0u);
  EXPECT_EQ(engine_.task_manager(), nullptr);
  EXPECT_EQ(engine_.upnp_passes(), 0u);
  EXPECT_EQ(testsupport::ProcessThreadCount(), before);
  // Before start-up a mode is only stored.
  CQVLEngine fresh(Options());
  fresh.SetNetworkMode(1);
  EXPECT_EQ(fresh.upnp_passes(), 0u);
}

// A task without its first-run flag waits one period; the others run at once.
TEST(EngineTasks, OnlyTheFirstRunTasksRunAtTheFirstPass) {
  std::atomic<int32_t> mode{0};
  qvl::CQVLSettings settings;
  qvl::CQVLSysParam params(settings);
  CQVLNetCapacity capacity;
  qvl::CQVLTaskGetSysParam sys_param(0, params, settings, mode);
  qvl::CQVLTaskNetworkCheck network(0, capacity);
  qvl::CQVLTaskEstimateBW estimate(0, settings, params, capacity, mode);
  qvl::CQVLTaskInformPeer inform(0, params);
  uint64_t tick = 1000000;
  CWexTaskManager manager([&] { return tick; });
  for (CWexTask* task : std::initializer_list<CWexTask*>{&network, &sys_param, &inform, &estimate}) {
    manager.AddTask(task);
  }
  manager.RunDueTasks();
  EXPECT_EQ(sys_param.runs(), 1u);
  EXPECT_EQ(estimate.runs(), 1u);
  EXPECT_EQ(network.runs(), 0u);
  EXPECT_EQ(inform.runs(), 0u);
  manager.RunDueTasks();
  EXPECT_EQ(network.runs(), 1u);
  EXPECT_EQ(inform.runs(), 1u);
  EXPECT_EQ(sys_param.runs(), 2u);
}

// The parameter task takes the service parameters first, since they decide P2P-mode bit
// 8: with it the parameter file, without it the built-in values. After its first run it
// fetches only while a channel is open; the usage task samples only then.
TEST(EngineTasks, TheParameterTaskFetchesTheServiceParametersFirstAndTheFileOnlyUnderBit8) {
  QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply(testsupport::qvl::kParamPath, {200, kParamFile, "text/xml"});
  qvl::DeploymentSettings deployment;
  for (qvl::EnvironmentHosts& hosts : deployment.environments) hosts.api_server = hosts.parameter_host = server.host();
  struct Case {
    uint32_t p2p_mode;
    int32_t max_bps;  // after the run
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {0x00000100, 777, {testsupport::qvl::kSystemAllPath, testsupport::qvl::kParamPath}},
      {0x00000001, 150, {testsupport::qvl::kSystemAllPath}},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    server.SetReply(testsupport::qvl::kSystemAllPath,
                    {200, R"({"status":200,"data":[{"p2p_mode":)" + std::to_string(c.p2p_mode) + "}]}",
                     "application/json"});
    qvl::CQVLSettings settings;
    settings.SetDeployment(deployment);
    qvl::CQVLSysParam params(settings);
    params.Parse("<QVL_PARAM><QVL_MAX_BPS_LIMIT>555</QVL_MAX_BPS_LIMIT></QVL_PARAM>");
    std::atomic<int32_t> mode{0};
    std::atomic<size_t> open{0};
    qvl::EngineChannelQueries channels;
    channels.open_count = [&] { return open.load(); };
    qvl::CQVLTaskGetSysParam task(0, params, settings, mode, channels);
    task.doJob();
    EXPECT_EQ(params.Get(qvl::SysParam::QVL_MAX_BPS_LIMIT), c.max_bps) << std::hex << c.p2p_mode;
    std::vector<std::string> paths;
    for (const auto& request : server.Requests("get")) paths.push_back(request.target.substr(0, request.target.find('?')));
    EXPECT_EQ(paths, c.paths) << std::hex << c.p2p_mode;
    task.doJob();
    EXPECT_EQ(task.fetches(), 1u) << "no channel open";
    open = 1;
    task.doJob();
    EXPECT_EQ(task.fetches(), 2u);
  }

  std::atomic<size_t> open{0};
  qvl::EngineChannelQueries channels;
  channels.open_count = [&] { return open.load(); };
  qvl::CQVLTaskSysUsage usage(0, qvl::CQVLSysUsage::GetInstance(), channels);
  usage.doJob();  // a period before its first run
  usage.doJob();
  EXPECT_EQ(usage.samples(), 0u);
  open = 1;
  usage.doJob();
  EXPECT_EQ(usage.samples(), 1u);
}

}  // namespace
