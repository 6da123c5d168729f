// The HTTP log lines: what reaches the log server, when, and what a dead server costs.
#include "settings/http_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/qvl/qvl_http_imitation.h"

namespace {

using testsupport::qvl::QvlHttpImitation;

// Stands in for the engine's settings. The tests change it after the sender has been built and
// while the sender may be reading it from its own thread, hence the atomic flag and the locked
// string. Each test declares it before its sender, so it is destroyed after the sender that refers
// to it.
class TestLogSettings : public qvl::HttpLogSettings {
 public:
  bool SendStatus() const override { return send_.load(); }
  // Returns a copy made under the lock, so a later SetServer cannot change the text a caller is
  // using.
  std::string LogServer() const override {
    std::lock_guard lock(mutex_);
    return server_;
  }
  void SetSendStatus(bool on) { send_.store(on); }
  void SetServer(std::string server) {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
  }

 private:
  std::atomic<bool> send_{false};
  // Mutable because LogServer is const and still has to lock.
  mutable std::mutex mutex_;
  std::string server_;
};

// An upper bound for waits that return as soon as their condition holds; only a failing test takes
// this long.
constexpr auto kWait = std::chrono::seconds(30);

// Targets come back in the order the server lists its GET requests, path and query together and
// still escaped, so one comparison checks order, path and escaping.
std::vector<std::string> Targets(const QvlHttpImitation& server) {
  std::vector<std::string> targets;
  for (const auto& request : server.Requests("get")) targets.push_back(request.target);
  return targets;
}

TEST(HttpLogTest, LinesReachTheLogPathOnlyWhileSendingIsOn) {
  QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply(testsupport::qvl::kLogPath, {200, "", "text/plain"});
  TestLogSettings settings;
  settings.SetServer(server.host());
  qvl::HttpLogSender sender(settings);

  // The server is already set, so the refusal can come only from the flag, which starts as false.
  EXPECT_FALSE(sender.Send(false, u"Type=J&ChID=1"));
  settings.SetSendStatus(true);
  EXPECT_TRUE(sender.Send(false, u"Type=J&ChID=2&NetDelay=10&ConnectIP=10.0.0.1"));
  EXPECT_TRUE(sender.Send(false, u"Type=L&ChID=3"));
  // Both lines must have arrived before sending is switched off, so that the switch cannot affect
  // a line still queued.
  ASSERT_TRUE(server.WaitForRequests(2, kWait, "get"));
  settings.SetSendStatus(false);
  EXPECT_FALSE(sender.Send(false, u"Type=J&ChID=4"));
  EXPECT_TRUE(sender.Send(true, u"Type=J&ChID=5")) << "a forced line goes whatever the setting";
  settings.SetSendStatus(true);
  EXPECT_TRUE(sender.Send(false, u"Type=J&ChID=6"));
  // One sender sends in order: had line 4 been queued, it would have come before line 6.
  ASSERT_TRUE(server.WaitForRequests(4, kWait, "get"));
  EXPECT_EQ(Targets(server), (std::vector<std::string>{
                                 "/svc/wexplayer/log/info?Type=J&ChID=2&NetDelay=10&ConnectIP=10.0.0.1",
                                 "/svc/wexplayer/log/info?Type=L&ChID=3",
                                 "/svc/wexplayer/log/info?Type=J&ChID=5",
                                 "/svc/wexplayer/log/info?Type=J&ChID=6",
                             }));
  EXPECT_EQ(server.Requests("get").at(0).Param("ConnectIP"), "10.0.0.1");
  EXPECT_TRUE(sender.Stop());
}

TEST(HttpLogTest, BytesThatDoNotBelongInAQueryAreEscaped) {
  QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply(testsupport::qvl::kLogPath, {200, "", "text/plain"});
  TestLogSettings settings;
  settings.SetServer(server.host());
  settings.SetSendStatus(true);
  qvl::HttpLogSender sender(settings);
  // The value carries a space, a CR LF pair, a '#' and a non-ASCII letter. They become %20,
  // %0d%0a, %23 and, as the UTF-8 bytes of the letter, %c3%a9, while '&', '=', '/' and ':' stay as
  // they are.
  ASSERT_TRUE(sender.Send(false, u"Type=I&ConnectIP=1.2.3.4 HTTP/1.1\r\nX-Evil: 1#f&Nick=\u00e9"));
  ASSERT_TRUE(server.WaitForRequests(1, kWait, "get"));
  const auto request = server.Requests("get").at(0);
  EXPECT_EQ(request.target,
            "/svc/wexplayer/log/info?Type=I&ConnectIP=1.2.3.4%20HTTP/1.1%0d%0aX-Evil:%201%23f&Nick=%c3%a9");
  EXPECT_EQ(request.Param("ConnectIP"), "1.2.3.4 HTTP/1.1\r\nX-Evil: 1#f");
  // A raw CR LF would have ended the request line and turned the rest of the value into a header
  // of its own.
  EXPECT_FALSE(request.HasHeader("X-Evil"));
}

TEST(HttpLogTest, NothingIsQueuedWithoutALogServerOrForAnOverlongLine) {
  TestLogSettings settings;
  settings.SetSendStatus(true);
  qvl::HttpLogSender::Limits limits;
  limits.max_line_bytes = 16;
  qvl::HttpLogSender sender(settings, limits);
  // Six bytes fit the limit of 16, so this line is refused for want of a server.
  EXPECT_FALSE(sender.Send(false, u"Type=J"));
  settings.SetServer("127.0.0.1:9");
  // Now a server is set but the line has 22 bytes, over the limit of 16. Both refusals count as
  // dropped.
  EXPECT_FALSE(sender.Send(false, u"Type=J&ChID=1234567890"));
  EXPECT_EQ(sender.dropped(), 2u);
}

// A log server that takes connections and never answers.
class SilentServer {
 public:
  // The port is left at 0 so that the system picks a free one, and getsockname reads it back for
  // host(). If a call fails, port_ stays 0 and no thread starts, which Close copes with.
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~SilentServer() { Close(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts the accepted connections, which stay open until Close; answers false if there are too
  // few after kWait.
  bool WaitForConnections(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return held_.size() >= count; });
  }
  // Closes every connection and the listener: from now on a connect is refused at once.
  void Close() {
    // The accept thread is joined before any descriptor is closed, so it never polls a closed
    // listener. A second call, such as the destructor's after an explicit Close, finds no thread,
    // no connections and a listener of -1, and does nothing.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  void Accept() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      // The poll gives up after 50 ms so that the loop sees stop_ even when nobody connects; a
      // plain accept could block for good and hang the join in Close.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex, condition and vector declared below already
  // exist.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
};

TEST(HttpLogTest, ADeadLogServerDelaysNothing) {
  SilentServer dead;
  TestLogSettings settings;
  settings.SetServer(dead.host());
  settings.SetSendStatus(true);
  qvl::HttpLogSender::Limits limits;
  limits.max_queued = 4;
  limits.timeout_seconds = 120;  // the line in flight waits until the server closes
  qvl::HttpLogSender sender(settings, limits);

  // Each line would wait for the silent server; the callers wait for none of them.
  constexpr int kLines = 200;
  int queued = 0;
  // Adds up the accepted lines, since Send answers true for a queued line and false for a dropped
  // one.
  for (int i = 0; i < kLines; ++i) queued += sender.Send(false, u"Type=J&ChID=" + std::u16string(1, u'0' + i % 10));
  // Proves that a line really is in flight and stuck, not merely queued.
  ASSERT_TRUE(dead.WaitForConnections(1));
  // At most the queue and the line in flight; the rest were dropped, not given threads.
  EXPECT_LE(queued, static_cast<int>(limits.max_queued) + 1);
  EXPECT_EQ(sender.dropped(), static_cast<uint64_t>(kLines - queued));

  // Ends the line in flight, which could otherwise hold the sender for up to 120 seconds and make
  // the stop below fail.
  dead.Close();
  EXPECT_TRUE(sender.Stop());
}

// A stop that outwaits its wait still joins the thread once the line in flight times out;
// after Close no line starts another.
TEST(HttpLogTest, StopJoinsTheSenderAndAfterCloseNoLineStartsOne) {
  SilentServer silent;
  TestLogSettings settings;
  settings.SetServer(silent.host());
  settings.SetSendStatus(true);
  qvl::HttpLogSender::Limits limits;
  limits.timeout_seconds = 1;
  qvl::HttpLogSender sender(settings, limits);
  // Taken once the silent server's accept thread is running and before the first line, so the
  // sender's thread is the only difference a later count can show.
  const int before = testsupport::ProcessThreadCount();
  ASSERT_TRUE(sender.Send(false, u"Type=J&ChID=1"));
  ASSERT_TRUE(silent.WaitForConnections(1));
  // False reports that the wait ran out before the thread ended, not that the thread was left
  // running.
  EXPECT_FALSE(sender.Stop(10)) << "the line waits for its time-out";
  EXPECT_EQ(testsupport::ProcessThreadCount(), before) << "the sender thread outlived its stop";

  sender.Close();
  // Sending is still on and the server still accepts, so only the Close can be the reason for the
  // refusal.
  EXPECT_FALSE(sender.Send(false, u"Type=J&ChID=2"));
  EXPECT_EQ(testsupport::ProcessThreadCount(), before);
  // Comes after the last count, because the accept thread it ends is included in the earlier
  // figure.
  silent.Close();
}

TEST(HttpLogTest, StopEndsTheSenderAndALaterLineStartsAnother) {
  QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply(testsupport::qvl::kLogPath, {200, "", "text/plain"});
  TestLogSettings settings;
  settings.SetServer(server.host());
  settings.SetSendStatus(true);
  qvl::HttpLogSender sender(settings);
  EXPECT_TRUE(sender.Stop()) << "nothing to stop";
  ASSERT_TRUE(sender.Send(false, u"Type=J&ChID=1"));
  ASSERT_TRUE(server.WaitForRequests(1, kWait, "get"));
  EXPECT_TRUE(sender.Stop());
  // Unlike Close, Stop is not final: the next line starts a new thread.
  ASSERT_TRUE(sender.Send(false, u"Type=J&ChID=2"));
  ASSERT_TRUE(server.WaitForRequests(2, kWait, "get"));
  // The server still lists the first line, so only the last target is compared.
  EXPECT_EQ(Targets(server).back(), "/svc/wexplayer/log/info?Type=J&ChID=2");
}

}  // namespace
