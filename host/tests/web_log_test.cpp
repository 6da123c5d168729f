/*
 * Sends records through CWebLog to local listeners and checks which ones arrive, in what order,
 * and how the sender ends when a listener does not answer. Sending runs on the sender's own
 * thread, so the tests wait for a count or a log line before they compare. The collector address
 * is shared by the whole process, and a test that changes it must first know that the earlier
 * record was taken, or that record could go to the new address. The last test covers reading the
 * address and the CA bundle from a file.
 */
#include "host/web_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/kr_log.h"
#include "host_test_env.h"

namespace {

using namespace std::chrono_literals;
using hosttest::CollectorEnvironment;

// A collector that never answers: connections complete in the kernel's backlog and are
// never accepted, so a TLS handshake waits. Closing it resets them.
class StalledListener {
 public:
  StalledListener() {
    // Close-on-exec keeps programs started by other tests from inheriting the socket, which would
    // hold the port open after Close.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at zero, so bind picks a free one and getsockname reads it back. The calls
    // stop at the first failure, which closes the socket and makes ok() false.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~StalledListener() { Close(); }
  bool ok() const { return fd_ >= 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_) + "/track"; }
  // Can be called twice: a test closes the listener early and the destructor calls this again.
  // Without the -1 the second call could close an unrelated descriptor that got the same number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WebLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    // Set anew for each test, because several tests point the address elsewhere.
    CWebLog::SetCollectorAddress(env_.collector().Address());
  }
  CollectorEnvironment env_;
};

TEST_F(WebLogTest, PushesArriveInOrderWithTheirHeaders) {
  CWebLog sender;
  sender.Push("{\"n\":1}");
  sender.Push("");  // skipped: no request
  sender.Push("{\"n\":2}");
  sender.Push("{\"n\":3}");
  // Three arrivals for four pushes: the empty one must neither be sent nor hold up those behind
  // it.
  ASSERT_TRUE(env_.collector().WaitForCount(3, 20s));
  auto got = env_.collector().Received();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i + 1) + "}");
    EXPECT_EQ(got[i].path, "/track");
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    // Each body, such as {"n":1}, is seven bytes long.
    EXPECT_EQ(got[i].Header("Content-Length"), "7");
  }
}

TEST_F(WebLogTest, CollectorDownDropsThatRecordAndTheNextStillArrives) {
  testsupport::ClosingListener down;
  ASSERT_TRUE(down.ok());
  CWebLog sender;
  CWebLog::SetCollectorAddress(down.Address());
  sender.Push("{\"lost\":true}");
  // Without this wait the thread might pick up the first record only after the address has
  // changed, and deliver it to the working collector.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return down.accepted() >= 1; }, 20s));
  CWebLog::SetCollectorAddress(env_.collector().Address());
  sender.Push("{\"kept\":true}");
  ASSERT_TRUE(env_.collector().WaitForCount(1, 20s));
  auto got = env_.collector().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "{\"kept\":true}");
  EXPECT_EQ(down.accepted(), 1u);  // tried once, never again
}

TEST_F(WebLogTest, WithoutACollectorRecordsAreDroppedUnsent) {
  CWebLog sender;
  CWebLog::SetCollectorAddress("");
  sender.Push("{\"unsent\":true}");
  sender.Flush();  // on this thread: the record is taken and dropped before the next push
  CWebLog::SetCollectorAddress(env_.collector().Address());
  sender.Push("{\"sent\":true}");
  ASSERT_TRUE(env_.collector().WaitForCount(1, 20s));
  auto got = env_.collector().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "{\"sent\":true}");
}

TEST_F(WebLogTest, DestructionSendsWhatIsQueuedAndUnknownCommandsAreIgnored) {
  {
    CWebLog sender;
    // Queued ahead of the record, so the thread has to get past the unknown command to send it.
    sender.PushCommand(7);
    sender.Push("{\"last\":1}");
  }
  ASSERT_TRUE(env_.collector().WaitForCount(1, 20s));
  EXPECT_EQ(env_.collector().Received()[0].body, "{\"last\":1}");
}

// A sender thread stuck in a request does not hold up the destructor beyond its bound;
// once terminated it sends nothing more and ends by itself without touching freed memory.
TEST_F(WebLogTest, DestructionIsBoundedWhileTheThreadIsStuckInARequest) {
  testsupport::TempDir logs("weblog");
  auto log_file = logs.path() / "host.log";
  // The log is one object for the whole process. It is opened on a file of this test's own,
  // because the thread's start and end can be seen only through its messages.
  CKRLog& log = CKRLog::GetInstance();
  log.SetLevel(3);
  log.Open(log_file.wstring().c_str());

  StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  CWebLog::SetCollectorAddress(stalled.Address());
  auto* sender = new CWebLog();
  sender->Push("{\"stuck\":1}");
  // Waits behind the stuck record and must never be sent, not even once the first request has
  // failed.
  sender->Push("{\"behind\":2}");
  // The destructor has to meet a thread that is already running, so the test waits for its start
  // line.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadAll(log_file).find(") start\r\n") != std::string::npos; }, 20s));
  auto before = std::chrono::steady_clock::now();
  delete sender;
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 10s);
  EXPECT_NE(ReadAll(log_file).find("!!! thread still alive !!!"), std::string::npos);

  // Even reachable now, the collector gets nothing from the terminated thread.
  CWebLog::SetCollectorAddress(env_.collector().Address());
  // The address is changed before this reset frees the thread from its request, so a thread that
  // wrongly went on would find a working collector and be noticed.
  stalled.Close();
  // This line in the log shows that the thread has ended, so the count of zero below cannot be
  // passed merely by looking too early.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ReadAll(log_file).find(") end[0x") != std::string::npos; }, 150s));
  EXPECT_EQ(env_.collector().Received().size(), 0u);
  log.Close();
}

}  // namespace

namespace {

// The collector's address and the trusted CAs come from a program's deployment.json; a
// member of the wrong form, or none, leaves what was set.
TEST_F(WebLogTest, DeploymentSettingsNameTheCollectorAndTheCasItIsTrustedBy) {
  const std::filesystem::path file = env_.dir() / "deployment.json";
  // The session settings are process-wide and SetUp does not reset them, so they are kept here and
  // put back at the end.
  const HttpSessionSettings before = GetHttpSessionSettings();
  std::ofstream(file) << R"({"web_log_collector": "127.0.0.1:9/track", "ca_bundle": "/etc/ca.pem", "other": 1})";
  // The unknown member "other" is not reported as a problem.
  EXPECT_TRUE(ApplyWebLogDeployment(file).empty());
  EXPECT_EQ(CWebLog::CollectorAddress(), "127.0.0.1:9/track");
  EXPECT_EQ(GetHttpSessionSettings().ca_bundle, "/etc/ca.pem");
  EXPECT_EQ(GetHttpSessionSettings().agent_name, before.agent_name);
  struct Case {
    const char* text;
    size_t problems;
  };
  // The count is of rejected members: an address with a scheme, port 0, no path or a space in the
  // path gives 1, and a number as address together with a relative CA path gives 2. Text that is
  // not JSON reports nothing.
  const Case cases[] = {
      {R"({"web_log_collector": "https://127.0.0.1:9/track"})", 1},
      {R"({"web_log_collector": "127.0.0.1:0/track"})", 1},
      {R"({"web_log_collector": "127.0.0.1:9"})", 1},
      {R"({"web_log_collector": "127.0.0.1/a b"})", 1},
      {R"({"web_log_collector": 7, "ca_bundle": "ca.pem"})", 2},
      {R"({})", 0},
      {"not json", 0},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(ApplyWebLogDeployment(file).size(), c.problems) << c.text;
    // Checked after every case, so a rejected or absent member must leave the values from the
    // first file in place.
    EXPECT_EQ(CWebLog::CollectorAddress(), "127.0.0.1:9/track") << c.text;
    EXPECT_EQ(GetHttpSessionSettings().ca_bundle, "/etc/ca.pem") << c.text;
  }
  EXPECT_TRUE(ApplyWebLogDeployment(env_.dir() / "missing.json").empty());
  SetHttpSessionSettings(before);
}

}  // namespace
