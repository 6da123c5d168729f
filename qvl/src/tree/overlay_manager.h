// CQVLOverlayManager: the process-wide owner of the overlay channels, the viewer channels
// this agent opens by itself to relay a family member the host does not watch (peer
// farming), and of the overlay thread. Every cycle the thread closes overlay channels
// that stopped or that nobody drew from for two minutes, then either farms one more
// family member (network mode 0) or moves the host's channels to a higher or lower
// quality of their family (other modes).
//
// The manager sees the host's channels only through HostChannels, which the exports'
// layer implements over the handle table; the switch itself is a hook, the switch
// export, set by that layer too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "tree/channel_family.h"
#include "wex/locks.h"
#include "wex/steady_clock.h"

namespace qvl {

// What the manager needs of the channels the host holds handles to.
class HostChannels {
 public:
  virtual ~HostChannels() = default;
  // One record per host channel, with the id the server gave this viewer.
  virtual std::vector<OwnChannelRecord> MyChannels() = 0;
  // A host channel has `chid` as its id or as the first id of its chain of switches.
  virtual bool IsWatching(uint64_t chid) = 0;
  // A host channel has `pchid` as its parent channel id.
  virtual bool HasSibling(uint64_t pchid) = 0;
  virtual bool IsBroadcasting() = 0;
  // Buffering events of every host channel within the last 30 seconds.
  virtual uint32_t RecentBuffering() = 0;
  // The handle of the host's channel `chid`, null when there is none; no reference.
  virtual QVL_CHANNEL_HANDLE HandleOf(uint64_t chid) = 0;
  // Runs `work` on the channel `handle` holds now, with a reference held throughout;
  // false (and no call) for an empty handle.
  virtual bool WithChannel(QVL_CHANNEL_HANDLE handle, const std::function<void(CQVLChannel&)>& work) = 0;
};

// The cycle's decision, pure: what the overlay thread does after collecting.
enum class CycleAction { kNothing, kPeerFarm, kSwitchUp, kSwitchDown };

struct CycleInput {
  bool broadcasting = false;
  int32_t networkMode = 0;
  uint32_t downKbps = 0;
  uint32_t upKbps = 0;
  float bwFactor = 1.5f;
  size_t overlayCount = 0;
  uint32_t recentBuffering = 0;
  int32_t cpuLoad = 0;
  int32_t memoryLoad = 0;
  // System parameters.
  int32_t peerFarmStreaming = 0;   // QVL_PEER_FARM_STREAMING
  int32_t adaptiveStreaming = 0;   // QVL_ADAPTIVE_STREAMING
  int32_t economicMode = 0;        // QVL_ADAPTIVE_STREAMING_ECONOMIC_MODE
  int32_t cpuLimit = 100;          // QVL_CHECK_USER_CPU
  int32_t memoryLimit = 100;       // QVL_CHECK_USER_MEMORY
};

// The counters that spread the checks over cycles: a farm on every 8th qualifying cycle,
// a switch on every 2nd cycle that wants one.
struct CycleCounters {
  int32_t farm = 0;
  int32_t switching = 0;
};

CycleAction DecideCycle(const CycleInput& input, CycleCounters& counters);

class CQVLOverlayManager {
 public:
  using SwitchHook = std::function<uint32_t(QVL_CHANNEL_HANDLE handle, const std::u16string& ipv4,
                                            const std::u16string& ipv6, uint16_t port, uint64_t chid, bool notify,
                                            uint32_t flags)>;
  // Opens one overlay channel; 0 when it streams.
  using ChannelOpener = std::function<uint32_t(CQVLChannel& channel, const std::u16string& ipv4,
                                               const std::u16string& ipv6, uint16_t port, uint64_t chid,
                                               const std::string& password)>;

  struct Options {
    wex::SteadyClock clock = wex::SteadyNowNs;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
    };
    std::chrono::milliseconds cycle{15000};
    std::function<int32_t()> networkMode;  // the engine's when empty
    std::function<uint32_t()> downKbps;    // the measured bandwidths when empty
    std::function<uint32_t()> upKbps;
    std::function<int32_t()> cpuLoad;      // the system-usage averages when empty
    std::function<int32_t()> memoryLoad;
    const CQVLSysParam* params = nullptr;  // the process's when null
    CQVLSettings* settings = nullptr;
    ChannelOpener open;  // CQVLChannel::Open as a viewer of attribute 0x20 when empty
    // A channel collected when idle for longer than this.
    std::chrono::milliseconds idleLimit{120000};
  };

  static constexpr int32_t kAdaptiveSelf = 1;
  static constexpr int32_t kAdaptiveAskHost = 0;
  static constexpr int32_t kAdaptiveOff = -1;

  CQVLOverlayManager() : CQVLOverlayManager(Options{}) {}
  explicit CQVLOverlayManager(Options options);
  // Stops the thread and closes every overlay channel.
  virtual ~CQVLOverlayManager();
  CQVLOverlayManager(const CQVLOverlayManager&) = delete;
  CQVLOverlayManager& operator=(const CQVLOverlayManager&) = delete;

  // The process's manager, made on first use and never deleted.
  static CQVLOverlayManager& GetInstance();
  // Whether GetInstance made it already (the exports act only on an existing manager).
  static CQVLOverlayManager* ExistingInstance();

  // The host's channels and the switch; both set before Start.
  void SetHostChannels(HostChannels* host) { host_.store(host); }
  void SetSwitchHook(SwitchHook hook);

  // Starts the overlay thread (ending a running one first).
  void Start();
  // Ends the thread and waits for it; the cycle it is in ends at its next wait.
  void Stop();
  bool Running();

  // One cycle of the thread: collection, then farming or switching.
  void RunCycle();

  int32_t AdaptiveOption() const { return adaptiveOption_.load(); }
  void SetAdaptiveOption(int32_t option) { adaptiveOption_.store(option); }
  bool LastUp() const { return lastUp_.load(); }

  // The overlay channels.
  uint32_t OpenChannel(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, uint64_t chid,
                       const std::string& password);
  // Takes `channel` into the list; its idle time starts now.
  void Add(std::unique_ptr<CQVLChannel> channel);
  uint32_t RemoveByRoot(uint64_t rchid);
  uint32_t RemoveAll();
  uint32_t GC();
  size_t Count();
  // An overlay channel has `chid` as its id or as the first id of its chain.
  bool Find(uint64_t chid);
  bool FindByParent(uint64_t pchid);
  // One "prgmid=..." line per overlay channel, each ended by CR LF.
  std::string GetChildsStatus();
  // Each overlay channel notifies its state to its channel server.
  void Notify();

  // The two checks over the host's channels' families.
  uint32_t CheckPeerFarm();
  uint32_t CheckSwitching(bool up);

  // The family of a host channel (peer farm options 1, switching 2); a stop of the
  // thread ends the exchange early.
  uint32_t GetList(const OwnChannelRecord& record, std::vector<ListedChannel>& out, uint32_t options);

  // The overlay channels' event callback: it only logs.
  static uint32_t cb_overlay_manager_vw(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data);

 private:
  struct Entry {
    std::unique_ptr<CQVLChannel> channel;
    uint64_t lastServed = 0;  // ms of the manager's clock
  };

  uint64_t Now() const { return static_cast<uint64_t>(options_.clock() / 1'000'000); }
  const CQVLSysParam& Params() const;
  CycleInput GatherCycleInput();
  void ThreadLoop();
  // Stops and deletes channels already taken out of the list, pausing before each
  // deletion when asked.
  void Close(std::vector<Entry> entries, bool pause);
  // One record of the switch check.
  void SwitchRecord(const OwnChannelRecord& record, bool up);
  static int StopTest(void* context);

  Options options_;
  std::atomic<HostChannels*> host_{nullptr};
  std::mutex hookLock_;
  SwitchHook switch_;
  std::atomic<int32_t> adaptiveOption_{kAdaptiveSelf};
  std::atomic<bool> lastUp_{true};

  std::mutex listLock_;  // overlayList_
  std::vector<Entry> overlayList_;

  std::mutex threadLock_;  // around starting and joining the thread
  CWexEvent stopEvent_{1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  CycleCounters counters_;  // the overlay thread's, or RunCycle's caller's
};

}  // namespace qvl
