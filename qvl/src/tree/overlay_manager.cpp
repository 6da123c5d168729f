/*
 * Runs a background thread that relays extra family members and moves the host's channels between
 * qualities. Each cycle collects finished overlay channels, gathers the current readings into one
 * input, lets DecideCycle pick an action and carries it out through the family query and the walks
 * over its result. Channels due to close leave the list under its lock and are stopped after the
 * lock is released. Stopping uses two signals: the event ends the thread's wait between cycles,
 * and the flag ends network waits and skips the farm check's remaining records.
 */
#include "tree/overlay_manager.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/system_usage.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wire/monitor_messages.h"

namespace qvl {
namespace {

constexpr uint64_t kOverlayViewerAttribute = 0x20;
constexpr int32_t kFarmEvery = 8;
constexpr int32_t kSwitchEvery = 2;
constexpr std::chrono::milliseconds kClosePause{500};

// Set once by GetInstance, so that ExistingInstance can look for the manager without creating it.
std::atomic<CQVLOverlayManager*> g_instance{nullptr};

// Logs why `entry` is not farmed; true when it is not.
bool LogFarmSkip(FarmSkip skip, const ListedChannel& entry, int32_t modulus, uint64_t own_peer_id) {
  const auto chid = static_cast<long long>(entry.chid);
  const auto pchid = static_cast<long long>(entry.pchid);
  switch (skip) {
    case FarmSkip::kFarm: return false;
    case FarmSkip::kNotNecessary: WEX_LOG_INFO("skip:not necessary"); break;
    case FarmSkip::kNowWatching: WEX_LOG_INFO("skip:now watching[%lld]", chid); break;
    case FarmSkip::kMySibling: WEX_LOG_INFO("skip:my sibling[%lld]", pchid); break;
    case FarmSkip::kAlready: WEX_LOG_INFO("skip:already[%lld]", chid); break;
    case FarmSkip::kAlreadySameParent: WEX_LOG_INFO("skip:already same parent[%lld]", pchid); break;
    case FarmSkip::kNotForMe:
      WEX_LOG_INFO("skip:not for me[%d,%lld,%lld]", modulus, chid, static_cast<long long>(own_peer_id));
      break;
  }
  return true;
}

// Matches the current id or the oldest one, not those between: with a history of 10, 11 and a
// current id of 12, both 10 and 12 match but 11 does not.
bool FirstOfChain(CQVLChannel& channel, uint64_t chid) {
  if (channel.GetChID() == chid) return true;
  const std::vector<uint64_t> chain = channel.ChannelIdHistory();
  return !chain.empty() && chain.front() == chid;
}

}  // namespace

// The counters move only on cycles that pass the tests placed before them, so a blocked cycle
// delays the next action without losing the count reached so far.
CycleAction DecideCycle(const CycleInput& input, CycleCounters& counters) {
  if (input.broadcasting) return CycleAction::kNothing;
  if (input.networkMode == 0) {
    // With a factor of 1.5 both directions need at least 3000 kbps.
    const float needed = input.bwFactor * 2000.0f;
    if (static_cast<float>(input.downKbps) < needed || static_cast<float>(input.upKbps) < needed) {
      WEX_LOG_INFO("lack of bandwidth for peer farm(%d,%d)", static_cast<int>(input.downKbps),
                   static_cast<int>(input.upKbps));
      return CycleAction::kNothing;
    }
    // Tested before the counter, so cycles spent at this limit do not count toward the next farm.
    if (input.overlayCount >= 2) {
      WEX_LOG_INFO("too many peer farm children(%d)", static_cast<int>(input.overlayCount));
      return CycleAction::kNothing;
    }
    // Calls one to seven stop here and the eighth goes on, which at the default cycle of 15
    // seconds takes about two minutes. The count restarts even when the parameter below has
    // farming turned off.
    if (++counters.farm < kFarmEvery) return CycleAction::kNothing;
    counters.farm = 0;
    return input.peerFarmStreaming != 0 ? CycleAction::kPeerFarm : CycleAction::kNothing;
  }
  const uint32_t n = input.recentBuffering;
  CycleAction direction = CycleAction::kNothing;
  if (input.networkMode == 1) {
    // Exactly one buffering event leaves the direction at kNothing, a middle ground that keeps the
    // quality from swinging up and down.
    if (n == 0) direction = CycleAction::kSwitchUp;
    if (n >= 2) direction = CycleAction::kSwitchDown;
  } else if (input.networkMode == 2 || input.networkMode == 3) {
    // These modes have no middle ground: one buffering event, or economic mode whatever the count,
    // asks for the lower quality.
    direction = input.economicMode != 0 || n >= 1 ? CycleAction::kSwitchDown : CycleAction::kSwitchUp;
  }
  // Reaching either limit blocks moves in both directions and leaves the switching counter
  // untouched. Farming has already returned above, so the load does not affect it.
  if (input.cpuLoad >= input.cpuLimit || input.memoryLoad >= input.memoryLimit) return CycleAction::kNothing;
  if (direction == CycleAction::kNothing) return direction;
  // The two cycles need be neither consecutive nor of the same direction. If one asks for up and
  // the next counted one for down, the second is acted on as a move down.
  if (++counters.switching < kSwitchEvery) return CycleAction::kNothing;
  counters.switching = 0;
  return input.adaptiveStreaming != 0 ? direction : CycleAction::kNothing;
}

CQVLOverlayManager::CQVLOverlayManager(Options options) : options_(std::move(options)) {
  // A placeholder that reports failure, so the hook can be called before SetSwitchHook has run;
  // the walk takes the failure as a reason to try the next candidate.
  switch_ = [](QVL_CHANNEL_HANDLE, const std::u16string&, const std::u16string&, uint16_t, uint64_t, bool,
               uint32_t) { return kResultInvalidArgument; };
}

CQVLOverlayManager::~CQVLOverlayManager() {
  // The thread has to end first, or a cycle still running could add a channel after the list was
  // emptied.
  Stop();
  RemoveAll();
}

CQVLOverlayManager& CQVLOverlayManager::GetInstance() {
  // Never deleted: host threads may still call the exports while the process ends.
  static CQVLOverlayManager* instance = [] {
    auto* made = new CQVLOverlayManager();
    // Stored inside the static's initialiser, which the language runs once even when several
    // threads make the first call together.
    g_instance.store(made);
    return made;
  }();
  return *instance;
}

CQVLOverlayManager* CQVLOverlayManager::ExistingInstance() { return g_instance.load(); }

void CQVLOverlayManager::SetSwitchHook(SwitchHook hook) {
  std::lock_guard hold(hookLock_);
  // An empty function is ignored, which keeps switch_ callable at all times.
  if (hook) switch_ = std::move(hook);
}

const CQVLSysParam& CQVLOverlayManager::Params() const {
  return options_.params != nullptr ? *options_.params : CQVLSysParam::GetInstance();
}

void CQVLOverlayManager::Start() {
  WEX_LOG_INFO("start");
  std::lock_guard hold(threadLock_);
  // A joinable thread must be joined before a new one is assigned to thread_, since assigning over
  // it ends the process.
  if (thread_.joinable()) {
    stopEvent_.Set();
    thread_.join();
  }
  // Cleared after the join and before the new thread exists. Clearing earlier could hide the
  // signal from the old thread, and leaving it set would end the new one at its first wait.
  stopEvent_.Reset();
  stopping_.store(false);
  try {
    thread_ = std::thread([this] { ThreadLoop(); });
  } catch (const std::system_error& error) {
    // thread_ stays empty here, so Running gives false and a later Start can try again.
    WEX_LOG_ERROR("error[%u]:create receiving thread", static_cast<unsigned>(error.code().value()));
  }
  WEX_LOG_INFO("end");
}

void CQVLOverlayManager::Stop() {
  WEX_LOG_INFO("start");
  std::lock_guard hold(threadLock_);
  // The flag goes up before the event, so both are in place when the thread wakes. The lock is
  // held through the join, and the overlay thread must not call this itself because it would be
  // waiting for its own end.
  stopping_.store(true);
  stopEvent_.Set();
  // The cycle in progress ends at its next wait or network time-out.
  if (thread_.joinable()) thread_.join();
  WEX_LOG_INFO("end");
}

bool CQVLOverlayManager::Running() {
  std::lock_guard hold(threadLock_);
  return thread_.joinable();
}

int CQVLOverlayManager::StopTest(void* context) {
  // The context is the manager that GetList passed along; a nonzero answer asks the socket code to
  // give up its wait.
  return static_cast<CQVLOverlayManager*>(context)->stopping_.load() ? 1 : 0;
}

void CQVLOverlayManager::ThreadLoop() {
  WEX_LOG_INFO("start");
  uint32_t result = 0;
  for (;;) {
    // A result of 0 means the event was set and 1 means the time ran out. The wait comes first, so
    // the first cycle runs one full interval after Start.
    const int waited = stopEvent_.Wait(static_cast<uint32_t>(options_.cycle.count()));
    if (waited == 0) {
      WEX_LOG_INFO("stop:i got it");
      break;
    }
    if (waited != 1) {
      WEX_LOG_ERROR("error[%lu]:wait for object", static_cast<unsigned long>(errno));
      result = kResultInvalidLength;
      break;
    }
    RunCycle();
  }
  WEX_LOG_INFO("end[0x%08X]", result);
}

// Each reading comes from the options when a source is given there, otherwise from the
// process-wide object. Without a host the input says not broadcasting and no buffering; a switch
// chosen on that basis ends in CheckSwitching, which finds no host.
CycleInput CQVLOverlayManager::GatherCycleInput() {
  const CQVLSysParam& params = Params();
  CQVLSettings& settings = options_.settings != nullptr ? *options_.settings : CQVLSettings::GetInstance();
  HostChannels* host = host_.load();
  CycleInput input;
  input.broadcasting = host != nullptr && host->IsBroadcasting();
  input.networkMode =
      options_.networkMode ? options_.networkMode() : CQVLEngine::GetInstance().GetNetworkMode();
  input.downKbps = options_.downKbps ? options_.downKbps() : CQVLNetCapacity::GetInstance().GetDownBandwidth();
  input.upKbps = options_.upKbps ? options_.upKbps() : CQVLNetCapacity::GetInstance().GetUpBandwidth();
  input.bwFactor = settings.GetBwFactor();
  input.overlayCount = Count();
  input.recentBuffering = host != nullptr ? host->RecentBuffering() : 0;
  input.cpuLoad = options_.cpuLoad ? options_.cpuLoad() : CQVLSysUsage::GetInstance().cpu_average();
  input.memoryLoad = options_.memoryLoad ? options_.memoryLoad() : CQVLSysUsage::GetInstance().memory_average();
  input.peerFarmStreaming = params.Get(SysParam::QVL_PEER_FARM_STREAMING);
  input.adaptiveStreaming = params.Get(SysParam::QVL_ADAPTIVE_STREAMING);
  input.economicMode = params.Get(SysParam::QVL_ADAPTIVE_STREAMING_ECONOMIC_MODE);
  input.cpuLimit = params.Get(SysParam::QVL_CHECK_USER_CPU);
  input.memoryLimit = params.Get(SysParam::QVL_CHECK_USER_MEMORY);
  return input;
}

void CQVLOverlayManager::RunCycle() {
  // Collection comes first, so that the overlay count used for the decision no longer includes the
  // channels closed here.
  GC();
  switch (DecideCycle(GatherCycleInput(), counters_)) {
    case CycleAction::kNothing: break;
    case CycleAction::kPeerFarm: CheckPeerFarm(); break;
    case CycleAction::kSwitchUp:
      CheckSwitching(true);
      // Stored after the check, because SwitchRecord reads lastUp_ as the direction of the
      // previous check. Storing it earlier would make every move look like a repeated one and
      // trigger the fast shift.
      lastUp_.store(true);
      break;
    case CycleAction::kSwitchDown:
      CheckSwitching(false);
      lastUp_.store(false);
      break;
  }
}

uint32_t CQVLOverlayManager::OpenChannel(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port,
                                         uint64_t chid, const std::string& password) {
  WEX_LOG_INFO("start[%lld@[%s(%s)]:%d]", static_cast<long long>(chid), WideToUTF8(ipv4).c_str(),
               WideToUTF8(ipv6).c_str(), port);
  auto channel = std::make_unique<CQVLChannel>();
  uint32_t result = 0;
  if (options_.open) {
    result = options_.open(*channel, ipv4, ipv6, port, chid, password);
  } else {
    result = channel->Open(ipv4, ipv6, port, chid, kOverlayViewerAttribute, password.c_str(), this,
                           &CQVLOverlayManager::cb_overlay_manager_vw, ViewerOpenArgs::kNormal);
  }
  if (result == kResultOk) {
    // Ownership passes to the list only after a successful open. A failed channel never gets
    // there, so GC would not stop it and the other branch has to.
    Add(std::move(channel));
  } else {
    channel->Stop(kStopInternal);
    channel.reset();
  }
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

void CQVLOverlayManager::Add(std::unique_ptr<CQVLChannel> channel) {
  WEX_LOG_INFO("start");
  {
    std::lock_guard hold(listLock_);
    overlayList_.push_back(Entry{std::move(channel), Now()});
  }
  WEX_LOG_INFO("end");
}

// Takes over the entries and handles them one after another. With the pause each adds half a
// second to its stop time, so three channels take at least 1.5 seconds, which is why callers
// release listLock_ first.
void CQVLOverlayManager::Close(std::vector<Entry> entries, bool pause) {
  // Out of the list already: the exports never wait for a closing channel.
  for (Entry& entry : entries) {
    CQVLChannel& channel = *entry.channel;
    WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(channel.GetChID()));
    channel.Stop(kStopInternal);
    WEX_LOG_INFO("end");
    if (pause) {
      WEX_LOG_INFO("remove(ch=%lld/%lld/%lld)", static_cast<long long>(channel.GetChID()),
                   static_cast<long long>(channel.GetPChID()), static_cast<long long>(channel.GetRChID()));
      // Gives the stopped channel's threads time to notice before it goes.
      options_.sleep(kClosePause);
    } else {
      WEX_LOG_ERROR("remove(ch=%lld/%lld/%lld)", static_cast<long long>(channel.GetChID()),
                    static_cast<long long>(channel.GetPChID()), static_cast<long long>(channel.GetRChID()));
    }
    entry.channel.reset();
  }
}

uint32_t CQVLOverlayManager::RemoveByRoot(uint64_t rchid) {
  WEX_LOG_INFO("start");
  std::vector<Entry> closing;
  {
    std::lock_guard hold(listLock_);
    // Channels to keep move to the front in their old order, and keep marks the first one to
    // close. Roots 5, 7, 5 with 7 removed become 5, 5 and then 7. The tail is moved out before the
    // erase, so the erase itself deletes no channel.
    auto keep = std::stable_partition(overlayList_.begin(), overlayList_.end(),
                                      [&](Entry& entry) { return entry.channel->GetRChID() != rchid; });
    std::move(keep, overlayList_.end(), std::back_inserter(closing));
    overlayList_.erase(keep, overlayList_.end());
  }
  Close(std::move(closing), true);
  WEX_LOG_INFO("end");
  return 0;
}

uint32_t CQVLOverlayManager::RemoveAll() {
  std::vector<Entry> closing;
  {
    std::lock_guard hold(listLock_);
    // The swap empties the list in one step, so other threads see either all the channels or none
    // of them.
    closing.swap(overlayList_);
  }
  Close(std::move(closing), false);
  return 0;
}

uint32_t CQVLOverlayManager::GC() {
  WEX_LOG_INFO("start");
  const uint64_t now = Now();
  const auto limit = static_cast<uint64_t>(options_.idleLimit.count());
  std::vector<Entry> closing;
  {
    std::lock_guard hold(listLock_);
    // Decides and also updates the entry's time. The standard library calls a partition's
    // predicate exactly once per element, so each entry is judged once per collection.
    auto collect = [&](Entry& entry) {
      CQVLChannel* channel = entry.channel.get();
      // Tested before the children, so a stopped channel is collected even if children are still
      // counted on it.
      if (CQVLChannel::IsAlreadyStopped(channel)) return true;
      if (channel->ChildrenServingStreamCount() > 0) {
        // Idle time therefore runs from the last collection that saw a child being served, not
        // from the moment the child left. With the default limit, an entry idle for exactly 120000
        // ms still stays.
        entry.lastServed = now;
        return false;
      }
      // Unsigned: a last-served time after now counts as idle.
      if (now - entry.lastServed > limit) {
        WEX_LOG_INFO("too long idle(%llu/%llu)", static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(entry.lastServed));
        return true;
      }
      return false;
    };
    auto keep = std::stable_partition(overlayList_.begin(), overlayList_.end(),
                                      [&](Entry& entry) { return !collect(entry); });
    std::move(keep, overlayList_.end(), std::back_inserter(closing));
    overlayList_.erase(keep, overlayList_.end());
  }
  Close(std::move(closing), true);
  WEX_LOG_INFO("end");
  return 0;
}

size_t CQVLOverlayManager::Count() {
  std::lock_guard hold(listLock_);
  return overlayList_.size();
}

bool CQVLOverlayManager::Find(uint64_t chid) {
  std::lock_guard hold(listLock_);
  return std::any_of(overlayList_.begin(), overlayList_.end(),
                     [&](const Entry& entry) { return FirstOfChain(*entry.channel, chid); });
}

// Callers should rule out kUnsetId first, as CheckFarmEntry does, because channels without a
// parent could otherwise match one another.
bool CQVLOverlayManager::FindByParent(uint64_t pchid) {
  std::lock_guard hold(listLock_);
  return std::any_of(overlayList_.begin(), overlayList_.end(),
                     [&](const Entry& entry) { return entry.channel->GetPChID() == pchid; });
}

std::string CQVLOverlayManager::GetChildsStatus() {
  std::string text;
  std::lock_guard hold(listLock_);
  for (const Entry& entry : overlayList_) {
    std::vector<ChildStatusRow> children;
    if (entry.channel->Relay().ChildStatusRows(children)) text += MonitorChildrenText(entry.channel->GetChID(), children);
    // Added even when a channel gives no rows, so it still leaves an empty line in the text.
    text += "\r\n";
  }
  return text;
}

void CQVLOverlayManager::Notify() {
  WEX_LOG_INFO("start");
  {
    std::lock_guard hold(listLock_);
    // The lock stays held during the calls so that no channel can be taken out and deleted
    // meanwhile; the other users of the list wait until all are notified.
    for (const Entry& entry : overlayList_) entry.channel->SelfNotify(false);
  }
  WEX_LOG_INFO("end");
}

uint32_t CQVLOverlayManager::GetList(const OwnChannelRecord& record, std::vector<ListedChannel>& out,
                                     uint32_t options) {
  return ::qvl::GetList(record, out, options, &CQVLOverlayManager::StopTest, this);
}

uint32_t CQVLOverlayManager::CheckPeerFarm() {
  WEX_LOG_INFO("start");
  HostChannels* host = host_.load();
  if (host == nullptr) {
    WEX_LOG_INFO("end");
    return 0;
  }
  const CQVLSysParam& params = Params();
  const FarmRules rules{static_cast<uint32_t>(params.Get(SysParam::QVL_PEER_FARM_LIST_THRESHOLD)),
                        params.Get(SysParam::QVL_PEER_FARM_MODULUS)};
  // The lookups read live state, so a channel opened for one record is already found when the next
  // record's family is checked. Two of them take listLock_, which is not recursive, so they must
  // not be called with it held.
  const FarmLookups lookups{[host](uint64_t chid) { return host->IsWatching(chid); },
                            [host](uint64_t pchid) { return host->HasSibling(pchid); },
                            [this](uint64_t chid) { return Find(chid); },
                            [this](uint64_t pchid) { return FindByParent(pchid); }};
  for (const OwnChannelRecord& record : host->MyChannels()) {
    // A record without a root has no family to ask for. The flag is read again for each record, so
    // a stop skips the rest.
    if (record.rchid == kUnsetId || stopping_.load()) continue;
    WEX_LOG_INFO("my_ch=%lld(%lld/%lld)@%s:%d", static_cast<long long>(record.chid),
                 static_cast<long long>(record.pchid), static_cast<long long>(record.rchid),
                 WideToUTF8(record.ipv4).c_str(), record.port);
    std::vector<ListedChannel> family;
    // The result is not needed: on failure the family stays empty, the loop below has nothing to
    // do, and the next record gets its turn.
    GetList(record, family, kFamilyForPeerFarm);
    const uint16_t lowest = LowestQuality(family);
    for (const ListedChannel& entry : family) {
      WEX_LOG_INFO("ch=%lld(%lld/%lld)@[%s(%s)]:%d,%d", static_cast<long long>(entry.chid),
                   static_cast<long long>(entry.pchid), static_cast<long long>(entry.rchid), entry.ipv4.c_str(),
                   entry.ipv6.c_str(), entry.port, entry.settings.qV);
      const FarmSkip skip = CheckFarmEntry(entry, lowest, family.size(), record.peerId, rules, lookups);
      if (LogFarmSkip(skip, entry, rules.modulus, record.peerId)) continue;
      WEX_LOG_INFO("OK");
      // A success ends the work for this record, while a failure goes on to the next member that
      // the rules allow.
      if (OpenChannel(UTF8ToWide(entry.ipv4), UTF8ToWide(entry.ipv6), entry.port, entry.chid, record.password) ==
          kResultOk) {
        break;
      }
    }
  }
  WEX_LOG_INFO("end");
  return 0;
}

uint32_t CQVLOverlayManager::CheckSwitching(bool up) {
  if (adaptiveOption_.load() == kAdaptiveOff) return 0;
  WEX_LOG_INFO("start:%s", up ? "up" : "down");
  if (HostChannels* host = host_.load()) {
    for (const OwnChannelRecord& record : host->MyChannels()) {
      if (record.rchid != kUnsetId) SwitchRecord(record, up);
    }
  }
  WEX_LOG_INFO("end");
  return 0;
}

void CQVLOverlayManager::SwitchRecord(const OwnChannelRecord& record, bool up) {
  HostChannels& host = *host_.load();
  WEX_LOG_INFO("my_ch=%lld(%lld/%lld)@%s:%d", static_cast<long long>(record.chid),
               static_cast<long long>(record.pchid), static_cast<long long>(record.rchid),
               WideToUTF8(record.ipv4).c_str(), record.port);
  QVL_CHANNEL_HANDLE handle = host.HandleOf(record.chid);
  // The record is a snapshot, so the host may have closed the channel since it was taken.
  if (handle == nullptr) return;
  // The reference keeps the host's channel alive while a switch replaces it in the handle.
  host.WithChannel(handle, [&](CQVLChannel& channel) {
    // The mark is 1 after an upward walk ran out of members and -1 after a downward one. It blocks
    // only its own direction and saves repeated queries; a check the other way passes and resets
    // it to 0.
    const int32_t state = channel.SwitchState().load();
    if (up && state >= 1) {
      WEX_LOG_INFO("already max quality(%d)", record.videoKbps);
      return;
    }
    if (!up && state <= -1) {
      WEX_LOG_INFO("already min quality(%d)", record.videoKbps);
      return;
    }
    channel.SwitchState().store(0);
    std::vector<ListedChannel> family;
    GetList(record, family, kFamilyForSwitching);
    SwitchWalk walk;
    walk.up = up;
    walk.ownKbps = record.videoKbps;
    walk.downKbps = options_.downKbps ? options_.downKbps() : CQVLNetCapacity::GetInstance().GetDownBandwidth();
    walk.fastShift = Params().Get(SysParam::QVL_ADAPTIVE_STREAMING_FAST_SHIFT) != 0;
    walk.lastUp = lastUp_.load();
    const WalkEnd end = WalkFamily(walk, family, [&](const ListedChannel& target) {
      // Looked up again because the family query takes time and the host may have closed the
      // channel during it.
      QVL_CHANNEL_HANDLE again = host.HandleOf(record.chid);
      if (again == nullptr) return false;
      const int32_t option = adaptiveOption_.load();
      if (option == kAdaptiveSelf) {
        SwitchHook hook;
        {
          std::lock_guard hold(hookLock_);
          // Copied so that the switch runs without hookLock_, and SetSwitchHook does not have to
          // wait for it.
          hook = switch_;
        }
        return hook(again, UTF8ToWide(target.ipv4), UTF8ToWide(target.ipv6), target.port, target.chid, true, 1) ==
               kResultOk;
      }
      if (option != kAdaptiveAskHost) return false;
      QVL_CHANNEL_CALLBACK callback = nullptr;
      void* context = nullptr;
      host.WithChannel(again, [&](CQVLChannel& now) {
        callback = now.HostCallback();
        // The callback and its context are only read here and used after WithChannel has returned,
        // so the host's code does not run inside this inner call.
        context = now.HostCallbackContext();
      });
      // The host's own handle: it may switch through it.
      if (callback != nullptr) callback(context, again, up ? QVL_EVENT_SWITCH_UP : QVL_EVENT_SWITCH_DOWN, nullptr);
      // Asking once is enough, so the walk ends whether or not a callback is set. The host learns
      // only the direction, not the target.
      return true;
    });
    if (end == WalkEnd::kExhausted) {
      // Goes through the handle again, so the mark lands on the channel it holds now. A walk ended
      // by kStopped or kLackOfBw leaves the mark at 0, and the next check in that direction
      // queries again.
      host.WithChannel(handle, [up](CQVLChannel& now) { now.SwitchState().store(up ? 1 : -1); });
    }
  });
}

uint32_t CQVLOverlayManager::cb_overlay_manager_vw(void* /*context*/, QVL_CHANNEL_HANDLE handle, uint16_t event,
                                                   void* data) {
  // The cases below read through data, so an event without it is dropped before they are reached.
  if (data == nullptr) return 0;
  // An empty handle is logged as channel -1 instead of being followed.
  const long long chid =
      handle != nullptr && handle->target != nullptr ? static_cast<long long>(handle->target->ChannelId()) : -1;
  switch (event) {
    case QVL_EVENT_ALERT:
      WEX_LOG_INFO("alert[0x%08X]:ch=%lld", *static_cast<const uint32_t*>(data), chid);
      break;
    case QVL_EVENT_STOPPED:
      WEX_LOG_INFO("quit[0x%08X]:ch=%lld", *static_cast<const uint32_t*>(data), chid);
      break;
    case QVL_EVENT_SYS_NOTICE: {
      const auto* notice = static_cast<const QVL_SYS_NOTICE_DATA*>(data);
      if (notice->message != nullptr) {
        WEX_LOG_INFO("accode=%d,noti_msg=%s", static_cast<int>(notice->code), notice->message);
      } else {
        WEX_LOG_INFO("accode=%d", static_cast<int>(notice->code));
      }
      break;
    }
    default: break;
  }
  return 0;
}

}  // namespace qvl
