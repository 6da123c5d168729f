// The overlay manager: the cycle's decision as a table, collection with a manual clock,
// its thread with the engine's start-up and shutdown, quality switching over a family
// the server imitation lists (a fake switch, the host's callback), the family export,
// the self check of a channel's parents, and the exports' invalid handles.
#include "tree/overlay_manager.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/channel_handles.h"
#include "api/host_channels.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/system_parameters.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree_parents_test_channel.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kRoot = 0x0A0B0C0D0E0F1011ull;
// The channel the host watches. In the families numbered from 100 it is the second member, so
// there are neighbours on both sides of it.
constexpr uint64_t kOwn = 101;
// The manual clock is advanced in nanoseconds; this is one millisecond of them.
constexpr int64_t kMs = 1'000'000;

// The record crosses the API in its fields' order.
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, serverIPv6) == 130);
// A host reads this record by position, so a field that moves must fail the build and not a run.
// Two spans of 130 bytes lie before the port: 2 * 130 = 260.
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, port) == 260);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, uniqid) == 262);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, svctype) == 391);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, chid) == 456);
// The 24 bytes from 456 to 480 hold three 64-bit ids.
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, bropt) == 480);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, resH) == 488);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, sound) == 496);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, qA) == 498);
static_assert(offsetof(QVL_CHANNEL_LIST_ENTRY, pwd) == 500);

// Each input starts as a copy of one that does act and changes the value under test, so a row that
// yields nothing shows that this value alone held the action back.
TEST(OverlayCycle, DecisionTable) {
  CycleInput farm;
  farm.networkMode = 0;
  // Exactly the least that qualifies: 1.5 x 2000 = 3000. The 2999 variants below miss it by one,
  // in one direction each.
  farm.downKbps = 3000;
  farm.upKbps = 3000;
  farm.peerFarmStreaming = 1;
  CycleInput low_down = farm;
  low_down.downKbps = 2999;
  CycleInput low_up = farm;
  low_up.upKbps = 2999;
  CycleInput two_overlays = farm;
  two_overlays.overlayCount = 2;
  CycleInput farm_off = farm;
  farm_off.peerFarmStreaming = 0;
  CycleInput broadcasting = farm;
  broadcasting.broadcasting = true;

  CycleInput mode1;
  mode1.networkMode = 1;
  mode1.adaptiveStreaming = 1;
  CycleInput mode1_one = mode1;
  mode1_one.recentBuffering = 1;
  CycleInput mode1_two = mode1;
  mode1_two.recentBuffering = 2;
  CycleInput mode2 = mode1;
  mode2.networkMode = 2;
  // One recent buffering is enough to go down in mode 3, whereas mode 1 does nothing on one and
  // needs two.
  CycleInput mode3_one = mode1_one;
  mode3_one.networkMode = 3;
  // Built from mode 2 without buffering, which would go up; economic mode turns the same input
  // into a switch down.
  CycleInput economic = mode2;
  economic.economicMode = 1;
  CycleInput mode4 = mode1;
  mode4.networkMode = 4;
  CycleInput busy_cpu = mode1;
  busy_cpu.cpuLoad = 100;
  CycleInput busy_memory = mode1;
  // The load equals the limit, which already counts as busy.
  busy_memory.memoryLimit = 60;
  busy_memory.memoryLoad = 60;
  CycleInput adaptive_off = mode1;
  adaptive_off.adaptiveStreaming = 0;

  using A = CycleAction;
  const A o = A::kNothing;
  struct Case {
    const char* name;
    CycleInput input;
    // The length of the list also sets how many cycles are run, so a row of sixteen covers two
    // full rounds of the farm's count of eight.
    std::vector<CycleAction> actions;  // one per cycle
  } cases[] = {
      {"farm on every 8th qualifying cycle", farm, {o, o, o, o, o, o, o, A::kPeerFarm, o, o, o, o, o, o, o, A::kPeerFarm}},
      {"download below 1.5 x 2000", low_down, std::vector<A>(16, o)},
      {"upload below 1.5 x 2000", low_up, std::vector<A>(16, o)},
      {"two overlay channels already", two_overlays, std::vector<A>(16, o)},
      {"farm switched off", farm_off, std::vector<A>(16, o)},
      {"broadcasting", broadcasting, std::vector<A>(16, o)},
      {"mode 1 without buffering: up every 2nd", mode1, {o, A::kSwitchUp, o, A::kSwitchUp}},
      {"mode 1 with one buffering: none", mode1_one, {o, o, o, o}},
      {"mode 1 with two: down", mode1_two, {o, A::kSwitchDown, o, A::kSwitchDown}},
      {"mode 2 without buffering: up", mode2, {o, A::kSwitchUp}},
      {"mode 3 with one: down", mode3_one, {o, A::kSwitchDown}},
      {"economic mode: always down", economic, {o, A::kSwitchDown, o, A::kSwitchDown}},
      {"other modes: none", mode4, {o, o, o, o}},
      {"busy CPU", busy_cpu, {o, o, o, o}},
      {"busy memory", busy_memory, {o, o, o, o}},
      {"switching off", adaptive_off, {o, o, o, o}},
  };
  for (const Case& c : cases) {
    // The counters carry over between the cycles of one case, which is how the 2nd or 8th cycle
    // comes to act. They are fresh for each case, or a count left by one row would shift the
    // actions of the next.
    CycleCounters counters;
    std::vector<CycleAction> actions;
    for (size_t i = 0; i < c.actions.size(); ++i) actions.push_back(DecideCycle(c.input, counters));
    EXPECT_EQ(actions, c.actions) << c.name;
  }
}

// Gives the channel its ids and nothing else. It is neither opened nor has a server address, so
// tests that query a family fill in the server entry themselves.
std::unique_ptr<CQVLChannel> ChannelOf(uint64_t chid, uint64_t pchid, uint64_t rchid) {
  auto channel = std::make_unique<CQVLChannel>();
  channel->SetChannelIds(chid, pchid, rchid);
  return channel;
}

// Base options for tests that drive the manager by hand: time moves only when the test advances
// the clock, and pauses return at once. With the network mode set to 9 a cycle is left with
// collection alone.
CQVLOverlayManager::Options QuietOptions(const wex::ManualSteadyClock& clock) {
  CQVLOverlayManager::Options options;
  options.clock = clock.clock();
  options.sleep = [](std::chrono::milliseconds) {};
  options.networkMode = [] { return 9; };  // neither farming nor switching
  return options;
}

TEST(OverlayManager, CollectsStoppedAndIdleChannelsOnly) {
  wex::ManualSteadyClock clock;
  CQVLOverlayManager manager(QuietOptions(clock));
  manager.Add(ChannelOf(1, 10, kRoot));
  // The limit is strict: at 120000 ms the channel stays, and one millisecond more makes it
  // collectable.
  clock.Advance(120000 * kMs);
  manager.GC();
  EXPECT_EQ(manager.Count(), 1u) << "exactly 120000 ms idle is not too long";
  clock.Advance(1 * kMs);
  manager.GC();
  EXPECT_EQ(manager.Count(), 0u);

  auto stopped = ChannelOf(2, 10, kRoot);
  // Kept to stop the channel after the manager has taken ownership. It must not be used after the
  // GC below, which destroys the channel.
  CQVLChannel* raw = stopped.get();
  manager.Add(std::move(stopped));
  manager.Add(ChannelOf(3, 10, kRoot));
  // The clock has not moved since both channels were added, so being stopped is the one reason for
  // channel 2 to go while channel 3 stays.
  raw->Stop(kStopInternal);
  manager.GC();
  EXPECT_EQ(manager.Count(), 1u);
  EXPECT_TRUE(manager.Find(3));
  EXPECT_FALSE(manager.Find(2));
}

TEST(OverlayManager, RemovesByRootAndAnswersItsLookups) {
  wex::ManualSteadyClock clock;
  CQVLOverlayManager manager(QuietOptions(clock));
  manager.Add(ChannelOf(1, 10, kRoot));
  manager.Add(ChannelOf(2, 20, kRoot + 1));
  manager.Add(ChannelOf(3, 10, kRoot));
  EXPECT_TRUE(manager.FindByParent(20));
  EXPECT_FALSE(manager.FindByParent(30));
  // Three channels give three line ends: a channel without children still contributes its own.
  EXPECT_EQ(manager.GetChildsStatus(), "\r\n\r\n\r\n");  // no children served

  // The result is 0 for a root that no channel has and also for one that takes two channels out,
  // so it is no count of removals. The checks of Count() tell the two apart.
  EXPECT_EQ(manager.RemoveByRoot(12345), 0u);
  EXPECT_EQ(manager.Count(), 3u);
  EXPECT_EQ(manager.RemoveByRoot(kRoot), 0u);
  EXPECT_EQ(manager.Count(), 1u);
  EXPECT_TRUE(manager.Find(2));
  EXPECT_EQ(manager.RemoveAll(), 0u);
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(OverlayManager, ItsThreadCollectsEachCycleAndEndsOnStop) {
  wex::ManualSteadyClock clock;
  CQVLOverlayManager::Options options = QuietOptions(clock);
  options.cycle = 10ms;
  CQVLOverlayManager manager(std::move(options));
  auto stopped = ChannelOf(1, 10, kRoot);
  stopped->Stop(kStopInternal);
  manager.Add(std::move(stopped));
  // Taken before the start, so that the final comparison can show that neither of the two started
  // threads is left.
  const int before = testsupport::ProcessThreadCount();
  manager.Start();
  EXPECT_TRUE(manager.Running());
  // Collection happens on the manager's own thread, so the test polls for it with a generous limit
  // and does not call GC itself.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return manager.Count() == 0; }, 30s));
  manager.Start();  // a second start ends the first thread
  manager.Stop();
  EXPECT_FALSE(manager.Running());
  // Polled as well, because the system may list an ended thread for a moment longer.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessThreadCount() <= before; }, 5s));
}

TEST(OverlayManager, TheEngineStartsItAndItsShutdownEndsItWithItsChannels) {
  // Set before the engine starts, so that the whole start-up runs with this value.
  setenv("WEX_UPNP", "off", 1);
  ASSERT_EQ(QVL_InitializeEx(0, nullptr, 0, true), 0u);
  CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->Running());
  // Left in on purpose: the shutdown has to end the thread and also empty the manager. The manager
  // object itself outlives the shutdown, which is why the pointer can still be asked afterwards.
  manager->Add(ChannelOf(1, 10, kRoot));
  QVL_Finalize();
  EXPECT_FALSE(manager->Running());
  EXPECT_EQ(manager->Count(), 0u);
}

// A family of four qualities on the imitation; the host watches the 2000 kbps member.
class OverlaySwitching : public ::testing::Test {
 protected:
  // One call of the switch hook, with the arguments the tests compare.
  struct Call {
    QVL_CHANNEL_HANDLE handle;
    std::u16string ipv4;
    uint16_t port;
    uint64_t chid;
    bool notify;
    uint32_t flags;
  };
  // One call of the host's callback. The tests compare the handle and context to see that the host
  // gets back what it registered.
  struct Event {
    void* context;
    QVL_CHANNEL_HANDLE handle;
    uint16_t event;
    void* data;
  };

  // The server starts first because its port goes into the channel's entry. Ids 100 to 103 carry
  // 800, 2000, 4000 and 8000 kbps, so the watched 101 has one member below it and two above.
  void SetUp() override {
    ASSERT_TRUE(server.Start("127.0.0.1"));
    ChannelListResExBody family;
    const uint16_t rates[] = {800, 2000, 4000, 8000};
    for (uint64_t i = 0; i < 4; ++i) {
      ChannelListEntryEx entry;
      entry.ipv4 = "127.0.0.2";
      entry.port = 3300;
      entry.chid = 100 + i;
      entry.pchid = kRoot;
      entry.rchid = kRoot;
      entry.settings.qV = rates[i];
      family.entries.push_back(entry);
    }
    server.SetChannelList(family);
    // With fast shift at 0 a switch goes to the direct neighbour: from 2000 up to 102 first, never
    // straight to 103.
    ASSERT_EQ(params.Parse("<QVL_PARAM><QVL_ADAPTIVE_STREAMING_FAST_SHIFT>0</QVL_ADAPTIVE_STREAMING_FAST_SHIFT>"
                           "<QVL_ADAPTIVE_STREAMING>1</QVL_ADAPTIVE_STREAMING></QVL_PARAM>"),
              0u);

    auto channel = ChannelOf(kOwn, kRoot, kRoot);
    channel->EditServerEntry().ipv4 = u"127.0.0.1";
    channel->EditServerEntry().port = server.port();
    QVL_CHANNEL_INFO info{};
    // The own rate from which the walk looks for higher or lower members.
    info.qV = 2000;
    ASSERT_TRUE(channel->Info().SetChannelInfo(&info, 0));
    channel->SetHostCallback(&OverlaySwitching::HostCallback, this);
    // Ownership moves to the handle table on the next line. This pointer lets the tests reach the
    // channel's state and statistics while the table keeps it.
    own = channel.get();
    handle = handles.Register(std::move(channel));

    CQVLOverlayManager::Options options;
    options.sleep = [](std::chrono::milliseconds) {};
    options.params = &params;
    // Above the family's highest rate of 8000, so bandwidth does not stop a walk in the tests that
    // use this manager.
    options.downKbps = [] { return 10000u; };
    options.networkMode = [] { return 1; };
    options.cpuLoad = [] { return 0; };
    options.memoryLoad = [] { return 0; };
    manager = std::make_unique<CQVLOverlayManager>(std::move(options));
    manager->SetHostChannels(&host);
    // Stands in for the real switch: it notes the call and refuses the ids in the refused set. The
    // watched channel is left unchanged, so every attempt starts again from 2000 kbps.
    manager->SetSwitchHook([this](QVL_CHANNEL_HANDLE h, const std::u16string& ipv4, const std::u16string&,
                                  uint16_t port, uint64_t chid, bool notify, uint32_t flags) {
      calls.push_back({h, ipv4, port, chid, notify, flags});
      return refused.count(chid) != 0 ? kResultInvalidArgument : kResultOk;
    });
  }

  // The callback is a plain function, so the fixture registers itself as the context and is
  // recovered from it here.
  static uint32_t HostCallback(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data) {
    static_cast<OverlaySwitching*>(context)->events.push_back({context, handle, event, data});
    return 0;
  }

  std::vector<uint64_t> Switched() const {
    std::vector<uint64_t> ids;
    for (const Call& call : calls) ids.push_back(call.chid);
    return ids;
  }
  // Counts the family queries that reached the server, which shows whether an attempt was cut
  // short before asking.
  size_t Asked() const { return server.Messages(QvlMsg::QVL_CHANNEL_LIST_REQ_EX).size(); }

  // Order matters here: members are built from top to bottom and destroyed in reverse. The
  // parameters are built from the settings and the host view from the handles, and the manager,
  // which is given pointers to the parameters and the host view, goes before them.
  QvlServerImitation server;
  CQVLSettings settings;
  CQVLSysParam params{settings};
  ChannelHandles handles{ChannelHandles::Options{[] { return true; }, [](std::chrono::milliseconds) {}}};
  HandleTableChannels host{handles};
  std::unique_ptr<CQVLOverlayManager> manager;
  CQVLChannel* own = nullptr;
  QVL_CHANNEL_HANDLE handle = nullptr;
  std::set<uint64_t> refused;
  std::vector<Call> calls;
  std::vector<Event> events;
};

TEST_F(OverlaySwitching, ByItselfUpAndDownTheHostsHandleTryingTheNextOnFailure) {
  struct Case {
    const char* name;
    bool up;
    std::set<uint64_t> refused;
    std::vector<uint64_t> switched;
    // The switch state afterwards: 0 when a member was taken, 1 when the way up is exhausted, -1
    // when the way down is. Going down from 2000 there is only 100 to try, so refusing it gives
    // -1.
    int32_t state;
  } cases[] = {
      {"up", true, {}, {102}, 0},
      {"up, the next when a switch fails", true, {102}, {102, 103}, 0},
      {"down", false, {}, {100}, 0},
      {"down, every switch failed", false, {100}, {100}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    refused = c.refused;
    // Cleared for each case, because an exhausted direction left by an earlier one would keep the
    // walk from running.
    own->SwitchState().store(0);
    // The result is 0 even when every switch fails; the outcome is found in the switch state.
    EXPECT_EQ(manager->CheckSwitching(c.up), 0u);
    EXPECT_EQ(Switched(), c.switched);
    for (const Call& call : calls) {
      EXPECT_EQ(call.handle, handle);
      EXPECT_EQ(call.ipv4, u"127.0.0.2");
      EXPECT_EQ(call.port, 3300);
      EXPECT_TRUE(call.notify);
      EXPECT_EQ(call.flags, 1u);
    }
    EXPECT_EQ(own->SwitchState().load(), c.state);
    // With the option at 1 the manager switches by itself and sends the host no request event.
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(OverlaySwitching, InNetworkModeOneEverySecondCycleWithoutBufferingGoesUp) {
  // The first cycle only counts; the second reaches the every-second-cycle rule and goes up.
  manager->RunCycle();
  EXPECT_TRUE(calls.empty());
  manager->RunCycle();
  EXPECT_EQ(Switched(), (std::vector<uint64_t>{102}));
  EXPECT_TRUE(manager->LastUp());
  // One buffering event within 30 s: neither way.
  own->Statistics().AddBuffering(500);
  // Four cycles include two at which a switch would be due, so the unchanged number of calls is
  // caused by the buffering and not by the count.
  for (int i = 0; i < 4; ++i) manager->RunCycle();
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(OverlaySwitching, OptionZeroAsksTheHostAndOtherValuesDoNothing) {
  // With this option the manager picks the direction and leaves the switch to the host: one event
  // per attempt, without data, and no call of the hook.
  manager->SetAdaptiveOption(CQVLOverlayManager::kAdaptiveAskHost);
  manager->CheckSwitching(true);
  manager->CheckSwitching(false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, QVL_EVENT_SWITCH_UP);
  EXPECT_EQ(events[1].event, QVL_EVENT_SWITCH_DOWN);
  for (const Event& event : events) {
    EXPECT_EQ(event.handle, handle) << "the host's own handle";
    EXPECT_EQ(event.context, this);
    EXPECT_EQ(event.data, nullptr);
  }
  EXPECT_TRUE(calls.empty());

  events.clear();
  manager->SetAdaptiveOption(7);
  manager->CheckSwitching(true);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(calls.empty());
  // Nothing taken: the walk ended, and the next attempt up does not ask the server.
  EXPECT_EQ(own->SwitchState().load(), 1);
  // Earlier attempts in this test have asked the server already, so what follows is measured
  // against this count.
  const size_t asked = Asked();
  manager->CheckSwitching(true);
  EXPECT_EQ(Asked(), asked);
  manager->CheckSwitching(false);  // the other direction still runs, and resets the state
  EXPECT_EQ(Asked(), asked + 1);
  EXPECT_EQ(own->SwitchState().load(), -1);

  // Off: nothing at all.
  manager->SetAdaptiveOption(CQVLOverlayManager::kAdaptiveOff);
  // The state is -1 here, which would let an attempt up query the server, so the unchanged count
  // is the work of the option alone.
  manager->CheckSwitching(true);
  EXPECT_EQ(Asked(), asked + 1);
}

TEST_F(OverlaySwitching, WithoutItsHookTheSwitchFails) {
  CQVLOverlayManager::Options options;
  options.params = &params;
  options.downKbps = [] { return 10000u; };
  CQVLOverlayManager unjoined(std::move(options));
  unjoined.SetHostChannels(&host);
  // Both higher members, 4000 and 8000, lie within the 10000 kbps and are tried. Without a hook
  // each try fails, and the way up ends as exhausted.
  unjoined.CheckSwitching(true);
  EXPECT_EQ(own->SwitchState().load(), 1) << "every member tried and failed";
}

TEST_F(OverlaySwitching, LackOfBandwidthKeepsTheStateForTheNextAttempt) {
  CQVLOverlayManager::Options options;
  options.params = &params;
  // One short of the 4000 kbps that the next higher member needs.
  options.downKbps = [] { return 3999u; };
  CQVLOverlayManager slow(std::move(options));
  slow.SetHostChannels(&host);
  slow.CheckSwitching(true);
  EXPECT_EQ(own->SwitchState().load(), 0);
  EXPECT_EQ(Asked(), 1u);
  // Lack of bandwidth may pass, so it does not mark the direction as exhausted. The state stays 0
  // and the second attempt queries the server again, unlike after a walk that tried everything.
  slow.CheckSwitching(true);
  EXPECT_EQ(Asked(), 2u);
}

// The host watches 101 (parent 50); the family's lowest quality is held by 100 and 103.
TEST(OverlayPeerFarm, OpensTheLowestQualityMemberOnceAndCollectsItWhenIdle) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  ChannelListResExBody family;
  struct Member {
    uint64_t chid, pchid;
    uint16_t kbps;
  } members[] = {{100, 60, 800}, {101, 50, 2000}, {102, 70, 4000}, {103, 80, 800}};
  for (const Member& member : members) {
    ChannelListEntryEx entry;
    entry.ipv4 = "127.0.0.2";
    entry.port = 3300;
    entry.chid = member.chid;
    entry.pchid = member.pchid;
    entry.rchid = kRoot;
    entry.settings.qV = member.kbps;
    family.entries.push_back(entry);
  }
  server.SetChannelList(family);
  ChannelHandles handles{ChannelHandles::Options{[] { return true; }, [](std::chrono::milliseconds) {}}};
  auto watched = ChannelOf(kOwn, 50, kRoot);
  watched->EditServerEntry().ipv4 = u"127.0.0.1";
  watched->EditServerEntry().port = server.port();
  // The watched channel's password is the one that opening a farmed member must be given; the fake
  // open below checks it.
  watched->SetPassword("entry");
  handles.Register(std::move(watched));
  HandleTableChannels host{handles};

  wex::ManualSteadyClock clock;
  CQVLOverlayManager::Options options = QuietOptions(clock);
  std::vector<uint64_t> opened;
  std::set<uint64_t> refused{100};
  options.open = [&](CQVLChannel& channel, const std::u16string& ipv4, const std::u16string&, uint16_t port,
                     uint64_t chid, const std::string& password) {
    opened.push_back(chid);
    EXPECT_EQ(ipv4, u"127.0.0.2");
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(password, "entry");
    // The ids are set here because the fake opens nothing. The manager finds the channel by them
    // afterwards, and the next check recognises it as farmed already.
    channel.SetChannelIds(chid, chid == 100 ? 60 : 80, kRoot);
    return refused.count(chid) != 0 ? kResultInvalidArgument : kResultOk;
  };
  CQVLOverlayManager manager(std::move(options));
  manager.SetHostChannels(&host);

  // 100 cannot be opened, so 103 is; 101 is watched and 102 is not the lowest.
  manager.CheckPeerFarm();
  // A refusal does not end the check: 100 is tried first, fails and is not kept, and the walk goes
  // on to 103.
  EXPECT_EQ(opened, (std::vector<uint64_t>{100, 103}));
  EXPECT_EQ(manager.Count(), 1u);
  EXPECT_TRUE(manager.Find(103));
  // Farmed already; 100 opens now.
  refused.clear();
  manager.CheckPeerFarm();
  EXPECT_EQ(opened, (std::vector<uint64_t>{100, 103, 100}));
  EXPECT_EQ(manager.Count(), 2u);
  manager.CheckPeerFarm();
  // Both lowest members are held by now, so a further check opens nothing.
  EXPECT_EQ(opened.size(), 3u);
  // Nobody draws from them.
  clock.Advance(120001 * kMs);
  manager.GC();
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(OverlayExports, TheFamilyGivesOneEntryPerVerticalResolution) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  ChannelListResExBody family;
  const uint16_t heights[] = {1080, 720, 480};
  for (uint64_t i = 0; i < 3; ++i) {
    ChannelListEntryEx entry;
    entry.ipv4 = "127.0.0.2";
    entry.port = 3300;
    entry.chid = 100 + i;
    entry.pchid = kRoot;
    entry.rchid = kRoot;
    // The rate is four times the height, giving 4320, 2880 and 1920, so each entry can be
    // recognised by its rate as well.
    entry.settings = {static_cast<uint16_t>(heights[i] * 16 / 9), heights[i], static_cast<uint16_t>(heights[i] * 4),
                      30, 2, 4, 128};
    family.entries.push_back(entry);
  }
  server.SetChannelList(family);

  auto channel = ChannelOf(kOwn, kRoot, kRoot);
  channel->EditServerEntry().ipv4 = u"127.0.0.1";
  channel->EditServerEntry().port = server.port();
  QVL_CHANNEL_INFO info{};
  info.resV = 720;
  info.qV = 2880;
  std::strcpy(info.uniqid, "own-program");
  std::strcpy(info.svctype, "live");
  info.bropt = 0x42;
  ASSERT_TRUE(channel->Info().SetChannelInfo(&info, 0));
  channel->SetPassword("twelve-chars");
  QVL_CHANNEL_HANDLE handle = ChannelHandles::GetInstance().Register(std::move(channel));
  // The exports take no manager argument, so the process-wide one is created before they are
  // called.
  CQVLOverlayManager::GetInstance();

  std::vector<QVL_CHANNEL_LIST_ENTRY> entries(4);
  // A recognisable fill makes untouched entries visible: a chid that still reads as all 0x5A bytes
  // was not written.
  std::memset(entries.data(), 0x5A, entries.size() * sizeof(QVL_CHANNEL_LIST_ENTRY));
  // A count of 0 or a null buffer still returns the number of entries, 3, so a host can ask for
  // the size first and allocate afterwards.
  EXPECT_EQ(QVL_GetChannelList(handle, entries.data(), 0), 3);
  EXPECT_EQ(entries[0].chid, 0x5A5A5A5A5A5A5A5Aull) << "nothing written with a count of 0";
  EXPECT_EQ(QVL_GetChannelList(handle, nullptr, 4), 3);
  // The server lists 1080, 720 and 480. The result is 720 from the own channel, then 480 and 1080,
  // with the listed members in the reverse of the server's order. The fourth slot stays as it was.
  ASSERT_EQ(QVL_GetChannelList(handle, entries.data(), 4), 3);
  // The own channel goes before the first lower resolution; the server's 720 is left out.
  EXPECT_EQ(entries[0].chid, kOwn);
  EXPECT_EQ(entries[1].chid, 102u);
  EXPECT_EQ(entries[2].chid, 100u);
  EXPECT_EQ(entries[3].chid, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(std::u16string(entries[0].server), u"127.0.0.1");
  EXPECT_EQ(std::u16string(entries[1].server), u"127.0.0.2");
  EXPECT_EQ(entries[0].port, server.port());
  EXPECT_STREQ(entries[0].uniqid, "own-program");
  EXPECT_STREQ(entries[0].svctype, "live");
  EXPECT_EQ(entries[0].bropt, 0x42u);
  // Compared by length because the twelve characters are read as a fixed field, without relying on
  // a terminator.
  EXPECT_EQ(std::string(entries[0].pwd, 12), "twelve-chars");
  EXPECT_EQ(entries[0].resV, 720);
  EXPECT_EQ(entries[1].resV, 480);
  EXPECT_EQ(entries[2].resV, 1080);
  EXPECT_EQ(entries[2].qV, 4320);
  EXPECT_EQ(entries[1].uniqid[0], '\0');
  // Program id and password come from the own channel's data; the entries taken from the server's
  // list have them empty.
  EXPECT_EQ(std::string(entries[1].pwd, 12), std::string(12, '\0'));
  // The handle was registered in the process-wide table, so it is cleared for the tests that
  // follow.
  QVL_ClearChannelCollection();
}

TEST(OverlayExports, InvalidHandles) {
  // A cell that was never registered: its address is not null, yet it must be turned away just as
  // null is.
  QVL_CHANNEL_CELL empty{};
  for (QVL_CHANNEL_HANDLE handle : {static_cast<QVL_CHANNEL_HANDLE>(nullptr), &empty}) {
    QVL_CHANNEL_LIST_ENTRY entry;
    std::memset(&entry, 0x5A, sizeof entry);
    EXPECT_EQ(QVL_GetChannelList(handle, &entry, 1), 0);
    EXPECT_EQ(entry.chid, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(QVL_DoSelfCheck(handle), 0u);
  }
  EXPECT_EQ(QVL_InformPeerInfo(), 0u);
}

// The report runs, and from then on every period the system parameters give.
TEST(OverlayExports, ThePeerReportTaskRunsTheReport) {
  int reports = 0;
  CQVLSettings settings;
  CQVLSysParam params(settings);
  params.Parse("<QVL_PARAM><QVL_PERIOD_INFORM_PEER_INFO>7</QVL_PERIOD_INFORM_PEER_INFO></QVL_PARAM>");
  // The task starts with period 0, so its first run is not held back by the configured period.
  // That run then takes over the 7 from the parameters.
  CQVLTaskInformPeer task(0, params, [&] { ++reports; });
  // Ticks are milliseconds while the period is in seconds, so a period of 7 is over after 7000
  // ticks.
  uint64_t tick = 1000000;
  CWexTaskManager runner([&] { return tick; });
  runner.AddTask(&task);
  runner.RunDueTasks();  // a period before its first run
  runner.RunDueTasks();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(task.period, 7);
  // The tick has not moved since the first report, so the new period holds the task back.
  runner.RunDueTasks();
  EXPECT_EQ(reports, 1);
  tick += 7000;
  runner.RunDueTasks();
  EXPECT_EQ(reports, 2);
  // The runner was given the address of a local task, so the task is taken out before it goes out
  // of scope.
  runner.RemoveTask(&task);
}

TEST(OverlayExports, TheAdaptiveOptionReachesTheManager) {
  CQVLOverlayManager& manager = CQVLOverlayManager::GetInstance();
  // The number is passed on as it is, even 5, which has no meaning of its own here, while the
  // on/off export maps true to 1 and false to -1.
  QVL_SetAdaptiveOption(0);
  EXPECT_EQ(manager.AdaptiveOption(), 0);
  QVL_EnableAdaptive(false);
  EXPECT_EQ(manager.AdaptiveOption(), -1);
  QVL_EnableAdaptive(true);
  EXPECT_EQ(manager.AdaptiveOption(), 1);
  QVL_SetAdaptiveOption(5);
  EXPECT_EQ(manager.AdaptiveOption(), 5);
}

TEST(OverlayExports, ChildrenStatusEndsWithTheOverlayChannels) {
  CQVLOverlayManager::GetInstance().Add(ChannelOf(7, 10, kRoot));
  char buffer[16];
  // Filled with a visible character so that the comparison as a string depends on the export
  // writing the terminator itself.
  std::memset(buffer, 'x', sizeof buffer);
  QVL_GetChildsStatusA(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "\r\n");
  // The manager is shared by the whole process, so the channel added here must not be left for
  // other tests.
  CQVLOverlayManager::GetInstance().RemoveAll();
}

// The self check leaves the channel's own server out.
TEST(OverlaySelfCheck, ChecksEveryParentButTheOwnServer) {
  using namespace testing_parents;
  // Two servers on different loopback addresses, so that one can act as the channel's own server
  // and the other as a peer parent.
  QvlServerImitation server, peer_parent;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  ASSERT_TRUE(peer_parent.Start("127.0.0.2"));
  ParentsChannel channel(server.port());
  CQVLPeerParents parents(&channel);
  channel.parents = &parents;
  const int64_t from = server.Media()->last_sequence() - 40;
  channel.request_sequence = from;
  // Every substream gets the own server as its candidate, so right after opening there is no
  // parent left to check and the monitor returns 0.
  std::vector<const CQVLPeer*> candidates(kSubStreams, &channel.server);
  ASSERT_EQ(parents.OpenAllStreams(channel.Streams(), candidates, from), kResultOk);
  EXPECT_EQ(parents.MonitorPeerParents(), 0);
  CQVLPeer peer = channel.Peer(u"127.0.0.2", peer_parent.port());
  // Moves one substream to the peer and leaves the others on the own server, so exactly one parent
  // is checked.
  ASSERT_EQ(parents.RestoreParent(channel.in_streams[1].get(), {&peer}), kResultOk);
  EXPECT_EQ(parents.MonitorPeerParents(), 1);
  parents.Stop();
}

}  // namespace
}  // namespace qvl
