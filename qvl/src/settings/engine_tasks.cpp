#include "settings/engine_tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "settings/bandwidth_estimation.h"
#include "settings/deployment_settings.h"
#include "settings/engine_settings.h"
#include "settings/net_capacity.h"
#include "settings/service_parameters.h"
#include "settings/system_parameters.h"
#include "settings/system_usage.h"
#include "wex/file_log.h"
#include "wex/socket.h"
#include "wex/thread_manager.h"
#include "wex/upnp_wrapper.h"

namespace qvl {

namespace {

// The task runner's worker leaves its registry just before its thread ends.
constexpr int kTaskStopWaitMs = 1000;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder gets the per-process name inside it; any other path names the file itself.
std::string LogFileName(const std::string& log_path) {
  std::string name = "peloqvl_" + std::to_string(static_cast<long>(getpid())) + ".log";
  if (log_path.empty()) return name;
  if (IsFolder(log_path)) return log_path + (log_path.back() == '/' ? "" : "/") + name;
  return log_path;
}

}  // namespace

int CQVLTask::doJob() {
  if (skip_next_) {
    skip_next_ = false;
    return 0;
  }
  Run();
  runs_.fetch_add(1);
  return 0;
}

void CQVLTaskNetworkCheck::Run() { capacity_.CheckLocalIP(); }

void CQVLTaskGetSysParam::Run() {
  if (!first_run_ && channels_.OpenCount() == 0) return;
  fetches_.fetch_add(1);
  // The service parameters decide whether the file is fetched at all.
  GetServiceParam(settings_);
  platform::SleepMilliseconds(1);
  if (settings_.HasP2PMode(kP2PModeXmlSysParams)) {
    params_.Update(network_mode_.load());
  } else {
    params_.SetDefault();
  }
  first_run_ = false;
}

void CQVLTaskSysUsage::Run() {
  if (channels_.OpenCount() == 0) return;
  WEX_LOG_INFO("check system usage");
  samples_.fetch_add(1);
  usage_.Sample();
}

void CQVLTaskInformPeer::Run() {
  if (inform_) inform_();
  period = params_.Get(SysParam::QVL_PERIOD_INFORM_PEER_INFO);
}

void CQVLTaskEstimateBW::Run() {
  if (settings_.HasP2PMode(kP2PModeIspLookup)) FetchISPInfo(network_mode_.load(), capacity_);
  if (first_run_) {
    first_run_ = false;
    EstimateBW();
  }
  if (channels_.OpenCount() > 0) EstimateBW();
}

void CQVLTaskEstimateBW::EstimateBW() {
  const int32_t mode = network_mode_.load();
  if (mode == -1) return;
  // A metered network is not spent on measuring in the economic modes.
  if (mode >= 2) {
    if (params_.Get(SysParam::QVL_ADAPTIVE_STREAMING_ECONOMIC_MODE) != 0) return;
    if (params_.Get(SysParam::QVL_ECONOMIC_AUDIO_ONLY_MODE) != 0 && channels_.AnyAudioOnly()) return;
  }
  uint32_t up = 0;
  uint32_t down = 0;
  measurements_.fetch_add(1);
  EstimateBandwidth(&up, &down, mode);
  // A failed measurement gives 0, which says nothing of the link: it would only drag the
  // averages down.
  if (up != 0) capacity_.RecordUpBandwidth(up);
  if (down != 0) capacity_.RecordDownBandwidth(down);
  const uint32_t average_down = capacity_.GetDownBandwidth();
  const uint32_t average_up = capacity_.GetUpBandwidth();
  WEX_LOG_INFO("average bandwidth:up=%u,dn=%u", average_up, average_down);
}

CQVLEngine& CQVLEngine::GetInstance() {
  static CQVLEngine* engine = new CQVLEngine();
  return *engine;
}

CQVLEngine::CQVLEngine() : CQVLEngine(Options{}) {}

CQVLEngine::CQVLEngine(Options options) : options_(std::move(options)) {}

CQVLEngine::~CQVLEngine() { Finalize(); }

uint32_t CQVLEngine::Initialize(int log_level, const std::string& log_path, uint32_t op_mode, bool start_services) {
  if (initialized_.exchange(true)) return 0;
  CWexLog* log = CWexLog::Get();
  log->SetMaxLevel(log_level);
  if (log_level > 0) log->Open(LogFileName(log_path));
  WEX_LOG_INFO("start");
  // Before anything may send: every host comes from the deployment settings. The log is
  // open first so that the file's problems are written down.
  CQVLSettings& settings = CQVLSettings::GetInstance();
  settings.LoadDeploymentOnce(DefaultDeploymentPath());
  CQVLCpuUsage::GetInstance().SetFigure(settings.Deployment().cpu_figure);
  settings.SetOpMode(op_mode);
  WEX_LOG_INFO("opMode=0x%08X", op_mode);
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  if (start_services) {
    {
      std::lock_guard<std::mutex> hold(tasks_lock_);
      if (!task_manager_) {
        task_manager_ = options_.tick ? std::make_unique<CWexTaskManager>(options_.tick)
                                      : std::make_unique<CWexTaskManager>();
      }
    }
    bool relay_mode = (op_mode & kOpModeRelay) != 0;
    if (!relay_mode) CheckUPnP();
    RegisterTasks(relay_mode);
    if (task_manager_->Start() != 0) WEX_LOG_ERROR("error:start task manager");
  }
  WEX_LOG_INFO("end");
  return 0;
}

void CQVLEngine::RegisterTasks(bool relay_mode) {
  std::lock_guard<std::mutex> hold(tasks_lock_);
  const EngineTaskPeriods& p = options_.periods;
  CWexTaskManager& manager = *task_manager_;
  if (relay_mode) {
    if (!sys_param_) {
      sys_param_ = std::make_unique<CQVLTaskGetSysParam>(p.sys_param, CQVLSysParam::GetInstance(),
                                                          CQVLSettings::GetInstance(), network_mode_, options_.channels);
      manager.AddTask(sys_param_.get());
    }
    return;
  }
  if (!network_check_) {
    network_check_ = std::make_unique<CQVLTaskNetworkCheck>(p.network_check, CQVLNetCapacity::GetInstance());
    manager.AddTask(network_check_.get());
  }
  if (!sys_param_) {
    sys_param_ = std::make_unique<CQVLTaskGetSysParam>(p.sys_param, CQVLSysParam::GetInstance(),
                                                        CQVLSettings::GetInstance(), network_mode_, options_.channels);
    manager.AddTask(sys_param_.get());
  }
  if (!sys_usage_) {
    sys_usage_ = std::make_unique<CQVLTaskSysUsage>(p.sys_usage, CQVLSysUsage::GetInstance(), options_.channels);
    manager.AddTask(sys_usage_.get());
  }
  if (!inform_peer_) {
    inform_peer_ = std::make_unique<CQVLTaskInformPeer>(p.inform_peer, CQVLSysParam::GetInstance(), options_.inform_peer);
    manager.AddTask(inform_peer_.get());
  }
  if (!estimate_bw_) {
    estimate_bw_ = std::make_unique<CQVLTaskEstimateBW>(p.estimate_bw, CQVLSettings::GetInstance(),
                                                         CQVLSysParam::GetInstance(), CQVLNetCapacity::GetInstance(),
                                                         network_mode_, options_.channels);
    manager.AddTask(estimate_bw_.get());
  }
}

void CQVLEngine::UnregisterTasks() {
  std::lock_guard<std::mutex> hold(tasks_lock_);
  if (!task_manager_) return;
  // RemoveTask waits for a running pass, so no task is deleted while it runs.
  auto remove = [this](auto& task) {
    if (task) task_manager_->RemoveTask(task.get());
    task.reset();
  };
  remove(estimate_bw_);
  remove(inform_peer_);
  remove(sys_param_);
  remove(sys_usage_);
  remove(network_check_);
}

void CQVLEngine::Finalize() {
  WEX_LOG_INFO("start");
  if (task_manager_) {
    task_manager_->Stop();
    UnregisterTasks();
    // Stop only signals the worker; wait for it to leave so that no engine thread
    // outlives shutdown.
    for (int waited = 0; waited < kTaskStopWaitMs && task_manager_->threads().GetCount() > 0; waited += 10) {
      platform::SleepMilliseconds(10);
    }
    if (task_manager_->threads().GetCount() > 0) WEX_LOG_ERROR("error:task runner still running");
  }
  StopUPnP();
  if (CUPnPWrapper* wrapper = CUPnPWrapper::ExistingInstance()) {
    wrapper->ReleaseAvailPortList(CQVLSysParam::GetInstance().Get(SysParam::QVL_RELEASE_MAPPED_PORT) == 1);
  }
  WEX_LOG_INFO("end");
}

void CQVLEngine::CheckUPnP() {
  int32_t mode = network_mode_.load();
  if (mode >= 2 || mode == -1) return;
  std::lock_guard<std::mutex> hold(upnp_lock_);
  if (upnp_running_) return;
  // The previous pass has ended: collect its thread before starting the next.
  if (upnp_thread_.joinable()) upnp_thread_.join();
  upnp_running_ = true;
  upnp_passes_.fetch_add(1);
  try {
    upnp_thread_ = std::thread([this] { RunUPnPPass(); });
  } catch (const std::system_error& error) {
    upnp_running_ = false;
    WEX_LOG_ERROR("error[%d]:create upnp thread", error.code().value());
  }
}

bool CQVLEngine::upnp_running() {
  std::lock_guard<std::mutex> hold(upnp_lock_);
  return upnp_running_;
}

void CQVLEngine::RunUPnPPass() {
  WEX_LOG_INFO("start");
  CUPnPWrapper* wrapper = CUPnPWrapper::GetInstance();
  wrapper->DoCheck();
  // The gateway maps ports of its choosing: the listeners move onto them, the bandwidth
  // is measured again through them and the servers hear of the new ports.
  if (wrapper->igd_found() && CQVLSysParam::GetInstance().Get(SysParam::QVL_ADJUST_MAPPED_PORT_INFO) != 0) {
    if (options_.restart_listeners) options_.restart_listeners();
    {
      // Held across the measurement: shutdown deletes the task only after it.
      std::lock_guard<std::mutex> hold(tasks_lock_);
      if (estimate_bw_) estimate_bw_->EstimateBW();
    }
    if (options_.notify_channels) options_.notify_channels();
  }
  {
    std::lock_guard<std::mutex> hold(upnp_lock_);
    upnp_running_ = false;
  }
  upnp_done_.notify_all();
  WEX_LOG_INFO("end");
}

void CQVLEngine::StopUPnP() {
  std::unique_lock<std::mutex> hold(upnp_lock_);
  if (!upnp_done_.wait_for(hold, std::chrono::milliseconds(kUPnPWaitMs), [this] { return !upnp_running_; })) {
    // A gateway conversation cannot be cut short; the thread ends by itself after its
    // time-outs and touches only the process-wide wrapper.
    WEX_LOG_ERROR("!!! thread still alive !!!");
    if (upnp_thread_.joinable()) upnp_thread_.detach();
    return;
  }
  WEX_LOG_INFO("thread clear");
  if (upnp_thread_.joinable()) upnp_thread_.join();
}

void CQVLEngine::SetNetworkMode(int32_t mode) {
  int32_t old = network_mode_.exchange(mode);
  WEX_LOG_INFO("netMode=%d(%d)", mode, old);
  if (mode == old || !initialized()) return;
  WEX_LOG_INFO("changed(=>%d)", mode);
  if (mode < 2) CheckUPnP();
  std::lock_guard<std::mutex> hold(tasks_lock_);
  if (estimate_bw_) {
    CQVLNetCapacity::GetInstance().ClearOnNetworkChange();
    // The runner reads a task's last-run time under its own lock: out of its list the
    // task is not read, and it is the last registered, so the order stays.
    task_manager_->RemoveTask(estimate_bw_.get());
    estimate_bw_->last_run = 0;
    task_manager_->AddTask(estimate_bw_.get());
  }
}

uint32_t CQVLEngine::SetPeerSvrPort(uint16_t first, uint16_t last) {
  std::lock_guard<std::mutex> hold(port_lock_);
  // The listeners take their ports from the socket layer's range.
  const uint32_t result = CWexSocket::SetPeerSvrPort(first, last);
  if (result != 0) {
    port_range_.reset();
    return kResultInvalidArgument;
  }
  port_range_ = std::make_pair(first, last);
  return 0;
}

std::optional<std::pair<uint16_t, uint16_t>> CQVLEngine::PeerSvrPortRange() const {
  std::lock_guard<std::mutex> hold(port_lock_);
  return port_range_;
}

}  // namespace qvl
