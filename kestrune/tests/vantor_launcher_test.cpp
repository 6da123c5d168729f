// The launcher against real locks, windows and sockets of this process: the agent's
// parameter string, the receive-port probe, the keep-alive rule, the old agent's status
// probe and what SendData hands a window.
#include "launcher/vantor_launcher.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "host/agent_param.h"
#include "launcher/agent_windows.h"
#include "launcher/update_check.h"
#include "launcher_env.h"
#include "param/sys_param.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "update/am_update.h"
#include "wex/locks.h"

namespace {

// A listener on 127.0.0.1:port, or -1 when someone else has the port already.
int HoldPort(uint16_t port) {
  // Close-on-exec keeps the socket out of child processes, which would otherwise go on holding the
  // port after this process closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the same answer each time and counts the questions, so a test can tell a check that found
// nothing from one that was never asked.
class FixedUpdateCheck : public UpdateCheck {
 public:
  explicit FixedUpdateCheck(int32_t answer) : answer_(answer) {}
  int32_t CheckUpdate() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  int32_t answer_;
};

class LauncherTest : public testing::Test {
 protected:
  AMVantorW MakeLauncher() {
    // The launcher gets pointers to the fixture's members, so a test can change params_ or agent_
    // around it. Its clock is now_ in milliseconds, which moves only when a test sets it.
    return AMVantorW(&params_, &agent_, &update_, LauncherSettings{scratch_.path() / "install"}, [this] { return now_.load(); });
  }
  LauncherScratch scratch_;
  AMSysParam params_;
  AgentParam agent_;
  FixedUpdateCheck update_{kUpdateNothing};
  std::atomic<uint64_t> now_{1000};
};

TEST_F(LauncherTest, ParameterStringCarriesTheRecordTheSettingsAndTheManagersPort) {
  AMVantorW launcher = MakeLauncher();
  // The probed port depends on what is free on this machine, so the expected string is built from
  // the launcher's own answer. The cast undoes the signed return type.
  const std::string port = std::to_string(static_cast<uint16_t>(launcher.GetReceivePort(true)));
  EXPECT_EQ(launcher.AgentParameterString(),
            "loglevel=0&s_port=7488&r_port=" + port + "&auth_player=0&check_lib=0&qt=0&a_port=7283");
  agent_.loglevel = 3;
  // As a signed 16-bit value 40000 would read -25536, and that must not show up in the string.
  agent_.s_port = 40000;  // above the signed 16-bit range: still that port
  agent_.a_port = 17283;
  params_.Set(KRN_STM_PLY_AUTH, 1);
  params_.Set(KRN_STM_CHECK_LIB, 1);
  params_.Set(KRN_QUEUE_TIMEGAP_ENABLE, 1);
  AMVantorW changed = MakeLauncher();
  // The first 25 characters end with the "r" of r_port, just before the probed port, which this
  // launcher was not asked for.
  EXPECT_EQ(changed.AgentParameterString().substr(0, 25), "loglevel=3&s_port=40000&r");
  EXPECT_NE(changed.AgentParameterString().find("&auth_player=1&check_lib=1&qt=1&a_port=17283"), std::string::npos);
}

TEST_F(LauncherTest, ReceivePortProbeSkipsPortsInUseAndFallsBackToTheConfiguredOne) {
  std::vector<int> held;
  // HoldPort may give -1 for a port that another process has. It is in use either way, so the
  // first two ports are out and the lowest possible answer is kFirstReceivePort + 2.
  for (uint16_t port : {kFirstReceivePort, static_cast<uint16_t>(kFirstReceivePort + 1)}) held.push_back(HoldPort(port));
  AMVantorW launcher = MakeLauncher();
  const uint16_t probed = static_cast<uint16_t>(launcher.GetReceivePort(true));
  EXPECT_GE(probed, kFirstReceivePort + 2);
  EXPECT_LT(probed, kFirstReceivePort + kReceivePortCount);
  // Asking with false repeats the port found by the probe before it.
  EXPECT_EQ(static_cast<uint16_t>(launcher.GetReceivePort(false)), probed);

  // With the rest of the range taken as well, the probe finds nothing and the new launcher falls
  // back to agent_.r_port.
  for (int i = 2; i < kReceivePortCount; ++i) held.push_back(HoldPort(static_cast<uint16_t>(kFirstReceivePort + i)));
  EXPECT_FALSE(AMVantorW::IsAvailablePort(probed));
  AMVantorW crowded = MakeLauncher();
  EXPECT_EQ(static_cast<uint16_t>(crowded.GetReceivePort(true)), agent_.r_port);
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(LauncherTest, KeepAliveAllowsThreePeriodsOfSilenceOnTheWideTick) {
  auto hls = platform::InstanceLock::TryAcquire("__ORVEL_HLS_AGENT__");
  ASSERT_TRUE(hls);
  // A period of 10 seconds allows 30000 ms of silence. The limit itself still counts as alive;
  // 30001 ms does not.
  params_.Set(KRN_STM_KEEPALIVE_PERIOD, 10);
  struct Case {
    uint64_t heard;
    uint64_t now;
    bool alive;
  };
  // This is 4294967196, so 20000 ms later the tick is 4294987196. A 32-bit tick would have started
  // again and shown 19900.
  const uint64_t near_wrap = (uint64_t{1} << 32) - 100;
  const Case cases[] = {
      {5000, 5000 + 30000, true},
      {5000, 5000 + 30001, false},
      {near_wrap, near_wrap + 20000, true},  // past 2^32 ms: no wrap, still alive
      {near_wrap, near_wrap + 30001, false},
  };
  for (const Case& c : cases) {
    AMVantorW launcher = MakeLauncher();
    // The order matters: SetStatusEx stamps the report with the current clock, so the clock is set
    // to the time of the report first and moved on afterwards.
    now_ = c.heard;
    launcher.SetStatusEx(0, "net", "child");
    EXPECT_EQ(launcher.last_heard_tick(), c.heard);
    now_ = c.now;
    EXPECT_EQ(launcher.IsLaunched(kAgentHls), c.alive) << c.now - c.heard;
    // Only the HLS lock is held, yet DASH gets the same answer: both kinds are served by one
    // agent.
    EXPECT_EQ(launcher.IsLaunched(kAgentDash), c.alive) << c.now - c.heard;
  }
  // Without the agent's lock nothing runs, however fresh the report.
  hls.reset();
  AMVantorW launcher = MakeLauncher();
  launcher.SetStatusEx(0, "net", nullptr);
  EXPECT_FALSE(launcher.IsLaunched(kAgentHls));
  EXPECT_FALSE(launcher.IsLaunched(kAgentVesk));
}

TEST_F(LauncherTest, WithoutTheKeepAliveSwitchTheOldAgentsStatusDecides) {
  auto hls = platform::InstanceLock::TryAcquire("__ORVEL_HLS_AGENT__");
  ASSERT_TRUE(hls);
  // Turns the keep-alive rule off, so that the launcher asks the old agent over HTTP instead.
  params_.Set(KRN_STM_USE_HLS, 0);
  httplib::Server old_agent;
  std::string body;
  // The body is written by the test and read on the server's thread.
  std::mutex body_lock;
  old_agent.Get("/live/status/prgmid=0", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(body_lock);
    res.set_content(body, "text/plain");
  });
  // Binding before the thread starts makes the port known here without waiting for the server.
  const int port = old_agent.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { old_agent.listen_after_bind(); });

  struct Case {
    bool old_agent_runs;
    std::string body;
    bool alive;
  };
  // The answer has to be exactly "IAA" in either case; a line break or a missing letter fails. In
  // the last case the body is right but the old agent's lock is missing, so the HLS lock held
  // above is not enough.
  const Case cases[] = {
      {true, "IAA", true}, {true, "iaa", true}, {true, "IAA\n", false}, {true, "", false}, {true, "IA", false},
      {false, "IAA", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<platform::InstanceLock> old_lock;
    // Released at the end of each round, so a case starts without the lock of the one before.
    if (c.old_agent_runs) old_lock = platform::InstanceLock::TryAcquire("__ORVEL_QVL_AGENT__");
    {
      std::lock_guard lock(body_lock);
      body = c.body;
    }
    AMVantorW launcher = MakeLauncher();
    // The field is signed: a port such as 40000 is stored as -25536 and has to be read back as
    // unsigned.
    launcher.statusPort = static_cast<int16_t>(port);
    now_ = 1u << 30;  // long silent: the keep-alive rule is not asked
    EXPECT_EQ(launcher.IsLaunched(kAgentHls), c.alive) << c.body;
  }
  // listen_after_bind returns only after stop, so joining first would hang.
  old_agent.stop();
  serving.join();
}

TEST_F(LauncherTest, UpdateWaitsWhileAnAgentRunsAndLaunchStopsForAnUpdate) {
  FixedUpdateCheck running(kUpdateRunning);
  AMVantorW launcher = MakeLauncher();
  // Replaces the check that MakeLauncher passed in.
  launcher.SetUpdateCheck(&running);
  {
    auto webrtc = platform::InstanceLock::TryAcquire("__ORVEL_WEBRTC_AGENT__");
    // The held lock answers for the check: Update reports nothing to do without asking, as the
    // count of 0 shows. The lock goes at the end of this block.
    EXPECT_EQ(launcher.Update(), kUpdateNothing);
    EXPECT_EQ(running.calls, 0);
  }
  EXPECT_EQ(launcher.Update(), kUpdateRunning);
  EXPECT_EQ(launcher.Launch(kAgentHls), kLaunchUpdating);  // nothing is started
  EXPECT_TRUE(launcher.IsIdle());
  // With the mode at 0 Launch no longer asks the check and goes straight on to the start.
  params_.Set(KRN_UPDATE_MODE, 0);
  // The install folder is empty: the start itself fails.
  EXPECT_EQ(launcher.Launch(kAgentHls), kLaunchFailed);
  // One question came from Update and one from the first Launch; the Launch with the mode at 0
  // added none.
  EXPECT_EQ(running.calls, 2);
}

// An update server that takes connections and never answers.
class SilentServer {
 public:
  // port_ is declared before fd_ and so is initialised first, which HoldPort(port_) relies on. The
  // thread starts in the body, when the lock and the list it uses exist.
  SilentServer() : port_(testsupport::FreeLoopbackPort()), fd_(HoldPort(port_)) {
    if (fd_ >= 0) thread_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(lock_);
        // The connection is kept open and never read. Closing it would give the client an error at
        // once instead of a wait.
        clients_.push_back(client);
      }
    });
  }
  // Shutdown wakes the blocked accept, which ends the thread's loop. The descriptor is closed only
  // after the join, so its number cannot be reused under the thread, and the client list then
  // needs no lock.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int client : clients_) ::close(client);
  }
  bool ok() const { return fd_ >= 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t accepted() {
    std::lock_guard lock(lock_);
    return clients_.size();
  }

 private:
  uint16_t port_;
  int fd_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> clients_;
};

// What the routes ask of the launcher is answered at once while a create waits for its
// update check on an update server that never answers.
TEST_F(LauncherTest, RoutesAreAnsweredWhileALaunchWaitsOnASilentUpdateServer) {
  SilentServer server;
  ASSERT_TRUE(server.ok());
  AMVantorW launcher = MakeLauncher();
  UpdateSettings settings;
  settings.server = server.url();
  settings.updater_folder = scratch_.path() / "update";
  // Launcher and updater refer to each other: the updater asks whether the launcher is idle, and
  // the launcher asks it for the check. Both have to live until the create thread is joined.
  AMUpdateW updater(settings, &params_, [&launcher] { return launcher.IsIdle(); }, nullptr);
  launcher.SetUpdateCheck(&updater);
  params_.Set(KRN_UPDATE_MODE, 1);
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{0};
  std::thread create([&] {
    result = launcher.Launch(kAgentHls);
    done = true;
  });
  // An accepted connection shows that the create is inside its check, so the calls below really
  // compete with it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.accepted() > 0; }, std::chrono::seconds(30)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher.IsLaunched(kAgentDash));
  EXPECT_FALSE(launcher.SendData(kAgentHls, "?prgmid=1"));
  launcher.SetStatusEx(0, "net", "child");
  EXPECT_EQ(updater.CheckUpdate(), kUpdateRunning) << "one check at a time";
  EXPECT_FALSE(launcher.IsIdle());
  // All five calls share this limit, so one that waited for the check would use it up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Had the create already ended, the quick answers above would prove nothing.
  EXPECT_FALSE(done.load()) << "the create still waits for its check";
  // The server is still up and silent here, so the create comes back only because the check gives
  // up by itself.
  create.join();
  EXPECT_EQ(result.load(), kLaunchFailed) << "no update, and nothing to start in the empty folder";
  EXPECT_TRUE(launcher.IsIdle());
}

// A window of this process in slot 1 of a handle block, served on a thread of its own.
// Like an agent it answers 0 to what it takes and refuses (1) a text that begins "refuse".
class ServedWindow {
 public:
  explicit ServedWindow(const char* block) : endpoint_(platform::WindowEndpoint::Create()), loop_(endpoint_.get()) {
    // Runs on the loop's thread, so the list is guarded against received(). Refused messages are
    // recorded as well, before the answer is chosen.
    loop_.SetMessageHandler([this](const platform::WindowMessage& m) -> int64_t {
      std::lock_guard lock(lock_);
      received_.push_back(m);
      return m.data.rfind("refuse", 0) == 0 ? 1 : 0;
    });
    slots_ = static_cast<uint32_t*>(block_.Open(block, kHandleBlockSize));
    // The handle is published only when the endpoint exists and the handler is set. The store is
    // atomic because the block is shared memory that others may read at the same moment.
    std::atomic_ref<uint32_t>(slots_[1]).store(endpoint_->handle());
    thread_ = std::thread([this] { loop_.Run(); });
  }
  ~ServedWindow() {
    // Quit is posted so that it runs on the loop's own thread; the join then makes sure that no
    // handler still uses the members being destroyed.
    loop_.Post([this] { loop_.Quit(0); });
    thread_.join();
  }
  std::vector<platform::WindowMessage> received() {
    std::lock_guard lock(lock_);
    return received_;
  }

 private:
  std::unique_ptr<platform::WindowEndpoint> endpoint_;
  platform::MessageLoop loop_;
  CWexSharedMemW block_{false};
  uint32_t* slots_ = nullptr;
  std::mutex lock_;
  std::vector<platform::WindowMessage> received_;
  std::thread thread_;
};

TEST_F(LauncherTest, SendDataHandsTheQueryWithItsTerminatorToTheAgentsWindow) {
  AMVantorW launcher = MakeLauncher();
  EXPECT_FALSE(launcher.SendData(kAgentHls, "http://127.0.0.1/hls/create?a=1&b=2")) << "no agent runs";

  auto hls = platform::InstanceLock::TryAcquire("__ORVEL_HLS_AGENT__");
  ServedWindow window(kHlsHandleBlock);
  EXPECT_TRUE(launcher.SendData(kAgentHls, "http://127.0.0.1/hls/create?a=1&b=2"));
  // Only the HLS lock and block exist, so a DASH query reaches this same window, while the vesk
  // one below finds no agent.
  EXPECT_TRUE(launcher.SendData(kAgentDash, "protocol=dash"));
  EXPECT_TRUE(launcher.SendData(kAgentHls, "?x=1?y=2"));
  EXPECT_FALSE(launcher.SendData(kAgentVesk, "?a=1"));
  EXPECT_FALSE(launcher.SendData(kAgentHls, "?refuse=1")) << "the agent refused it";
  const std::vector<platform::WindowMessage> received = window.received();
  // The three accepted queries and the refused one; the vesk query and the one sent before the
  // lock was held never arrived.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].message, platform::WM_COPYDATA);
  // What follows the first "?" is sent: 7 characters plus the terminator make 8. The length is
  // given because a string built from the literal alone would stop at the zero.
  EXPECT_EQ(received[0].data, std::string("a=1&b=2\0", 8));
  // Without a "?" the whole text goes out, 13 characters and the terminator.
  EXPECT_EQ(received[1].data, std::string("protocol=dash\0", 14));
  // Only the first "?" separates; the second belongs to the query.
  EXPECT_EQ(received[2].data, std::string("x=1?y=2\0", 8));
}

TEST_F(LauncherTest, ShutdownClosesServedWindowsAndSkipsStaleHandles) {
  CWexSharedMemW old_block(false);
  auto* old_slots = static_cast<uint32_t*>(old_block.Open(kOldAgentHandleBlock, kHandleBlockSize));
  ASSERT_NE(old_slots, nullptr);
  old_slots[0] = 0x1234567;  // a handle nobody serves any more
  ServedWindow hls(kHlsHandleBlock);
  ServedWindow vesk(kVeskHandleBlock);
  // Two windows are counted over three blocks: the stale handle adds nothing and does not keep the
  // others from being closed.
  EXPECT_EQ(CloseRegisteredAgents(std::chrono::seconds(4)), 2);
  for (ServedWindow* window : {&hls, &vesk}) {
    const std::vector<platform::WindowMessage> received = window->received();
    // Exactly one message each: a window that has accepted the close is not asked again.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, platform::WM_SYSCOMMAND);
    EXPECT_EQ(received[0].wparam, platform::SC_CLOSE);
    EXPECT_EQ(received[0].lparam, -2);
  }
}

}  // namespace
