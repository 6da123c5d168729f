/*
 * Checks MediaOrigin, an HTTPS file server with byte ranges, scripted faults and a request log.
 * The fixture serves one file of 1000 computed bytes, so a test can build the same content again
 * and compare slices of it. Answers are judged by what the client received and, in some tests, by
 * the origin's log, which can lag behind the client and is therefore waited for. Separate tests
 * cover files served from a directory and the addresses the origin agrees to listen on.
 */
#include "testing/operator/media_origin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "https_client.h"
#include "range_reader.h"
#include "testing/process.h"

namespace testsupport::imitation {
namespace {

using imitation_tests::HttpAnswer;
using imitation_tests::SharedCa;

std::string OriginBytes(size_t size) {
  std::string content(size, '\0');
  // The values run 7, 38, 69 and so on modulo 256. As 31 is odd, no value repeats within 256
  // bytes, so a slice that is off by a few bytes cannot compare equal.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
  return content;
}

class MediaOriginTest : public ::testing::Test {
 protected:
  // Runs before each test, on a fresh origin. If the start fails, gtest skips the test body.
  void SetUp() override {
    origin_.SetFile("/live/7.ts", OriginBytes(1000));
    ASSERT_TRUE(origin_.Start({SharedCa().server().certificate, SharedCa().server().key}));
  }
  HttpAnswer Fetch(const std::string& path, const std::string& range = {}, long timeout_ms = 20000) {
    imitation_tests::HttpRequest request;
    request.url = origin_.base_url() + path;
    request.range = range;
    request.timeout_ms = timeout_ms;
    return imitation_tests::Fetch(request, SharedCa().ca_certificate());
  }
  MediaOrigin origin_;
};

TEST_F(MediaOriginTest, PlainSingleAndMultipartAnswers) {
  const std::string content = OriginBytes(1000);
  auto whole = Fetch("/live/7.ts");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp2t");

  auto single = Fetch("/live/7.ts", "100-199");
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.Header("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(single.body, content.substr(100, 100));

  auto multi = Fetch("/live/7.ts", "0-99,200-299");
  ASSERT_EQ(multi.status, 206);
  // rfind with position 0 is a prefix test; the boundary text after it is left open.
  EXPECT_EQ(multi.Header("Content-Type")->rfind("multipart/byteranges; boundary=", 0), 0u);
  // Takes the multipart body apart into the announced ranges, with both ends included, and the
  // bytes of the parts joined together without their headers.
  auto split = imitation_tests::SplitByteRanges(imitation_tests::HeaderMap(multi.header_text), multi.body);
  EXPECT_EQ(split.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 99}, {200, 299}}));
  EXPECT_EQ(split.data, content.substr(0, 100) + content.substr(200, 100));

  // The last valid offset is 999, so a range that starts at 1000 cannot be satisfied.
  EXPECT_EQ(Fetch("/live/7.ts", "1000-1001").status, 416);
  EXPECT_EQ(Fetch("/live/8.ts").status, 404);

  // Five fetches were made one after the other, and the log keeps their order: entry 2 is the
  // multipart request and entry 4 the missing file.
  ASSERT_TRUE(origin_.WaitForRequests(5, std::chrono::seconds(60)));
  auto log = origin_.Requests("media");
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].path, "/live/7.ts");
  EXPECT_FALSE(log[0].HasHeader("Range"));
  EXPECT_EQ(log[2].Header("Range"), "bytes=0-99,200-299");
  EXPECT_EQ(log[2].remote_addr, "127.0.0.1");
  EXPECT_GT(log[2].remote_port, 0);
  EXPECT_EQ(log[4].status, 404);
}

// Clients that connect and say nothing hold their connections (the server waits for their
// TLS hello): another client's request is answered all the same, while they still hold
// them, and its time is recorded from the accept to the written answer.
TEST_F(MediaOriginTest, AnswersWhileOtherClientsHoldTheirConnections) {
  constexpr int kHolders = 40;
  std::vector<int> holders;
  for (int i = 0; i < kHolders; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(origin_.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the TCP connection is made. No TLS bytes follow, so the server is left waiting for the
    // hello.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  auto answer = Fetch("/live/7.ts");
  int closed = 0;
  for (int fd : holders) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    // A zero time-out makes this a look, not a wait. These sockets sent nothing, so an event here
    // comes from the server's side, such as a close. It has to be read before the socket is closed
    // below.
    if (poll(&entry, 1, 0) > 0) ++closed;  // the server gave up on it
    close(fd);
  }
  // Checked after the loop, so the sockets are closed whatever the outcome. The status alone would
  // not do: the answer might have come only once the silent clients had been dropped.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(closed, 0) << "the answer waited until the server dropped silent clients";

  // The answer's write is noted once it went out, which the client may see first.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto log = origin_.Requests("media");
        return !log.empty() && log.front().written.has_value();
      },
      std::chrono::seconds(10)));
  auto log = origin_.Requests("media");
  // The silent clients never sent a request, so they leave no entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_LE(log[0].arrived, log[0].received);
  EXPECT_LE(log[0].received, *log[0].written);
  // A missing time turns into -1 and fails the check.
  EXPECT_GE(log[0].AnswerMs().value_or(-1), 0);
}

TEST_F(MediaOriginTest, ScriptedFaults) {
  const std::string content = OriginBytes(1000);
  struct Case {
    const char* what;
    OriginFault fault;
    const char* range;
    bool completed;
    long status;
  };
  OriginFault missing;
  missing.status = 404;
  OriginFault empty;
  empty.status = 204;
  OriginFault whole;
  whole.ignore_ranges = true;
  OriginFault lower;
  lower.lowercase_content_range = true;
  OriginFault dropped;
  // The connection ends after 150 bytes of the file. The headers have gone out by then, so the
  // client sees status 200 on a transfer that did not complete.
  dropped.drop_after = 150;
  const std::vector<Case> cases = {
      {"404", missing, "", true, 404},
      {"204", empty, "", true, 204},
      {"ignores ranges", whole, "0-99,200-299", true, 200},
      {"lower-case header", lower, "0-99", true, 206},
      {"dropped connection", dropped, "", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    origin_.SetOriginFault("/live/7.ts", c.fault);
    auto answer = Fetch("/live/7.ts", c.range);
    EXPECT_EQ(answer.completed(), c.completed) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    // Removes the fault so that it cannot act on the next case.
    origin_.ClearOriginFaults();
  }

  origin_.SetOriginFault("/live/7.ts", whole);
  // The range asks for 100 bytes and the whole file comes back, so a client must go by the status
  // and not by what it asked for.
  EXPECT_EQ(Fetch("/live/7.ts", "0-99").body, content);
  origin_.SetOriginFault("/live/7.ts", lower);
  auto lowered = Fetch("/live/7.ts", "0-99");
  // Header compares the case of the name, so the usual spelling finds nothing and only the
  // lower-case one does.
  EXPECT_FALSE(lowered.Header("Content-Range"));
  EXPECT_EQ(lowered.Header("content-range"), "bytes 0-99/1000");

  // A multipart answer cut short of its last part: complete over HTTP, short in its bytes.
  OriginFault cut;
  cut.truncate_to = 150;
  origin_.SetOriginFault("/live/7.ts", cut);
  auto truncated = Fetch("/live/7.ts", "0-99,200-299");
  EXPECT_TRUE(truncated.completed());
  EXPECT_EQ(truncated.body.size(), 150u);
  auto split = imitation_tests::SplitByteRanges(imitation_tests::HeaderMap(truncated.header_text), truncated.body);
  size_t announced = 0;
  // Both ends belong to the range, so 0 to 99 announces 100 bytes. The 150 bytes that arrived also
  // include boundaries and part headers, which leaves fewer data bytes than announced.
  for (auto [first, last] : split.ranges) announced += last - first + 1;
  EXPECT_LT(split.data.size(), announced);
  origin_.ClearOriginFaults();

  // A slow origin runs into the client's time-out; a fault for one request only.
  OriginFault slow;
  slow.delay = std::chrono::seconds(30);
  slow.count = 1;
  // With an empty path the fault takes effect without naming the file.
  origin_.SetOriginFault("", slow);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Fetch("/live/7.ts", "", 300).completed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The request that timed out used up the count of one, so this one is answered normally.
  EXPECT_EQ(Fetch("/live/7.ts").status, 200);
}

TEST(MediaOriginRoot, ServesFilesBelowTheRootOnly) {
  TempDir dir("origin-root");
  std::filesystem::create_directories(dir.path() / "root" / "seg");
  std::ofstream(dir.path() / "root" / "seg" / "1.ts", std::ios::binary) << "segment bytes";
  // Lies beside the root, not in it. The link below is inside the root but leads here, so
  // comparing path text alone would not notice it.
  std::ofstream(dir.path() / "secret.txt") << "outside";
  std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "root" / "link.txt");

  MediaOrigin origin;
  origin.SetRoot(dir.path() / "root");
  ASSERT_TRUE(origin.Start({SharedCa().server().certificate, SharedCa().server().key}));
  auto fetch = [&](const std::string& path) {
    imitation_tests::HttpRequest request;
    request.url = origin.base_url() + path;
    // libcurl would otherwise resolve "/../" itself, and the origin would never see such a path.
    request.path_as_is = true;
    return imitation_tests::Fetch(request, SharedCa().ca_certificate());
  };
  EXPECT_EQ(fetch("/seg/1.ts").body, "segment bytes");
  // Dots that stay below the root are allowed.
  EXPECT_EQ(fetch("/seg/../seg/1.ts").status, 200);
  // Leaves the root directly, through a subdirectory, with percent-encoded dots and through the
  // link. The last two are directories, which are not served as files.
  for (const char* path : {"/../secret.txt", "/seg/../../secret.txt", "/%2e%2e/secret.txt", "/link.txt", "/seg",
                           "/"}) {
    SCOPED_TRACE(path);
    auto answer = fetch(path);
    EXPECT_EQ(answer.status, 404);
    // The body is checked too, since the status alone would not show that the file's text stayed
    // out of the answer.
    EXPECT_EQ(answer.body.find("outside"), std::string::npos);
  }
}

TEST(MediaOriginStart, RefusesAnAddressOffLoopback) {
  // One object takes all four calls, so the last also shows that a refused Start leaves it able to
  // start later. Refused are the address for all interfaces, a host name in place of a numeric
  // address, and certificate files that do not exist.
  MediaOrigin origin;
  EXPECT_FALSE(origin.Start({SharedCa().server().certificate, SharedCa().server().key}, "0.0.0.0"));
  EXPECT_FALSE(origin.Start({SharedCa().server().certificate, SharedCa().server().key}, "localhost"));
  EXPECT_FALSE(origin.Start({"/nonexistent.pem", "/nonexistent.key"}));
  EXPECT_TRUE(origin.Start({SharedCa().server().certificate, SharedCa().server().key}, "127.0.0.1"));
}

}  // namespace
}  // namespace testsupport::imitation
