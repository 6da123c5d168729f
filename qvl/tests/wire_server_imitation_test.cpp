// The QVL server imitation over real loopback sockets: each exchange is one connection,
// answered by the first code as the engine's servers answer it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;
using Bytes = std::vector<uint8_t>;

// Goes into the requests and is also the id that Receive demands of the replies, so a reply for
// another channel counts as no reply.
constexpr uint64_t kChannel = 0x0000000100000002ull;

// A blocking client socket; a generous receive time-out only keeps a broken test from
// hanging.
class Client {
 public:
  // A constructor cannot return a failure, so the outcome is kept for connected(). If no socket
  // could be made, connect fails on the invalid descriptor and the result is the same false.
  Client(const std::string& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    // After 30 seconds without data recv returns an error, which makes both Read and Closed return
    // false.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
  // SIGPIPE and end the whole test program. A partial send counts as a failure and is not
  // continued.
  bool Send(const Bytes& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  bool Read(uint8_t* into, size_t size) {
    // TCP does not keep message borders, so one recv may bring only part of what was asked for.
    // Zero means the other side closed and a negative value an error or time-out; both end the
    // read. A size of 0 succeeds without touching the socket, as a reply with an empty body needs.
    for (size_t got = 0; got < size;) {
      ssize_t n = recv(fd_, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // One reply as the engine receives it: header, check against the channel, body.
  std::optional<DecodedMessage> Receive(uint64_t expected_chid) {
    std::array<uint8_t, kHeaderSize> head{};
    if (!Read(head.data(), head.size())) return std::nullopt;
    QVL_MSG_HEADER header = *DecodeHeader(head);
    // The header is checked before its length is used to size the body buffer.
    if (CheckMsg(expected_chid, &header) != kResultOk) return std::nullopt;
    Bytes body(header.length);
    if (!Read(body.data(), body.size())) return std::nullopt;
    DecodeResult decoded = DecodeMessage(header, body);
    if (decoded.result != kResultOk) return std::nullopt;
    return decoded.message;
  }
  // True once the other side has closed.
  bool Closed() {
    uint8_t byte;
    // Only an orderly close gives 0. A time-out or a reset gives -1 and a stray byte gives 1, so
    // this also shows that nothing was left unread on the connection.
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Bytes Message(uint16_t code, uint64_t chid, const MessageBody& body, uint8_t param = 0) {
  Bytes wire;
  EXPECT_EQ(BuildMessage(code, chid, body, wire, param), kResultOk);
  return wire;
}

// A failed connect, send, read, check or decode all come back as an empty optional, so callers
// have to ASSERT on it before they look inside. After a reply the connection must be closed with
// no further bytes, which is why each request opens a new client.
std::optional<DecodedMessage> Exchange(const QvlServerImitation& server, const Bytes& request, uint64_t chid) {
  Client client(server.address(), server.port());
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  auto reply = client.Receive(chid);
  if (reply) {
    EXPECT_TRUE(client.Closed());
  }
  return reply;
}

// Its cookie has 12 characters, so the body is 12 + 32 = 44 bytes.
const ViewerStartExBody kStart{"RZ_CU=a;TS=b", "pw", 2048, 12000, 0x8000};

TEST(QvlServerImitation, AnswersTheViewerStartAsTheTestChose) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  // The same request is sent three times while the server keeps running; only the answer set
  // before each exchange changes.
  const Bytes request = Message(QvlMsg::QVL_VIEWER_START_EX, kChannel, kStart, 1);

  ViewerStartAnswer info;
  info.substreams = 4;
  QVL_CHANNEL_INFO description{};
  // Fills the title but leaves its last byte at the zero from the initialiser, so it stays a
  // terminated string of full length.
  std::memset(description.title, 0x11, sizeof description.title - 1);
  ASSERT_EQ(wire::BuildChannelInfoEx({1, 2, 3}, "127.0.0.1", "::1", description, "", info.channel_info), kResultOk);
  server.SetViewerStartAnswer(info);
  auto reply = Exchange(server, request, kChannel);
  ASSERT_TRUE(reply);
  // The 4 in the param is the number of substreams chosen above, and the body is 104 + 920 = 1024
  // bytes long.
  EXPECT_EQ(reply->header, MakeHeader(QvlMsg::QVL_CHANNEL_INFO_EX, kChannel, 104 + 920, 4));
  EXPECT_TRUE(std::holds_alternative<wire::ChannelInfoExBody>(reply->body));
  // Encoding the decoded body again has to give the very bytes the server was told to send, which
  // covers the whole description without naming its fields.
  EXPECT_EQ(EncodeBody(reply->body), info.channel_info);

  ViewerStartAnswer redirect;
  redirect.kind = ViewerStartAnswer::Kind::kRedirect;
  // The second entry carries kKeepChannelId, which has to arrive unchanged like an ordinary id.
  redirect.redirect.entries = {{"127.0.0.2", "", 3300, 0, 0, 77}, {"127.0.0.3", "", 3300, 0, 0, kKeepChannelId}};
  server.SetViewerStartAnswer(redirect);
  reply = Exchange(server, request, kChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.code, QvlMsg::QVL_REDIRECT_INFO_EX);
  EXPECT_EQ(std::get<RedirectInfoExBody>(reply->body), redirect.redirect);

  ViewerStartAnswer alert;
  alert.kind = ViewerStartAnswer::Kind::kAlert;
  alert.alert_code = 0xE0000101;
  server.SetViewerStartAnswer(alert);
  reply = Exchange(server, request, kChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, MakeHeader(QvlMsg::ALERT, kChannel, 4));
  EXPECT_EQ(std::get<AlertBody>(reply->body).alert_code, 0xE0000101);

  // It recorded the three starts as sent.
  auto starts = server.Messages(QvlMsg::QVL_VIEWER_START_EX);
  // Stops the test before the indexing below if a start is missing from the record.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].header.param, 1);
  EXPECT_EQ(std::get<ViewerStartExBody>(starts[0].message), kStart);
}

TEST(QvlServerImitation, AnswersThePeerListAndReadsTheViewerStop) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.2"));
  ListResExBody list{100, 700, {{"127.0.0.3", "", 3300, 0, kPeerAttrServer, kChannel}}, 1u};
  server.SetPeerList(list);
  auto reply = Exchange(server, Message(QvlMsg::QVL_LIST_REQ_EX, kChannel, ListReqExBody{42}), kChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.code, QvlMsg::QVL_LIST_RES_EX);
  EXPECT_EQ(reply->header.chid, kChannel);
  EXPECT_EQ(std::get<ListResExBody>(reply->body), list);

  server.SetRootChannelId(0x0000000900000009ull);
  // The body is given as raw bytes, so the builder has to accept a RawBody for a code that also
  // has a typed one. No channel is known yet, so kAnyChannel is used for both the request and the
  // check of the reply.
  reply = Exchange(server, Message(QvlMsg::QVL_CHANNEL_ID_REQ_EX, kAnyChannel, RawBody{{0, 0, 0, 1}}), kAnyChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.code, QvlMsg::QVL_CHANNEL_ID_RES_EX);
  EXPECT_EQ(std::get<wire::ChannelIdResExBody>(reply->body).rootChannelId, 0x0000000900000009ull);
  // The id travels high half first, each half with its highest byte first.
  EXPECT_EQ(EncodeBody(reply->body), (Bytes{0, 0, 0, 9, 0, 0, 0, 9}));

  ChannelListResExBody channels{{{"127.0.0.1", "", 3300, 5, 4, 3, {640, 360, 800, 30, 2, 44, 128}}}};
  server.SetChannelList(channels);
  reply = Exchange(server, Message(QvlMsg::QVL_CHANNEL_LIST_REQ_EX, kChannel, ChannelListReqExBody{4, 3, 0}), kChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<ChannelListResExBody>(reply->body), channels);

  {
    // A stop gets no reply, so this does not go through Exchange, which waits for one. The close
    // must come without a byte before it.
    Client client(server.address(), server.port());
    ASSERT_TRUE(client.Send(Message(QvlMsg::QVL_VIEWER_STOP_EX, kChannel, ViewerStopExBody{42, 0})));
    EXPECT_TRUE(client.Closed());
  }
  // Waits for the record instead of assuming that it is there as soon as the connection has
  // closed.
  ASSERT_TRUE(server.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, std::chrono::seconds(30)));
  EXPECT_EQ(std::get<ViewerStopExBody>(server.Messages(QvlMsg::QVL_VIEWER_STOP_EX).at(0).message), (ViewerStopExBody{42, 0}));
  EXPECT_EQ(std::get<ListReqExBody>(server.Messages(QvlMsg::QVL_LIST_REQ_EX).at(0).message).session_id, 42u);
}

// The cap of 64 lies between the ordinary start body of 44 bytes and the one with the long cookie,
// 40 + 32 = 72. The deadline of 200 milliseconds ends the two cases in which the server waits for
// bytes that do not come, well before the client's own 30 seconds.
TEST(QvlServerImitation, ClosesWhatItRefusesWithoutAnswering) {
  QvlServerImitation::Limits limits;
  limits.max_body = 64;
  limits.read_deadline = std::chrono::milliseconds(200);
  QvlServerImitation server(limits);
  ASSERT_TRUE(server.Start("127.0.0.3"));
  ViewerStartExBody long_cookie = kStart;
  long_cookie.cookie = std::string(40, 'c');
  Bytes wrong_version = Message(QvlMsg::QVL_LIST_REQ_EX, kChannel, ListReqExBody{1});
  // The first byte of the header is the version, 0x40 in a valid message.
  wrong_version[0] = '?';
  Bytes cut_short = Message(QvlMsg::QVL_LIST_REQ_EX, kChannel, ListReqExBody{1});
  // The header still announces 8 bytes of body, but only 7 are sent.
  cut_short.pop_back();
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"body over the cap", Message(QvlMsg::QVL_VIEWER_START_EX, kChannel, long_cookie)},
      {"wrong version", wrong_version},
      {"body never completes", cut_short},
      {"silence", {}},
  };
  for (const Case& c : cases) {
    Client client(server.address(), server.port());
    ASSERT_TRUE(client.connected()) << c.name;
    if (!c.request.empty()) {
      ASSERT_TRUE(client.Send(c.request)) << c.name;
    }
    EXPECT_TRUE(client.Closed()) << c.name;
  }
  EXPECT_TRUE(server.Messages().empty());
  // Each case counts once as refused, including the client that sent nothing, and none of them
  // appears among the recorded messages.
  EXPECT_EQ(server.refused(), std::size(cases));
  QvlServerImitation elsewhere;
  // The address is from a range reserved for documentation, and Start has to report the failure by
  // returning false.
  EXPECT_FALSE(elsewhere.Start("192.0.2.1"));
}

TEST(QvlServerImitation, ConnectionsOverTheCapAreClosedAtOnce) {
  QvlServerImitation::Limits limits;
  limits.max_connections = 1;
  // Has to be longer than the client's 30 second limit, or the silent first connection could be
  // dropped while the second is being tested.
  limits.read_deadline = std::chrono::seconds(120);  // the first connection waits meanwhile
  QvlServerImitation server(limits);
  ASSERT_TRUE(server.Start());
  // The order matters: the first client takes the only place and sends nothing, so it still holds
  // that place when the second arrives.
  Client first(server.address(), server.port());
  Client second(server.address(), server.port());
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(server.refused(), 1u);
  // The connection inside the cap is still served.
  ASSERT_TRUE(first.Send(Message(QvlMsg::QVL_LIST_REQ_EX, kChannel, ListReqExBody{1})));
  // No peer list was set on this server, and it still answers the request with a list reply.
  auto reply = first.Receive(kChannel);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.code, QvlMsg::QVL_LIST_RES_EX);
}

}  // namespace
}  // namespace qvl
