/*
 * Tests window messages from the byte format up to delivery between threads. The codec test works
 * on buffers alone; the others create an endpoint in a private runtime folder and reach it by its
 * handle, with a loop serving it, serving it late, or not at all. Handlers answer wparam + 1, so a
 * sender can tell that its own message was handled.
 */
#include "platform/window_message.h"

#include <gtest/gtest.h>

#include "private_runtime.h"

#include <atomic>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/message_loop.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using platform::WindowMessage;

TEST(WindowMessageCodec, RoundTripsAndRejectsBadRecords) {
  // The data holds a zero byte in the middle, so its length of 6 is given explicitly and must
  // survive the round trip.
  WindowMessage m{platform::WM_COPYDATA, 0x1122334455667788ull, -2, std::string("text\0x", 6)};
  auto wire = platform::EncodeWindowMessage(m, true);
  ASSERT_EQ(wire.size(), platform::kWindowMessageHeaderSize + 6);
  // The message number is stored low byte first, and byte 4 carries the request for an answer.
  EXPECT_EQ(wire[0], 0x4A);
  EXPECT_EQ(wire[4], 1);
  bool answer = false;
  auto back = platform::DecodeWindowMessage(wire, &answer);
  ASSERT_TRUE(back);
  EXPECT_TRUE(answer);
  EXPECT_EQ(back->message, m.message);
  EXPECT_EQ(back->wparam, m.wparam);
  EXPECT_EQ(back->lparam, -2);
  EXPECT_EQ(back->data, m.data);

  auto shorter = wire;
  shorter.pop_back();
  EXPECT_FALSE(platform::DecodeWindowMessage(shorter, nullptr));
  auto bad_flags = wire;
  // Byte 4 holds the answer flag; a bit set in the byte after it must make the record invalid.
  bad_flags[5] = 1;
  EXPECT_FALSE(platform::DecodeWindowMessage(bad_flags, nullptr));
  EXPECT_FALSE(platform::DecodeWindowMessage(std::span<const uint8_t>(wire.data(), 10), nullptr));
}

// A window served by a loop on its own thread.
class LoopWindow {
 public:
  // The loop keeps a raw pointer to the endpoint, so endpoint_ must stay declared before loop_.
  // The thread starts last, once the handler is in place.
  LoopWindow() : endpoint_(platform::WindowEndpoint::Create()), loop_(endpoint_.get()) {
    loop_.SetMessageHandler([this](const WindowMessage& m) -> int64_t {
      if (m.message == platform::WM_CLOSE) loop_.Quit(0);
      received_ += 1;
      // Stored before the handler returns, so a sender that has its answer can already read the
      // size.
      last_data_size_ = m.data.size();
      return static_cast<int64_t>(m.wparam) + 1;
    });
    thread_ = std::thread([this] { loop_.Run(); });
  }
  ~LoopWindow() {
    // Quit is posted so that it runs on the loop's thread, and the join keeps the members alive
    // until Run has returned.
    loop_.Post([this] { loop_.Quit(0); });
    thread_.join();
  }
  platform::WindowHandle handle() const { return endpoint_->handle(); }
  std::atomic<int> received_{0};
  std::atomic<size_t> last_data_size_{0};

 private:
  std::unique_ptr<platform::WindowEndpoint> endpoint_;
  platform::MessageLoop loop_;
  std::thread thread_;
};

TEST(WindowMessages, PostAndSendReachTheLoop) {
  PrivateRuntime runtime;
  LoopWindow window;
  ASSERT_NE(window.handle(), 0u);
  EXPECT_TRUE(platform::PostWindowMessage(window.handle(), {0xA3DE, 0, 0, {}}));
  auto answer = platform::SendWindowMessage(window.handle(), {0xA3DE, 41, 0, std::string(100000, 'x')}, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  EXPECT_EQ(window.last_data_size_.load(), 100000u);
  // A post brings no answer back, so the counter is polled until both messages have been handled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return window.received_ == 2; }, 10s));
}

TEST(WindowMessages, DeadHandlesFailAtOnce) {
  PrivateRuntime runtime;
  platform::WindowHandle stale;
  {
    LoopWindow window;
    stale = window.handle();
  }
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::PostWindowMessage(stale, {0xA3DE, 0, 0, {}}));
  EXPECT_FALSE(platform::SendWindowMessage(stale, {0xA3DE, 0, 0, {}}, 5s));
  EXPECT_FALSE(platform::PostWindowMessage(0, {0xA3DE, 0, 0, {}}));
  // Well below the 5 s the send was allowed, so the failures did not come from waiting out the
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(WindowMessages, SendTimesOutWhenTheLoopIsBusy) {
  PrivateRuntime runtime;
  auto endpoint = platform::WindowEndpoint::Create();
  ASSERT_TRUE(endpoint);
  // Nobody runs a loop on this window: the message waits unanswered.
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::SendWindowMessage(endpoint->handle(), {0xA3DE, 0, 0, {}}, 200ms));
  // The limit is a little under the 200 ms time-out to tolerate timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
}

// A window whose loop is too busy to take connections (its backlog is full) is still
// served: a send waits for it within its time-out, and the window keeps its owner.
TEST(WindowMessages, ABusyWindowIsWaitedForWithinTheTimeOut) {
  PrivateRuntime runtime;
  auto endpoint = platform::WindowEndpoint::Create();
  ASSERT_TRUE(endpoint);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = platform::WindowSocketPath(endpoint->handle()).native();
  // Strictly shorter, so the zeroed structure still ends the path with a zero byte.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  std::vector<int> fillers;
  // Connects without blocking until the backlog is full, which a Unix socket reports as EAGAIN.
  // The cap keeps the loop finite should that never happen.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
    ASSERT_LT(fillers.size(), 10000u);
  }
  platform::MessageLoop loop(endpoint.get());
  loop.SetMessageHandler([](const WindowMessage& m) -> int64_t { return static_cast<int64_t>(m.wparam) + 1; });
  std::thread serving([&] {
    // The delay lets the send below meet a full backlog first; the loop then starts well within
    // its 5 s.
    std::this_thread::sleep_for(300ms);
    loop.Run();
  });
  auto answer = platform::SendWindowMessage(endpoint->handle(), {0xA3DE, 6, 0, {}}, 5s);
  EXPECT_EQ(answer, std::optional<int64_t>(7));
  EXPECT_EQ(platform::WindowProcessId(endpoint->handle()), std::optional<pid_t>(::getpid()));
  loop.Post([&] { loop.Quit(0); });
  serving.join();
  for (int fd : fillers) ::close(fd);
}

}  // namespace
