// The engine's process-wide life: start-up once, the periodic background tasks on the
// utility library's task runner, the router port-mapping pass on a thread of its own,
// the network mode, and a shutdown that ends every thread it started. The exports are a
// thin layer over one CQVLEngine; tests build their own with shorter task periods.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wex/task_manager.h"

namespace qvl {

class CQVLNetCapacity;
class CQVLSettings;
class CQVLSysParam;
class CQVLSysUsage;

// Seconds between two runs of each task.
struct EngineTaskPeriods {
  int32_t network_check = 15;
  int32_t sys_param = 300;
  int32_t sys_usage = 10;
  int32_t inform_peer = 53;
  int32_t estimate_bw = 120;
};

// What the tasks ask of the host's channels, which live above this layer. Empty: no
// channel is open.
struct EngineChannelQueries {
  std::function<size_t()> open_count;
  // Whether an open channel plays audio only.
  std::function<bool()> any_audio_only;

  size_t OpenCount() const { return open_count ? open_count() : 0; }
  bool AnyAudioOnly() const { return any_audio_only && any_audio_only(); }
};

// A task that may wait one period before its first run: a new task's last-run time is 0,
// which the runner counts as due at once.
class CQVLTask : public CWexTask {
 public:
  CQVLTask(int32_t period_s, bool first_run) : skip_next_(!first_run) { period = period_s; }
  int doJob() final;
  uint64_t runs() const { return runs_.load(); }

 protected:
  virtual void Run() = 0;

 private:
  bool skip_next_;
  std::atomic<uint64_t> runs_{0};
};

// Which address families this machine has.
class CQVLTaskNetworkCheck : public CQVLTask {
 public:
  CQVLTaskNetworkCheck(int32_t period_s, CQVLNetCapacity& capacity) : CQVLTask(period_s, false), capacity_(capacity) {}

 private:
  void Run() override;
  CQVLNetCapacity& capacity_;
};

// The service parameters, then the system parameters for the current network mode
// (P2P-mode bit 8; without it the built-in ones). At start-up, and later while a channel
// is open.
class CQVLTaskGetSysParam : public CQVLTask {
 public:
  CQVLTaskGetSysParam(int32_t period_s, CQVLSysParam& params, CQVLSettings& settings,
                      const std::atomic<int32_t>& network_mode, EngineChannelQueries channels = {})
      : CQVLTask(period_s, true),
        params_(params),
        settings_(settings),
        network_mode_(network_mode),
        channels_(std::move(channels)) {}
  // Passes that fetched the parameters.
  uint64_t fetches() const { return fetches_.load(); }

 private:
  void Run() override;
  CQVLSysParam& params_;
  CQVLSettings& settings_;
  const std::atomic<int32_t>& network_mode_;
  EngineChannelQueries channels_;
  bool first_run_ = true;
  std::atomic<uint64_t> fetches_{0};
};

// One CPU and memory sample while a channel is open.
class CQVLTaskSysUsage : public CQVLTask {
 public:
  CQVLTaskSysUsage(int32_t period_s, CQVLSysUsage& usage, EngineChannelQueries channels = {})
      : CQVLTask(period_s, false), usage_(usage), channels_(std::move(channels)) {}
  uint64_t samples() const { return samples_.load(); }

 private:
  void Run() override;
  CQVLSysUsage& usage_;
  EngineChannelQueries channels_;
  std::atomic<uint64_t> samples_{0};
};

// Every channel reports its state to its channel server, through `inform` (a run
// without it sends nothing); after each run the period is the system parameters'.
class CQVLTaskInformPeer : public CQVLTask {
 public:
  CQVLTaskInformPeer(int32_t period_s, const CQVLSysParam& params, std::function<void()> inform = {})
      : CQVLTask(period_s, false), params_(params), inform_(std::move(inform)) {}

 private:
  void Run() override;
  const CQVLSysParam& params_;
  std::function<void()> inform_;
};

// The ISP lookup and a bandwidth measurement against the redirect server. Its first run
// measures; every run measures while a channel is open, so that a network change is
// measured again once its figures were cleared.
class CQVLTaskEstimateBW : public CQVLTask {
 public:
  CQVLTaskEstimateBW(int32_t period_s, CQVLSettings& settings, CQVLSysParam& params, CQVLNetCapacity& capacity,
                     const std::atomic<int32_t>& network_mode, EngineChannelQueries channels = {})
      : CQVLTask(period_s, true),
        settings_(settings),
        params_(params),
        capacity_(capacity),
        network_mode_(network_mode),
        channels_(std::move(channels)) {}
  // Measurements run so far.
  uint64_t measurements() const { return measurements_.load(); }

  // One measurement at the redirect server, into the net capacity.
  void EstimateBW();

 private:
  void Run() override;

  CQVLSettings& settings_;
  CQVLSysParam& params_;
  CQVLNetCapacity& capacity_;
  const std::atomic<int32_t>& network_mode_;
  EngineChannelQueries channels_;
  bool first_run_ = true;
  std::atomic<uint64_t> measurements_{0};
};

class CQVLEngine {
 public:
  // The longest shutdown waits for the port-mapping thread.
  static constexpr int kUPnPWaitMs = 1000;

  struct Options {
    EngineTaskPeriods periods;
    // The task runner's tick; empty: the monotonic clock.
    CWexTaskManager::TickSource tick;
    // What the peer-report task runs (the channels live above this layer).
    std::function<void()> inform_peer;
    EngineChannelQueries channels;
    // What a port-mapping pass that found a gateway runs when QVL_ADJUST_MAPPED_PORT_INFO
    // is set: first every channel's listener starts again, after the measurement every
    // channel tells its server.
    std::function<void()> restart_listeners;
    std::function<void()> notify_channels;
  };

  // The exports' engine, created on first use and never destroyed.
  static CQVLEngine& GetInstance();

  CQVLEngine();
  explicit CQVLEngine(Options options);
  ~CQVLEngine();  // Finalize
  CQVLEngine(const CQVLEngine&) = delete;
  CQVLEngine& operator=(const CQVLEngine&) = delete;

  // Once per engine: deployment settings, log, operating mode, random seed and, when
  // asked, the background tasks and the port-mapping pass. A later call does nothing.
  // Answers 0.
  uint32_t Initialize(int log_level, const std::string& log_path, uint32_t op_mode, bool start_services);
  // Before Initialize: what the peer-report task runs.
  void SetInformPeer(std::function<void()> inform) { options_.inform_peer = std::move(inform); }
  // Before Initialize: how the tasks see the host's channels.
  void SetChannelQueries(EngineChannelQueries channels) { options_.channels = std::move(channels); }
  void SetMappedPortsChanged(std::function<void()> restart_listeners, std::function<void()> notify_channels) {
    options_.restart_listeners = std::move(restart_listeners);
    options_.notify_channels = std::move(notify_channels);
  }
  // Ends the tasks, the HTTP log sender and the port-mapping thread. Initialisation
  // stays done: a later Initialize starts nothing.
  void Finalize();
  bool initialized() const { return initialized_.load(); }

  // Starts one port-mapping pass unless one runs or the network mode rules it out.
  void CheckUPnP();
  // Passes started so far, and whether one runs now (a check then starts none).
  uint64_t upnp_passes() const { return upnp_passes_.load(); }
  bool upnp_running();

  int32_t GetNetworkMode() const { return network_mode_.load(); }
  // A new mode after start-up re-checks the port mapping (modes 0 and 1) and measures
  // the bandwidth afresh.
  void SetNetworkMode(int32_t mode);

  // The range the peer server takes its listening port from; the first port must be at
  // least 1025 and not above the last. A refused range clears the one set before.
  uint32_t SetPeerSvrPort(uint16_t first, uint16_t last);
  std::optional<std::pair<uint16_t, uint16_t>> PeerSvrPortRange() const;

  CWexTaskManager* task_manager() { return task_manager_.get(); }
  CQVLTaskGetSysParam* sys_param_task() { return sys_param_.get(); }
  CQVLTaskEstimateBW* estimate_bw_task() { return estimate_bw_.get(); }

 private:
  void RegisterTasks(bool relay_mode);
  void UnregisterTasks();
  void RunUPnPPass();
  void StopUPnP();

  Options options_;
  std::atomic<bool> initialized_{false};
  std::atomic<int32_t> network_mode_{0};

  std::unique_ptr<CWexTaskManager> task_manager_;
  std::unique_ptr<CQVLTaskNetworkCheck> network_check_;
  std::unique_ptr<CQVLTaskGetSysParam> sys_param_;
  std::unique_ptr<CQVLTaskSysUsage> sys_usage_;
  std::unique_ptr<CQVLTaskInformPeer> inform_peer_;
  std::unique_ptr<CQVLTaskEstimateBW> estimate_bw_;
  std::mutex tasks_lock_;  // guards the task pointers against a network-mode change

  // The port-mapping thread: at most one runs; shutdown waits for it on `upnp_done_`.
  std::mutex upnp_lock_;
  std::condition_variable upnp_done_;
  bool upnp_running_ = false;
  std::thread upnp_thread_;
  std::atomic<uint64_t> upnp_passes_{0};

  mutable std::mutex port_lock_;
  std::optional<std::pair<uint16_t, uint16_t>> port_range_;
};

}  // namespace qvl
