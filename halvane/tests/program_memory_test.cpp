// The streamer program with the real engine gives back what ended sessions
// held: rounds of creates from pages over programs of their own, fed by the QVL
// imitation, whose sessions idle out and whose feeds end, leave its resident
// memory within a bound of where it stood after the first round; and an ended
// session no longer tells a page that it started. Under a sanitizer the allocator is the
// sanitizer's, with its own quarantine, shadow and pace of giving memory back: the bound
// is that of the program as users build it, and `scripts/test --release` runs it so. What it
// rests on is checked in every build: the allocator set up before any thread, and the
// monitor giving memory back once it has closed an ended feed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <thread>

#include "qvl_imitation.h"
#include "streamer_process.h"
#include "testing/sanitizer.h"

namespace {

using namespace std::chrono_literals;
using halvane_test::QvlImitationProcess;
using halvane_test::RecordingManager;
using halvane_test::StreamerFolder;

TEST(ProgramMemory, EndedSessionsGiveBackWhatTheyHeld) {
  if (testsupport::kUnderSanitizer) GTEST_SKIP() << "the resident size under a sanitizer is the sanitizer's";
  // Room for every session's connections while those of the round before still close.
  QvlImitationProcess imitation({"connections=128"});
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  // The feed of an ended session ends at the monitor's next look.
  RecordingManager manager("mon_period=1&caching_period=0");
  ASSERT_NE(manager.port(), 0);
  const std::string page = "http://127.0.0.2:8123";
  StreamerFolder folder("halvane-memory", {page}, 40, {imitation.address()});
  auto program = testsupport::ChildProcess::Start(
      {halvane_test::StreamerProgram().string(), "loglevel=4&a_port=" + std::to_string(manager.port())},
      folder.Environment(),
      folder.path() / "output.log", folder.path());
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  halvane_test::KeepAlivePump keep_alive(*window);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !manager.reports().empty(); }, 60s, 50ms));

  constexpr uint64_t kPrograms = 16;  // as many as the session table holds
  constexpr uint64_t kCreates = 300;
  constexpr int kPages = 4;
  auto is_started = [&](uint64_t key) {
    httplib::Client client("127.0.0.1", folder.player_port());
    client.set_read_timeout(10s);
    auto answer = client.Get("/isstart?pprgmid=" + std::to_string(key));
    return answer && answer->body == "true\n";
  };
  // Creates from pages at once over the round's programs; every session starts,
  // then nobody reads it: it idles out and its feed releases the channel.
  auto round = [&](uint64_t n) {
    const uint64_t first = 3000 + n * kPrograms;
    std::vector<std::thread> pages;
    for (int p = 0; p < kPages; ++p) {
      pages.emplace_back([&, p] {
        httplib::Client client("127.0.0.1", folder.player_port());
        client.set_read_timeout(10s);
        for (uint64_t i = p; i < kCreates; i += kPages) {
          const std::string key = std::to_string(first + i % kPrograms);
          client.Get("/create?protocol=dash&prgmid=" + key + "&pprgmid=" + key + "&rprgmid=" + key +
                         "&ip=" + imitation.address(),
                     {{"Referer", page + "/live.html"}});
        }
      });
    }
    for (auto &thread : pages) thread.join();
    for (uint64_t key = first; key < first + kPrograms; ++key) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return is_started(key); }, 120s, 100ms)) << key;
    }
    for (uint64_t key = first; key < first + kPrograms; ++key) {
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] { return folder.ProgramLog().find("stopped[" + std::to_string(key) + "]") != std::string::npos; }, 120s,
          100ms))
          << key;
    }
    for (uint64_t key = first; key < first + kPrograms; ++key) EXPECT_FALSE(is_started(key)) << key;
  };
  auto rss_kib = [&] { return testsupport::ProcessStatusNumber(program->pid(), "VmRSS"); };

  const int64_t baseline = rss_kib();
  ASSERT_GT(baseline, 0);
  // Each round held about as much as the first; what a round left behind adds up.
  round(0);
  const int64_t first = rss_kib();
  std::printf("baseline %lld KiB, after the first round %lld KiB\n", static_cast<long long>(baseline),
              static_cast<long long>(first));
  constexpr int64_t kBoundKib = 16 * 1024;
  for (uint64_t n = 1; n < 5; ++n) {
    round(n);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return rss_kib() <= first + kBoundKib; }, 30s, 100ms))
        << "round " << n << ": " << rss_kib() << " KiB, after the first round " << first << " KiB";
    std::printf("round %llu: %lld KiB, %lld threads\n", static_cast<unsigned long long>(n),
                static_cast<long long>(rss_kib()),
                static_cast<long long>(testsupport::ProcessStatusNumber(program->pid(), "Threads")));
  }
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << folder.Output();
}

// What the bound above rests on, seen in every build: the program sets its allocator up while
// it has no thread but its first, and once an ended session's feed is closed the monitor
// gives what it held back. (Under a sanitizer the setting is the sanitizer's to ignore; the
// host's allocator test shows what it does.)
TEST(ProgramMemory, TheAllocatorIsSetBeforeAnyThreadAndAClosedFeedsMemoryIsGivenBack) {
  QvlImitationProcess imitation;
  ASSERT_TRUE(imitation.WaitReady()) << imitation.Output();
  RecordingManager manager("mon_period=1&caching_period=0");
  ASSERT_NE(manager.port(), 0);
  const std::string page = "http://127.0.0.2:8123";
  StreamerFolder folder("halvane-allocator", {page}, 40, {imitation.address()});
  auto program = testsupport::ChildProcess::Start(
      {halvane_test::StreamerProgram().string(), "loglevel=4&a_port=" + std::to_string(manager.port())},
      folder.Environment(), folder.path() / "output.log", folder.path());
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  halvane_test::KeepAlivePump keep_alive(*window);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !manager.reports().empty(); }, 60s, 50ms));

  const std::string key = "4001";
  httplib::Client client("127.0.0.1", folder.player_port());
  client.set_read_timeout(10s);
  auto created = client.Get("/create?protocol=dash&prgmid=" + key + "&pprgmid=" + key + "&rprgmid=" + key +
                                "&ip=" + imitation.address(),
                            {{"Referer", page + "/live.html"}});
  ASSERT_TRUE(created);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto answer = client.Get("/isstart?pprgmid=" + key);
        return answer && answer->body == "true\n";
      },
      120s, 100ms));
  // Nobody reads the session: it idles out, and the monitor closes its feed.
  const std::vector<std::string> expected = {"[memory] allocator: 4 shared arenas, blocks of 262144 bytes and more "
                                             "mapped apart, no fast bins; threads when set: 1\r\n",
                                             "stopped[" + key + "]", "[memory] 1 ended feeds closed, free memory given back"};
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return folder.ProgramLog().find(expected.back()) != std::string::npos; }, 120s, 100ms));
  const std::string log = folder.ProgramLog();
  EXPECT_TRUE(halvane_test::InOrder(log, expected)) << log;
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << folder.Output();
}

}  // namespace
