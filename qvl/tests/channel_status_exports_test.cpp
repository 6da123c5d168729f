// The information and status exports on a viewer playing from the server imitation: the
// ids and session the server gave, the record, the viewer attribute, the exact status
// texts (parent host, network status, children status), and what a released handle
// answers (nothing written anywhere).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "api/channel_handles.h"
#include "channel/channel.h"
#include "admission/child_admission.h"
#include "wire/broadcast_messages.h"
#include "wire/message_dispatch.h"
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

// The channel, parent and root ids differ from one another, so an export returning the wrong one
// is noticed, and all exceed 32 bits, so a truncated one is too.
constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr uint64_t kParent = 0x0000000100000400ull;
constexpr uint64_t kRoot = 0x0000000100000001ull;
constexpr uint64_t kSession = 0x7171;
// All bits set: what the channel and root id exports give for a handle that is no longer valid.
// The parent id export gives 0 instead.
constexpr uint64_t kNoId = ~uint64_t{0};

constexpr uint64_t kChildSession = 0x0000000A0000C0C0ull;

// Admits every service request, so whether a child is served depends on the connection and
// handshake alone. It is handed to the channel by pointer and must outlive that use.
class GrantAll : public ChildRequestAnswers {
 public:
  uint32_t AnswerQuery(const CQVLPeerChild&, const QVL_MSG_HEADER&, std::span<const uint8_t>,
                       std::vector<uint8_t>& answer) override {
    return BuildMessage(QvlMsg::QVL_INFO_RES, kChannel, RawBody{}, answer);
  }
  Admission Admit(const CQVLPeerChild&, const SvcRequest&) override { return Admission{kSvcServed, {}}; }
};

// A child on a raw loopback socket: asks for the sub-streams of `mask`, acknowledges and
// then reads and drops whatever comes until the connection ends.
class DrainingChild {
 public:
  // Runs the handshake to its end before returning: connect, request, answer, acknowledgement. Any
  // failure returns early and leaves `served_` false with no reader thread, so a caller checks
  // `served()` first.
  DrainingChild(uint16_t port, uint32_t mask) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    Send(QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{kChildSession, mask, 0, 3});
    // The header is read alone because it gives the length of the body that follows.
    std::array<uint8_t, kHeaderSize> header{};
    if (!ReadAll(header.data(), header.size())) return;
    const QVL_MSG_HEADER answer = *DecodeHeader(header);
    std::vector<uint8_t> body(answer.length);
    // The length is bounded and the code checked before decoding, since the body is then taken as
    // a service answer without a further test.
    if (answer.code != QvlMsg::QVL_SVC_RES || answer.length > 64 || !ReadAll(body.data(), body.size())) return;
    served_ = std::get<SvcResBody>(DecodeMessage(answer, body).message.body).result == kSvcServed;
    if (!served_) return;
    Send(QvlMsg::QVL_SVC_ACK, SvcAckBody{kSvcAckOk});
    // Without a reader the socket buffers would fill up and the channel's sends to this child
    // would stall.
    reader_ = std::thread([this] {
      std::array<uint8_t, 4096> chunk{};
      while (::recv(fd_, chunk.data(), chunk.size(), 0) > 0) {
      }
    });
  }
  // The shutdown makes a blocked recv return, which ends the reader loop; without it the join
  // could wait forever. The descriptor is closed after the join, so its number cannot be reused
  // while the thread still reads from it.
  ~DrainingChild() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool served() const { return served_; }

 private:
  // A failed send is ignored and shows up as a missing answer. MSG_NOSIGNAL keeps a connection
  // closed by the other side from ending the process with SIGPIPE.
  void Send(uint16_t code, const MessageBody& body) {
    std::vector<uint8_t> wire;
    if (BuildMessage(code, kChannel, body, wire) != kResultOk) return;
    ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
  }
  // One recv may deliver fewer bytes than asked for, so it loops until `size` bytes are in. On
  // false the buffer may be partly filled.
  bool ReadAll(uint8_t* into, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool served_ = false;
  std::thread reader_;
};

std::u16string ParentHost(QVL_CHANNEL_HANDLE handle) {
  char16_t buffer[64] = {};
  // The buffer is zeroed and one unit is held back from the size, so the text is terminated even
  // if nothing gets written.
  QVL_GetParentHost(handle, buffer, 63);
  return buffer;
}

std::string NetworkStatus(QVL_CHANNEL_HANDLE handle) {
  std::u16string buffer(10240, u'\0');
  QVL_GetNetworkStatus(handle, buffer.data(), 10239);
  // Going through c_str() cuts the text at its terminator; the string object itself keeps its full
  // 10240 units.
  return WideToUTF8(buffer.c_str());
}

// Takes no handle: the export lists the children of the open channels of the process, so these
// tests rely on the fixture's channel being the single one open.
std::string ChildsStatus() {
  std::string buffer(2049, '\0');
  QVL_GetChildsStatusA(buffer.data(), 2048);
  return buffer.c_str();
}

class ChannelStatus : public ::testing::Test {
 protected:
  // The start answer has to be in place before the server starts, because acquiring the channel
  // already fetches it. Ids, session and record checked by the tests all come from this answer.
  void SetUp() override {
    ViewerStartAnswer answer;
    answer.substreams = 4;
    ::QVL_CHANNEL_INFO description{};
    description.profileID = 77;
    description.resV = 720;
    std::snprintf(description.title, sizeof description.title, "evening news");
    ASSERT_EQ(wire::BuildChannelInfoEx({kParent, kRoot, kSession}, "127.0.0.1", "", description, "",
                                       answer.channel_info),
              kResultOk);
    imitation.SetViewerStartAnswer(answer);
    ASSERT_TRUE(imitation.Start("127.0.0.1"));
    const std::u16string server = UTF8ToWide(imitation.address());
    // Preset to all ones, so the 0 checked below must have been written by the call.
    uint32_t error = 0xFFFFFFFF;
    handle = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2, nullptr, nullptr,
                                   &error, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(error, 0u);
  }
  void TearDown() override {
    // Null when the acquisition failed or when a test has released the handle itself.
    if (handle != nullptr) QVL_ReleaseChannel(handle);
  }

  // Waits until every sub-stream came from the server parent.
  bool AllSubStreamsAttached() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The parent host text has the form of two counts, here 4 of the 4 sub-streams set in SetUp.
    while (ParentHost(handle) != u"4/4") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Reaches the object behind the handle for steps the exports do not offer. The cast is to a
  // reference, so a target of another type throws instead of giving null.
  CQVLChannel& Channel() { return dynamic_cast<CQVLChannel&>(*handle->target); }

  QvlServerImitation imitation;
  QVL_CHANNEL_HANDLE handle = nullptr;
};

TEST_F(ChannelStatus, IdsSessionAndRecordAreTheServersAnswer) {
  EXPECT_EQ(QVL_GetChannelId(handle), kChannel);
  EXPECT_EQ(QVL_GetParentChannelID(handle), kParent);
  EXPECT_EQ(QVL_GetRootChannelId(handle), kRoot);
  EXPECT_EQ(QVL_GetLastError(handle), 0u);
  EXPECT_FALSE(QVL_IsDummyChannel(handle));
  EXPECT_EQ(QVL_GetProfielId(handle), 77u);

  uint64_t session = 0;
  EXPECT_EQ(QVL_GetSessionInfo(handle, 0, &session), 0u);
  EXPECT_EQ(session, kSession);
  // A missing output pointer is reported as an argument error even though the handle is valid.
  EXPECT_EQ(QVL_GetSessionInfo(handle, 0, nullptr), kResultInvalidArgument);

  QVL_CHANNEL_INFO info{};
  ASSERT_EQ(QVL_GetChannelInfo(handle, &info), 0u);
  EXPECT_STREQ(info.title, "evening news");
  EXPECT_EQ(uint16_t{info.resV}, 720);
  EXPECT_EQ(info.data, nullptr);  // the head stays the host's
  EXPECT_EQ(QVL_GetChannelInfo(handle, nullptr), kResultInvalidArgument);
  // Changes one field of a record that was just read and writes the whole record back; the second
  // read uses a fresh structure, so the new title can only come from the channel.
  std::snprintf(info.title, sizeof info.title, "late news");
  EXPECT_EQ(QVL_SetChannelInfo(handle, &info), 0u);
  QVL_CHANNEL_INFO again{};
  ASSERT_EQ(QVL_GetChannelInfo(handle, &again), 0u);
  EXPECT_STREQ(again.title, "late news");
  EXPECT_EQ(QVL_SetChannelInfo(handle, nullptr), kResultInvalidArgument);

  uint32_t count = 99;
  QVL_MEDIA_TYPE** types = QVL_GetMediaType(handle, &count);
  // Whether media types are known yet is left open. The rule is that a null list and a count of 0
  // go together, and the preset 99 shows that the count is written in either case.
  EXPECT_EQ(count == 0, types == nullptr);
}

// Set adds bits and reset removes them, neither replacing the whole value: 0x2 with 0x100 added is
// 0x102, and taking 0x2 away leaves 0x100.
TEST_F(ChannelStatus, ViewerAttributeBitsAreSetAndCleared) {
  EXPECT_EQ(QVL_GetViewerAttr(handle), 2u);
  EXPECT_EQ(QVL_SetViewerAttr(handle, 0x100), 0u);
  EXPECT_EQ(QVL_GetViewerAttr(handle), 0x102u);
  EXPECT_EQ(QVL_ResetViewerAttr(handle, 0x2), 0u);
  EXPECT_EQ(QVL_GetViewerAttr(handle), 0x100u);
}

TEST_F(ChannelStatus, StatusTextsOfAViewerFedByItsServer) {
  ASSERT_TRUE(AllSubStreamsAttached());
  const std::string server = "0@[127.0.0.1()]:" + std::to_string(imitation.port());
  // Puts a backslash before each bracket, parenthesis and dot, so that the address is matched
  // literally inside the patterns below.
  const std::string quoted = std::regex_replace(server, std::regex(R"([\[\]().])"), R"(\$&)");
  const std::regex piece(";idx=([0-3])&parent=" + quoted + "&reqbw=[0-9]+&realbw=[0-9]+&queue=[0-9]+&lastseq=[0-9]+");
  // Until the rates are measured the text may be the server part alone.
  std::string network = NetworkStatus(handle);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each sub-stream piece starts with a semicolon and the server part has none, so four semicolons
  // mean that all pieces are there.
  while (std::count(network.begin(), network.end(), ';') < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    network = NetworkStatus(handle);
  }
  // rfind with position 0 can match at the very start only, which makes this a prefix check.
  ASSERT_EQ(network.rfind("idx=-1&parent=" + server, 0), 0u) << network;
  std::string rest = network.substr(("idx=-1&parent=" + server).size());
  std::set<std::string> indexes;
  // Gathers the captured indexes into a set, so the order of the pieces does not matter. The full
  // match below demands exactly four pieces, and together the two checks rule out a repeated
  // index.
  for (std::sregex_iterator it(rest.begin(), rest.end(), piece), end; it != end; ++it) indexes.insert((*it)[1]);
  EXPECT_EQ(indexes, (std::set<std::string>{"0", "1", "2", "3"})) << network;
  EXPECT_TRUE(std::regex_match(rest, std::regex("(" + std::string(";idx=[0-3]&parent=") + quoted +
                                                "&reqbw=[0-9]+&realbw=[0-9]+&queue=[0-9]+&lastseq=[0-9]+){4}")))
      << network;

  // No child connected: the channel's line is its id alone.
  EXPECT_EQ(ChildsStatus(), "prgmid=" + std::to_string(static_cast<int64_t>(kChannel)) + "\r\n");

  // A served child: its address and session, two sub-streams, its rate and MiB sent.
  GrantAll grant;
  // Has to be set before the child connects, and is taken back further down because `grant` ends
  // with this test body while the channel lives until TearDown.
  Channel().SetChildAnswers(&grant);
  {
    // The mask 0x5 has bits 0 and 2 set, two sub-streams, which is the stream=2 expected in the
    // line.
    DrainingChild child(Channel().OwnListeningPort().load(), 0x5);
    ASSERT_TRUE(child.served());
    // The total is in whole MiB, so it reads 0 while less than one has been sent. The child's port
    // and rate vary and are matched as any number.
    const std::regex line("prgmid=" + std::to_string(static_cast<int64_t>(kChannel)) +
                          "&child=[0-9]+@\\[127\\.0\\.0\\.1\\(\\)\\]:[0-9]+&stream=2&curbw=[0-9]+&totalsent=0\r\n");
    std::string childs = ChildsStatus();
    const auto served = std::chrono::steady_clock::now() + 60s;
    // The child's constructor returns once its acknowledgement is sent, which may be before the
    // channel has handled it, so the line is polled for.
    while (!std::regex_match(childs, line) && std::chrono::steady_clock::now() < served) {
      std::this_thread::sleep_for(10ms);
      childs = ChildsStatus();
    }
    EXPECT_TRUE(std::regex_match(childs, line)) << childs;
    // Called while the child is still connected, so it is the stop and not a lost connection that
    // removes it from the text.
    Channel().StopChildren(0);
  }
  // A stopped children list gives an empty line.
  EXPECT_EQ(ChildsStatus(), "\r\n");
  Channel().SetChildAnswers(nullptr);

  // Short buffers get size - 1 characters and a terminator.
  char16_t host[3] = {u'x', u'x', u'x'};
  QVL_GetParentHost(handle, host, 3);
  // The length is given explicitly so that the terminator is compared as well: "4/4" in three
  // units becomes "4/" and a zero.
  EXPECT_EQ(std::u16string(host, 3), std::u16string(u"4/\0", 3));
  char childs[2] = {'x', 'x'};
  QVL_GetChildsStatusA(childs, 2);
  // The text here is the empty line "\r\n"; a size of 2 leaves room for its first character.
  EXPECT_EQ(std::string(childs, 2), std::string("\r\0", 2));
}

// Uses the handle after its release on purpose: each export has to recognise it as invalid, return
// its fixed value and leave the caller's buffers alone.
TEST_F(ChannelStatus, AReleasedHandleAnswersInvalidAndWritesNothing) {
  ASSERT_EQ(QVL_ReleaseChannel(handle), 0u);
  struct IdCase {
    const char* name;
    uint64_t got;
    uint64_t want;
  };
  // The calls run while the table is built, all after the release. Plain getters answer kNoId or
  // 0, and the two attribute setters report that the channel is already stopped.
  const IdCase ids[] = {
      {"channel id", QVL_GetChannelId(handle), kNoId},
      {"root id", QVL_GetRootChannelId(handle), kNoId},
      {"parent id", QVL_GetParentChannelID(handle), 0},
      {"last error", QVL_GetLastError(handle), 0},
      {"profile", QVL_GetProfielId(handle), 0},
      {"viewer attribute", QVL_GetViewerAttr(handle), 0},
      {"set attribute", QVL_SetViewerAttr(handle, 1), kResultAlreadyStopped},
      {"reset attribute", QVL_ResetViewerAttr(handle, 1), kResultAlreadyStopped},
  };
  for (const IdCase& c : ids) EXPECT_EQ(c.got, c.want) << c.name;

  // The preset values 5 here and for the count below reveal any write on the refused path.
  uint64_t session = 5;
  EXPECT_EQ(QVL_GetSessionInfo(handle, 0, &session), kResultInvalidArgument);
  EXPECT_EQ(session, 5u);
  QVL_CHANNEL_INFO info{};
  EXPECT_EQ(QVL_GetChannelInfo(handle, &info), kResultInvalidArgument);
  uint32_t count = 5;
  EXPECT_EQ(QVL_GetMediaType(handle, &count), nullptr);
  EXPECT_EQ(count, 5u);

  // All three text exports get the same buffer, so a write by any of them, even of a lone
  // terminator, would spoil "keep".
  char16_t text[8] = {u'k', u'e', u'e', u'p', 0};
  QVL_GetParentHost(handle, text, 8);
  QVL_GetNetworkStatus(handle, text, 8);
  QVL_GetHoldingParent(handle, text, 8);
  EXPECT_EQ(std::u16string(text), u"keep");
  // With no channel open the children text is empty and the buffer keeps its content.
  char childs[8] = "keep";
  QVL_GetChildsStatusA(childs, 8);
  EXPECT_STREQ(childs, "keep");
  // Keeps TearDown from releasing the handle a second time.
  handle = nullptr;
}

}  // namespace
}  // namespace qvl
