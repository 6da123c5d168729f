// The streamer program as a child process: one instance per session, creation texts by
// window message, keep-alive and close messages, the status report to a recording
// manager and the settings of its reply, and the ordered end on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "platform/instance_lock.h"
#include "streamer_process.h"
#include "testing/test_ca.h"
#include "testing/update/update_server.h"

namespace {

using namespace std::chrono_literals;
using halvane_test::InOrder;
using halvane_test::RecordingManager;
using halvane_test::Send;
using halvane_test::StreamerFolder;

// The number 1001 stands in all three id fields, so the tests can look for it in the player's
// paths, in /isstart and in the program log alike. The text travels as the payload of WM_COPYDATA.
constexpr char kCreateText[] = "protocol=hls&prgmid=1001&pprgmid=1001&rprgmid=1001&ip=127.0.0.1&deploy=";

// Joins status and body, as in "200 true\n", so that one comparison checks both. A request that
// gets no response gives "no answer", which the SIGTERM test uses to tell that the port is no
// longer served. The client is new on each call, so no connection is carried from one poll to the
// next.
std::string Fetch(uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);
  auto answer = client.Get(path);
  return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
}

TEST(Program, OneInstancePerSession) {
  StreamerFolder folder("halvane-instance");
  auto first = folder.Start(halvane_test::StreamerProgram(), "loglevel=0");
  ASSERT_TRUE(first);
  ASSERT_TRUE(folder.WaitForWindow()) << folder.Output();
  // The lock is asked for from the test's own process, so the name here must match the one the
  // program takes.
  EXPECT_TRUE(platform::IsNamedLockHeld("__ORVEL_HLS_AGENT__"));

  // The second start writes to a log of its own; otherwise the first one's window line would spoil
  // the search for it below.
  auto second = folder.Start(halvane_test::StreamerProgram(), "loglevel=0", "second.log");
  ASSERT_TRUE(second);
  // Finding another instance is an ordinary end, not an error: the exit code is 0. Waiting for it
  // first also makes the log complete, so a text absent from it was never written.
  EXPECT_EQ(second->Wait(60s), 0);
  EXPECT_NE(folder.Output("second.log").find("error existing Mutex"), std::string::npos) << folder.Output("second.log");
  EXPECT_EQ(folder.Output("second.log").find("[Halvane] window"), std::string::npos);
  // A maintenance run does its one thing before the lock, even while one runs.
  auto maintenance = folder.Start(halvane_test::StreamerProgram(), "/DeleteFirewall loglevel=3", "maintenance.log");
  ASSERT_TRUE(maintenance);
  EXPECT_EQ(maintenance->Wait(60s), 0);
  EXPECT_NE(folder.Output("maintenance.log").find("firewall rule \"Orvel HLS Olvenar\" deleted"), std::string::npos)
      << folder.Output("maintenance.log");
  // Neither the refused second start nor the maintenance run may end the instance that holds the
  // lock.
  EXPECT_TRUE(first->running());
}

// The program feeds from the engine; a channel that no server answers fails its feed,
// and the session never starts.
TEST(Program, AChannelNoServerAnswersNeverStarts) {
  StreamerFolder folder("halvane-nochannel");
  auto program = folder.Start(halvane_test::StreamerProgram(), "loglevel=3");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  // The waits below may last up to 60 s each, longer than the watchdog lets a program without
  // feeds live, so keep-alives go on in the background.
  halvane_test::KeepAlivePump keep_alive(*window);
  // The real engine must be in place, or the "false" further down would say nothing about the
  // channel.
  EXPECT_EQ(folder.Output().find("no engine feed"), std::string::npos) << folder.Output();
  // The answer 0 tells that the session was created, not that its channel plays: it comes although
  // no server will ever answer this one.
  EXPECT_EQ(Send(*window, platform::WM_COPYDATA, 0, 0, kCreateText), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return folder.Output().find("create: created") != std::string::npos; }, 60s))
      << folder.Output();
  // The session has to get as far as opening its channel before /isstart is asked; a "false"
  // before that would merely mean that it was too early.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return folder.ProgramLog().find(":open channel[1001]") != std::string::npos; }, 60s, 50ms))
      << folder.ProgramLog();
  EXPECT_EQ(Fetch(folder.player_port(), "/isstart?pprgmid=1001"), "200 false\n");
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
  // The output is read after the exit, so the closing lines are all there to be put in order.
  EXPECT_TRUE(InOrder(folder.Output(), {"termination signal", "engine feed stopped", "closed"})) << folder.Output();
}

TEST(Program, CopyDataCreatesASession) {
  StreamerFolder folder("halvane-copydata");
  auto program = folder.Start(halvane_test::FakeFeedProgram(), "loglevel=3");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  halvane_test::KeepAlivePump keep_alive(*window);

  // The answer tells the manager whether the session exists: a refusal is no success.
  struct Case {
    // A std::string and not a C string, because one case carries a zero byte inside it and the
    // part behind that byte has to be sent too.
    std::string text;
    const char* outcome;
    // 0 when the session exists afterwards, whether created or kept, and 1 for a refusal.
    int64_t answer;
  } cases[] = {
      {"prgmid=5&pprgmid=5&rprgmid=5&ip=10.1.2.3", "create: refused: channel server not allowed", 1},
      {"prgmid=5&pprgmid=x5&rprgmid=5&ip=127.0.0.1", "create: refused: malformed text", 1},
      {"prgmid=5&pprgmid=5&ip=127.0.0.1", "create: refused: malformed text", 1},  // no rprgmid
      // The text ends at its terminator.
      {std::string(kCreateText) + std::string(1, '\0') + "&pprgmid=9", "create: created", 0},
      {kCreateText, "create: kept", 0},
  };
  // The order of the cases matters, since they share one program: "kept" is the outcome of sending
  // kCreateText because the case before it has already created 1001.
  for (const auto& c : cases) {
    EXPECT_EQ(Send(*window, platform::WM_COPYDATA, 0, 0, c.text), c.answer) << c.text;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return folder.Output().find(c.outcome) != std::string::npos; }, 60s))
        << c.outcome << "\n" << folder.Output();
  }
  // The create is answered before there is any media. The fake feed begins to push at its first
  // subscription, so the start has to be polled for.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Fetch(folder.player_port(), "/isstart?pprgmid=1001") == "200 true\n"; }, 60s, 200ms));
  std::string playlist = Fetch(folder.player_port(), "/1001/index.m3u8");
  // The playlist must name an initialization segment, since the media is fragmented MP4 and a
  // player can't decode the fragments without it.
  EXPECT_NE(playlist.find("#EXT-X-MAP:URI=\"init_0.mp4\""), std::string::npos) << playlist;
  // Had the text been read past its zero byte, pprgmid=9 could have taken effect. Session 1001
  // runs and 9 doesn't, so the reading ended at the terminator.
  EXPECT_EQ(Fetch(folder.player_port(), "/isstart?pprgmid=9"), "200 false\n");
  EXPECT_NE(folder.ProgramLog().find("[hls_log] Create: created"), std::string::npos) << folder.ProgramLog();
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
}

// The exchange log and the debug routes are the deployment's to switch on; the ordered
// end logs the server's and each session's release.
TEST(Program, ExchangeLogAndDebugRoutesAreASetting) {
  for (bool on : {false, true}) {
    StreamerFolder folder(on ? "halvane-debug-on" : "halvane-debug-off");
    if (on) {
      // Written before the start, so that the program finds the settings when it comes up. The
      // stream is a temporary and closes at the end of the statement, which puts the whole file on
      // disk by then. The port is the folder's own, because Fetch below asks there.
      std::ofstream(folder.path() / "deployment.json")
          << R"({"allowed_origins": ["http://127.0.0.2:8123"], "channel_servers": ["127.0.0.1"], "player_port": )"
          << folder.player_port() << R"(, "exchange_log": true, "debug_routes": true})";
    }
    auto program = folder.Start(halvane_test::FakeFeedProgram(), "loglevel=3");
    ASSERT_TRUE(program);
    auto window = folder.WaitForWindow();
    ASSERT_TRUE(window) << folder.Output();
    halvane_test::KeepAlivePump keep_alive(*window);
    ASSERT_EQ(Send(*window, platform::WM_COPYDATA, 0, 0, kCreateText), 0);
    // rfind with position 0 tests for a prefix: the status has to be 200 with the routes on and
    // 404 with them off, whatever the body holds.
    EXPECT_EQ(Fetch(folder.player_port(), "/dump").rfind(on ? "200 " : "404 ", 0), 0u) << on;
    // Asked in both rounds, to give the exchange log a request to record. The body is left open,
    // as the session may not have started yet.
    EXPECT_EQ(Fetch(folder.player_port(), "/isstart?pprgmid=1001").rfind("200 ", 0), 0u);
    program->Kill(SIGTERM);
    EXPECT_EQ(program->Wait(60s), 0);
    // Comparing with "on" demands the line in one round and its absence in the other. The request
    // carried pprgmid=1001, but the logged line has the parameter's name without its value.
    EXPECT_EQ(folder.Output().find("GET /isstart?pprgmid 200") != std::string::npos, on) << folder.Output();
    EXPECT_TRUE(InOrder(folder.ProgramLog(), {"[Release] [Destroyed] CreationThread", "[Release] [Destroyed]"}))
        << folder.ProgramLog();
  }
}

// No KeepAlivePump here: the test sends the keep-alives itself, so that it decides when they stop.
// It creates no session either, because the watchdog ends a program that has neither keep-alives
// nor a fed program.
TEST(Program, KeepAliveHoldsTheWatchdogAndCloseRules) {
  StreamerFolder folder("halvane-keepalive");
  auto program = folder.Start(halvane_test::StreamerProgram(), "loglevel=3");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  // Keep-alives for longer than the watchdog's period keep a program without feeds up.
  auto until = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < until) {
    // A keep-alive is answered with 1, unlike the system commands below, which give 0 when
    // handled.
    ASSERT_EQ(Send(*window, kKeepAliveMessage), 1) << folder.Output();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(program->running());
  EXPECT_EQ(folder.Output().find("no keep-alive"), std::string::npos) << folder.Output();
  EXPECT_NE(folder.ProgramLog().find("get keep_alive"), std::string::npos);
  // The window's own close only minimises; the screen saver is refused.
  EXPECT_EQ(Send(*window, platform::WM_SYSCOMMAND, platform::SC_CLOSE, 0), 0);
  EXPECT_EQ(Send(*window, platform::WM_SYSCOMMAND, kScScreenSave, 0), 0);
  // Still answered after both commands, so neither of them has closed the window. This is also the
  // last keep-alive, from which the silence begins.
  EXPECT_EQ(Send(*window, kKeepAliveMessage), 1);
  EXPECT_NE(folder.Output().find("minimised"), std::string::npos) << folder.Output();
  // Then no keep-alive: the program ends by itself.
  EXPECT_EQ(program->Wait(120s), 0) << folder.Output();
  // The watchdog closes with -1, the same code as the end on SIGTERM; -2 belongs to the close with
  // a warning in the next test.
  EXPECT_TRUE(InOrder(folder.Output(), {"minimised", "tray icon removed", "no keep-alive and no program fed",
                                        "close(-1)", "closed"}))
      << folder.Output();
}

TEST(Program, CloseWithWarningEnds) {
  StreamerFolder folder("halvane-close");
  auto program = folder.Start(halvane_test::StreamerProgram(), "loglevel=0");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  // The last argument makes the difference: SC_CLOSE with 0 minimises the window, with -2 it ends
  // the program.
  EXPECT_EQ(Send(*window, platform::WM_SYSCOMMAND, platform::SC_CLOSE, -2), 0);
  EXPECT_EQ(program->Wait(60s), 0);
  // The Korean line is the warning that all broadcasts now being watched will end. It has to
  // appear before the close itself.
  EXPECT_TRUE(InOrder(folder.Output(), {"현재 시청 중인 모든 방송이 종료됩니다.", "close(-2)", "closed"}))
      << folder.Output();
}

TEST(Program, StatusReportReachesTheManagerAndItsSettingsApply) {
  // The manager comes before the program because its port goes into the command line. Its reply
  // counts mon_period in seconds: the 1 here shows up below as "report period 1000 ms".
  RecordingManager manager("p2p_mon=on&mon_period=1&buffering=on&reconn_period=5&caching=off&caching_period=30");
  ASSERT_NE(manager.port(), 0);
  StreamerFolder folder("halvane-status");
  auto program = folder.Start(halvane_test::FakeFeedProgram(), "loglevel=4&a_port=" + std::to_string(manager.port()));
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  halvane_test::KeepAlivePump keep_alive(*window);
  // The first report carries no body; the reply turns the monitor text on.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // Two reports are needed, since the first goes out before any reply has been read. The
        // text awaited in the latest one is what the fake feed's MonitorText returns.
        auto reports = manager.reports();
        return reports.size() >= 2 && reports.back() == "prgmid=fake\r\n\r\n";
      },
      90s, 50ms))
      << folder.Output() << folder.ProgramLog();
  auto reports = manager.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "");
  std::string output = folder.Output();
  // Looked for once, without waiting: a report with monitor text shows that an earlier reply has
  // been taken in. The "[fake feed]" lines are written by the feed's own setters, so they prove
  // that the settings got through to it.
  for (const char* applied : {"report period 1000 ms", "[fake feed] buffering on", "[fake feed] caching off",
                              "[fake feed] caching period 30"}) {
    EXPECT_NE(output.find(applied), std::string::npos) << applied << "\n" << output;
  }
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
}

TEST(Program, TerminationSignalEndsInOrderAndLeavesNothing) {
  StreamerFolder folder("halvane-sigterm");
  auto program = folder.Start(halvane_test::FakeFeedProgram(), "loglevel=3");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  // Held in an optional so that the pump can be ended in the middle of the test and not at the end
  // of the scope.
  std::optional<halvane_test::KeepAlivePump> keep_alive(std::in_place, *window);
  ASSERT_EQ(Send(*window, platform::WM_COPYDATA, 0, 0, kCreateText), 0);
  // The session must really run, so that the signal finds a feed at work and its end can be seen.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Fetch(folder.player_port(), "/isstart?pprgmid=1001") == "200 true\n"; }, 60s, 200ms));
  // From here on nothing more is sent to the window, whose socket is checked for after the exit.
  keep_alive.reset();

  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
  // The fake feed writes its "stopped" after joining its pushing thread, so the program reports
  // the engine feed as stopped when that thread is already gone.
  EXPECT_TRUE(InOrder(folder.Output(), {"termination signal", "close(-1)", "[fake feed] stopped",
                                        "engine feed stopped", "closed"}))
      << folder.Output();
  // Three things could get in the way of a next start or a client: the held lock, the window's
  // socket file and a port that still answers.
  EXPECT_FALSE(platform::IsNamedLockHeld("__ORVEL_HLS_AGENT__"));
  EXPECT_FALSE(std::filesystem::exists(platform::WindowSocketPath(*window)));
  EXPECT_EQ(Fetch(folder.player_port(), "/isstart?pprgmid=1001"), "no answer");
  // The next one starts at once.
  auto next = folder.Start(halvane_test::StreamerProgram(), "loglevel=0", "next.log");
  ASSERT_TRUE(next);
  // A window is proof enough that the lock was free, for an instance that finds it taken ends
  // before making one.
  EXPECT_TRUE(folder.WaitForWindow("next.log")) << folder.Output("next.log");
  next->Kill(SIGTERM);
  EXPECT_EQ(next->Wait(60s), 0);
}

// The check looks at the engine library the loader mapped, wherever it came from: a
// tampered copy that is loaded stops the program, one merely lying beside it is never
// looked at, and a copy signed by a publisher the machine trusts runs the engine.
TEST(Program, EngineLibrarySignerCheck) {
  StreamerFolder folder("halvane-checklib");
  // The installed layout: the library in a folder of its own, where the loader finds it.
  std::filesystem::path install = folder.path() / "install";
  std::filesystem::path libraries = install / "lib";
  std::filesystem::create_directories(libraries);
  // The program is copied as well, so that it runs from the test's own folder, with
  // LD_LIBRARY_PATH pointing the loader to the library meant for each run.
  std::filesystem::copy_file(halvane_test::StreamerProgram(), install / "halvane");
  // The real library with a byte of its own at the end: still loadable, no longer signed.
  std::filesystem::copy_file(testsupport::BuildTreeFile("qvl/libpeloqvl.so"), libraries / "libpeloqvl.so");
  // Append mode keeps the copied content; a plain ofstream would empty the file. The added byte
  // lies behind everything the loader maps by the library's headers.
  std::ofstream(libraries / "libpeloqvl.so", std::ios::app | std::ios::binary) << '\x01';
  // A decoy with the same file name. The refusal below has to give the path under install/lib and
  // not this one.
  std::ofstream(folder.path() / "libpeloqvl.so") << "not a library";

  std::vector<std::string> environment = folder.Environment();
  environment.push_back("LD_LIBRARY_PATH=" + libraries.string());
  auto refused = testsupport::ChildProcess::Start({(install / "halvane").string(), "loglevel=0&check_lib=1"},
                                                  environment, folder.path() / "output.log", folder.path());
  ASSERT_TRUE(refused);
  // A refused library is a failure with exit code 1, whereas a second instance ends with 0.
  EXPECT_EQ(refused->Wait(60s), 1);
  std::string output = folder.Output();
  EXPECT_NE(output.find("Corrupted or invalid file["), std::string::npos) << output;
  EXPECT_NE(output.find("[" + (libraries / "libpeloqvl.so").string() + "]"), std::string::npos) << output;
  // The library was found and then refused. This message would mean that the check had nothing to
  // look at.
  EXPECT_EQ(output.find("error:no module"), std::string::npos) << output;
  EXPECT_EQ(output.find("[Halvane] window"), std::string::npos) << output;

  // Without the check the same copy runs.
  auto unchecked = testsupport::ChildProcess::Start({(install / "halvane").string(), "loglevel=0&check_lib=0"},
                                                    environment, folder.path() / "unchecked.log", folder.path());
  ASSERT_TRUE(unchecked);
  ASSERT_TRUE(folder.WaitForWindow("unchecked.log")) << folder.Output("unchecked.log");
  unchecked->Kill(SIGTERM);
  EXPECT_EQ(unchecked->Wait(60s), 0);

  // A signed copy in another folder, the machine trusting its publisher.
  const auto keys = testsupport::CodeSigners::Make("Engine Test CA", {{"engine", "OrvelVantor Code Signing"}});
  ASSERT_TRUE(keys);
  const std::filesystem::path signed_libraries = install / "signed";
  std::filesystem::create_directories(signed_libraries);
  const std::filesystem::path signed_library = signed_libraries / "libpeloqvl.so";
  // Signs the content of the library from the build tree, not the copy with the extra byte.
  testsupport::imitation::WriteSignedFile(signed_library,
                                          halvane_test::ReadText(testsupport::BuildTreeFile("qvl/libpeloqvl.so")),
                                          (*keys)["engine"], ".p7s");
  // Built afresh from the folder's environment, because the earlier list already names install/lib
  // in LD_LIBRARY_PATH.
  std::vector<std::string> trusting = folder.Environment();
  trusting.push_back("LD_LIBRARY_PATH=" + signed_libraries.string());
  trusting.push_back("ORVEL_MACHINE_SIGNERS=" + (*keys)["engine"].certificate.string());
  auto accepted = testsupport::ChildProcess::Start({(install / "halvane").string(), "loglevel=0&check_lib=1"}, trusting,
                                                   folder.path() / "accepted.log", folder.path());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(folder.WaitForWindow("accepted.log")) << folder.Output("accepted.log");
  // The maps file lists what the process has loaded and goes away with it, so it is read before
  // the signal. It shows that the signed copy is the one in use.
  EXPECT_NE(halvane_test::ReadText("/proc/" + std::to_string(accepted->pid()) + "/maps").find(signed_library.string()),
            std::string::npos);
  accepted->Kill(SIGTERM);
  EXPECT_EQ(accepted->Wait(60s), 0);
  // Read after the exit, so that the two texts that must be absent are looked for in the output of
  // the whole run.
  output = folder.Output("accepted.log");
  EXPECT_EQ(output.find("Corrupted or invalid file["), std::string::npos) << output;
  EXPECT_EQ(output.find("no engine feed"), std::string::npos) << output;
  EXPECT_TRUE(InOrder(output, {"termination signal", "engine feed stopped", "closed"})) << output;
}

}  // namespace
