// The proxy handshakes: their byte formats, scripted proxies for the answers real ones
// cannot be made to give, tinyproxy, squid and danted on loopback, and two processes talking
// through a proxy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "testing/fake_proxy.h"
#include "testing/process.h"
#include "testing/real_proxy.h"
#include "wex/proxy.h"
#include "wex/proxy_wire.h"
#include "wex/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RealProxy;
using testsupport::ScriptedPeer;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { CWexProxy::GetInstance()->SetProxyInfo(0, nullptr, 0, nullptr, nullptr); }

  static void Use(int type, uint16_t port, const char* user = nullptr, const char* password = nullptr) {
    CWexProxy::GetInstance()->SetProxyInfo(type, "127.0.0.1", port, user, password);
  }
};

// ---------------------------------------------------------------------------------------
// Byte formats

TEST(ProxyWire, RequestsAreByteExact) {
  using namespace wex::proxy;
  EXPECT_EQ(BuildHttpConnectRequest("10.0.0.5", 8080, ""),
            "CONNECT 10.0.0.5:8080 HTTP/1.1\r\nHost: 10.0.0.5:8080\r\n\r\n");
  EXPECT_EQ(BuildHttpConnectRequest("10.0.0.5", 80, "dTpw"),
            "CONNECT 10.0.0.5:80 HTTP/1.1\r\nHost: 10.0.0.5:80\r\n"
            "Authorization: Basic dTpw\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(Text(BuildSocks4Request({127, 0, 0, 1}, 0x1F90, "bob")),
            std::string("\x04\x01\x1F\x90\x7F\x00\x00\x01" "bob\x00", 12));
  EXPECT_EQ(BuildSocks4Request({1, 2, 3, 4}, 80, "").size(), 9u);
  EXPECT_EQ(BuildSocks5Greeting(2), (std::array<uint8_t, 3>{5, 1, 2}));
  EXPECT_EQ(Text(BuildSocks5Auth("al", "pwd")), std::string("\x01\x02" "al\x03pwd", 8));
  EXPECT_TRUE(BuildSocks5Auth(std::string(256, 'u'), "p").empty());
  EXPECT_EQ(BuildSocks5Auth(std::string(255, 'u'), std::string(255, 'p')).size(), 513u);
  const uint8_t v4[4] = {192, 168, 1, 9};
  EXPECT_EQ(Text(BuildSocks5Connect(v4, 443)), std::string("\x05\x01\x00\x01\xC0\xA8\x01\x09\x01\xBB", 10));
  const uint8_t v6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> request = BuildSocks5Connect(v6, 1);
  ASSERT_EQ(request.size(), 22u);
  EXPECT_EQ(request[3], 4);
  EXPECT_EQ(request[20], 0);
  EXPECT_EQ(request[21], 1);
}

TEST(ProxyWire, RepliesGiveTheirCodes) {
  using namespace wex::proxy;
  struct Case {
    const char* reply;
    uint32_t expected;
  } http[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\ntunnel bytes", 0},
      {"HTTP/1.1 299\r\n\r\n", 0},
      {"HTTP/1.1 200", 0},  // a head that is all there is
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 0xE0015197},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 0xE0015193},
      {"HTTP/1.1   502   Bad\r\n\r\n", 0xE00151F6},
      {"HTTP/1.1 abc\r\n\r\n", 0xE0015000},
      {"HTTP/1.1 99999999999999999999\r\n\r\n", 0xE0015000 + 99999},  // digits stop past 65535
      {"HTTP/2 200\r\n\r\n", 0xE0014000},
      {"SSH-2.0-OpenSSH\r\n", 0xE0014000},
      {"", 0xE0014000},
  };
  for (const Case& c : http) EXPECT_EQ(ParseHttpConnectHead(Bytes(c.reply)), c.expected) << c.reply;
  EXPECT_EQ(HttpHeadLength(Bytes("HTTP/1.1 200\r\n\r\nX")), 16u);
  EXPECT_EQ(HttpHeadLength(Bytes("HTTP/1.1 200\r\n\r")), 0u);

  const uint8_t granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
  const uint8_t rejected[8] = {0, 91, 0, 0, 0, 0, 0, 0};
  const uint8_t high[8] = {0, 0xFF, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ParseSocks4Reply(granted), 0u);
  EXPECT_EQ(ParseSocks4Reply(rejected), 0xE001105Bu);
  EXPECT_EQ(ParseSocks4Reply(high), 0xE0010FFFu);  // the code is added as a signed byte

  const uint8_t chose_ff[2] = {5, 0xFF};
  EXPECT_EQ(ParseSocks5MethodReply(chose_ff, 2), 0xE0012000u);
  const uint8_t auth_bad[2] = {1, 1};
  EXPECT_EQ(ParseSocks5AuthReply(auth_bad), 0xE0013000u);
  const uint8_t v4_reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
  const uint8_t name_prefix[5] = {5, 0, 0, 3, 9};
  const uint8_t v6_prefix[5] = {5, 0, 0, 4, 0};
  const uint8_t bad_type[5] = {5, 0, 0, 7, 0};
  const uint8_t refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Socks5ReplyLength(v4_reply), 10u);
  EXPECT_EQ(Socks5ReplyLength(name_prefix), 16u);
  EXPECT_EQ(Socks5ReplyLength(v6_prefix), 22u);
  EXPECT_EQ(Socks5ReplyLength(bad_type), 0u);
  EXPECT_EQ(ParseSocks5Reply(v4_reply), 0u);
  EXPECT_EQ(ParseSocks5Reply(refused), 0xE0011005u);
  EXPECT_EQ(ParseSocks5Reply(bad_type), 0xE0011000u);
}

TEST_F(ProxyTest, SettingKeepsOnlyValidTypesAndNeverLogsThePassword) {
  wextest::LogCapture log(kWexLogDebug);
  CWexProxy* proxy = CWexProxy::GetInstance();
  proxy->SetProxyInfo(4, "127.0.0.1", 1080, "u", "p");
  EXPECT_EQ(proxy->type(), 0);
  proxy->SetProxyInfo(3, "", 1080, "u", "p");
  EXPECT_EQ(proxy->type(), 0);
  proxy->SetProxyInfo(3, "localhost", 1080, "user1", "Secret-Value-42");
  EXPECT_EQ(proxy->type(), 3);
  EXPECT_EQ(proxy->address(), "127.0.0.1");
  EXPECT_EQ(proxy->port(), 1080);
  EXPECT_EQ(proxy->user(), "user1");
  EXPECT_TRUE(log.Contains("proxyType=3,proxyIP=127.0.0.1,proxyPort=1080,userID=user1"));
  proxy->SetProxyInfo(1, "127.0.0.1", 3128, nullptr, nullptr);
  EXPECT_EQ(proxy->user(), "");
  EXPECT_EQ(proxy->password(), "");

  // A failing handshake with credentials logs neither the password nor its Base64.
  ScriptedPeer fake({ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send("HTTP/1.1 407 No\r\n\r\n")});
  Use(1, fake.port(), "user1", "Secret-Value-42");
  CWexSocket s;
  EXPECT_EQ(s.ConnectHost("127.0.0.1", 9), 0xE0015197u);
  EXPECT_NE(fake.Received().find("Proxy-Authorization: Basic dXNlcjE6U2VjcmV0LVZhbHVlLTQy\r\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("Secret-Value-42"), std::string::npos);
  EXPECT_EQ(log.Text().find("dXNlcjE6U2VjcmV0LVZhbHVlLTQy"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Scripted proxies: refusals, garbage, truncation, silence

TEST_F(ProxyTest, ScriptedProxiesGiveTheirCodesWithinTheTimeouts) {
  using S = ScriptedPeer;
  const std::string v4_ok("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10);
  struct Case {
    const char* name;
    int type;
    const char* user;
    const char* password;
    std::vector<S::Step> script;
    uint32_t expected;
    std::string request;  // what the proxy must have read first (empty: not checked)
  } cases[] = {
      {"SOCKS4 refusal 91", 2, "bob", nullptr, {S::Read(12), S::Send(std::string("\x00\x5B\0\0\0\0\0\0", 8))},
       0xE001105B, std::string("\x04\x01\x00\x09\x7F\x00\x00\x01" "bob\x00", 12)},
      {"SOCKS4 close without reply", 2, nullptr, nullptr, {S::Read(9), S::Close()}, 0xE1060000, {}},
      {"SOCKS4 short reply then close", 2, nullptr, nullptr, {S::Read(9), S::Send(std::string("\x00\x5A", 2)), S::Close()},
       0xE1060000, {}},
      {"SOCKS5 method 0xFF", 3, "u", "p", {S::Read(3), S::Send("\x05\xFF")}, 0xE0012000, "\x05\x01\x02"},
      {"SOCKS5 no-auth offered, other chosen", 3, nullptr, nullptr, {S::Read(3), S::Send("\x05\x02")}, 0xE0012000,
       std::string("\x05\x01\x00", 3)},
      {"SOCKS5 password refused", 3, "u", "pw", {S::Read(3), S::Send("\x05\x02"), S::Read(6), S::Send("\x01\x01")},
       0xE0013000, std::string("\x05\x01\x02\x01\x01u\x02pw", 9)},
      {"SOCKS5 refusal 5", 3, nullptr, nullptr,
       {S::Read(3), S::Send(std::string("\x05\x00", 2)), S::Read(10),
        S::Send(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10))},
       0xE0011005, std::string("\x05\x01\x00\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x09", 13)},
      {"SOCKS5 truncated reply", 3, nullptr, nullptr,
       {S::Read(3), S::Send(std::string("\x05\x00", 2)), S::Read(10), S::Send(v4_ok.substr(0, 7)), S::Close()},
       0xE1060000, {}},
      {"SOCKS5 unknown address type", 3, nullptr, nullptr,
       {S::Read(3), S::Send(std::string("\x05\x00", 2)), S::Read(10), S::Send(std::string("\x05\x00\x00\x09\x00", 5))},
       0xE0011000, {}},
      {"HTTP garbage", 1, nullptr, nullptr, {S::ReadUntil("\r\n\r\n"), S::Send("\x16\x03\x01garbage\r\n\r\n")},
       0xE0014000, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"},
      {"HTTP 407 cut off mid-line", 1, nullptr, nullptr, {S::ReadUntil("\r\n\r\n"), S::Send("HTTP/1.1 407 Pro"), S::Close()},
       0xE0015197, {}},
      {"HTTP close before any reply", 1, nullptr, nullptr, {S::ReadUntil("\r\n\r\n"), S::Close()}, 0xE1060000, {}},
      {"HTTP endless head", 1, nullptr, nullptr, {S::ReadUntil("\r\n\r\n"), S::Send(std::string(10000, 'A'))},
       0xE0014000, {}},
      {"HTTP silent proxy", 1, nullptr, nullptr, {S::ReadUntil("\r\n\r\n"), S::Hold()}, 0xE103274C, {}},
      {"SOCKS5 silent proxy", 3, nullptr, nullptr, {S::Read(3), S::Hold()}, 0xE103274C, {}},
  };
  for (Case& c : cases) {
    ScriptedPeer fake(c.script);
    Use(c.type, fake.port(), c.user, c.password);
    CWexSocket s;
    // Room for the scripted proxy's answer on a loaded machine; the silent ones wait it out.
    s.m_connectTimeout = 2000;
    auto start = Clock::now();
    EXPECT_EQ(s.ConnectHost("127.0.0.1", 9), c.expected) << c.name;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 6000) << c.name;
    EXPECT_EQ(s.m_socket, -1) << c.name;
    if (!c.request.empty()) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return fake.Received().size() >= c.request.size(); },
                                         std::chrono::seconds(2)));
      EXPECT_EQ(fake.Received().substr(0, c.request.size()), c.request) << c.name;
    }
  }
}

// A proxy that trickles a valid reply a byte at a time, each byte well within the
// connect time-out but the whole reply far beyond it: the time-out bounds the whole
// handshake, so the connect gives up instead of succeeding seconds late.
TEST_F(ProxyTest, TricklingProxyIsBoundByTheConnectTimeout) {
  using S = ScriptedPeer;
  constexpr size_t kGapMs = 600;
  const std::string socks4_ok("\x00\x5A\0\0\0\0\0\0", 8);
  const std::string socks5_ok("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x09", 10);
  const std::string http_ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* name;
    int type;
    std::vector<S::Step> script;
    size_t reply_bytes;  // what the handshake reads, each byte kGapMs after the last
  } cases[] = {
      {"HTTP CONNECT", 1, {S::ReadUntil("\r\n\r\n"), S::Trickle(http_ok, kGapMs)}, http_ok.size()},
      {"SOCKS4", 2, {S::Read(9), S::Trickle(socks4_ok, kGapMs)}, socks4_ok.size()},
      {"SOCKS5", 3, {S::Read(3), S::Trickle(std::string("\x05\x00", 2), kGapMs), S::Read(10), S::Trickle(socks5_ok, kGapMs)},
       2 + socks5_ok.size()},
  };
  for (Case& c : cases) {
    ScriptedPeer fake(c.script);
    Use(c.type, fake.port());
    CWexSocket s;
    s.m_connectTimeout = 800;
    auto start = Clock::now();
    EXPECT_EQ(s.ConnectHost("127.0.0.1", 9), 0xE103274Cu) << c.name;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Far below what the trickle takes, with room for a loaded machine.
    EXPECT_LT(elapsed, static_cast<long long>(c.reply_bytes * kGapMs / 2)) << c.name;
    EXPECT_EQ(s.m_socket, -1) << c.name;
  }
}

TEST_F(ProxyTest, HandshakesLeaveTunnelBytesInTheStream) {
  using S = ScriptedPeer;
  struct Case {
    const char* name;
    int type;
    const char* destination;
    std::vector<S::Step> script;
    std::string request;
  } cases[] = {
      // The head arrives in pieces and the destination's first bytes right behind it.
      {"HTTP split head", 1, "127.0.0.1",
       {S::ReadUntil("\r\n\r\n"), S::Send("HTTP/1.1 2"), S::Send("00 OK\r\nVia: x\r"), S::Send("\n\r\nHELLO"),
        S::Read(4)},
       {}},
      {"SOCKS4 granted", 2, "127.0.0.1", {S::Read(9), S::Send(std::string("\x00\x5A\0\0\0\0\0\0", 8) + "HELLO"),
                                           S::Read(4)}, {}},
      {"SOCKS5 with a domain-name reply", 3, "127.0.0.1",
       {S::Read(3), S::Send(std::string("\x05\x00", 2)), S::Read(10),
        S::Send(std::string("\x05\x00\x00\x03\x09proxy.lan\x01\xBB", 16) + "HELLO"), S::Read(4)},
       {}},
      {"SOCKS5 to an IPv6 destination", 3, "::1",
       {S::Read(3), S::Send(std::string("\x05\x00", 2)), S::Read(22),
        S::Send(std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x09", 3) + "HELLO"), S::Read(4)},
       std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(15, '\0') + std::string("\x01\x00\x09", 3)},
  };
  for (Case& c : cases) {
    ScriptedPeer fake(c.script);
    Use(c.type, fake.port());
    CWexSocket s(std::string(c.destination) == "::1");
    ASSERT_EQ(s.ConnectHost(c.destination, 9), 0u) << c.name;
    char hello[5];
    EXPECT_EQ(s.RecvData(hello, 5), 0u) << c.name;
    EXPECT_EQ(std::string(hello, 5), "HELLO") << c.name;
    EXPECT_EQ(s.SendData("ping", 4), 0u) << c.name;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fake.Received().find("ping") != std::string::npos; },
                                       std::chrono::seconds(3)))
        << c.name;
    if (!c.request.empty()) {
      EXPECT_EQ(fake.Received().substr(0, c.request.size()), c.request) << c.name;
    }
    close(s.m_socket);
  }
}

// ---------------------------------------------------------------------------------------
// Real proxies

// A socket whose time-outs leave a real proxy room on a loaded machine: danted checks a
// password against the system's account, which may take it seconds there.
struct RealProxySocket : CWexSocket {
  RealProxySocket() {
    m_connectTimeout = 15000;
    m_recvTimeout = 15000;
  }
};

// A destination that greets, then reads what the client sends.
std::unique_ptr<ScriptedPeer> Destination() {
  return std::make_unique<ScriptedPeer>(
      std::vector<ScriptedPeer::Step>{ScriptedPeer::Send("welcome"), ScriptedPeer::Read(4)});
}

void ExpectTunnel(CWexSocket& s, ScriptedPeer& destination, const std::string& name) {
  char greeting[7];
  EXPECT_EQ(s.RecvData(greeting, 7), 0u) << name;
  EXPECT_EQ(std::string(greeting, 7), "welcome") << name;
  EXPECT_EQ(s.SendData("data", 4), 0u) << name;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return destination.Received() == "data"; }, std::chrono::seconds(5)))
      << name;
}

TEST_F(ProxyTest, TinyproxyTunnelsAndRefusesWrongCredentials) {
  auto open = RealProxy::StartHttp();
  ASSERT_TRUE(open) << RealProxy::LastFailure();
  auto destination = Destination();
  Use(1, open->port());
  RealProxySocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", destination->port()), 0u);
  ExpectTunnel(s, *destination, "open tinyproxy");
  close(s.m_socket);

  auto guarded = RealProxy::StartHttp("wexuser", "test-only-pass");
  ASSERT_TRUE(guarded) << RealProxy::LastFailure();
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    uint32_t expected;
  } cases[] = {
      {"right password", "wexuser", "test-only-pass", 0},
      // tinyproxy answers wrong credentials with 401 and missing ones with 407.
      {"wrong password", "wexuser", "wrong", 0xE0015191},
      {"no credentials", nullptr, nullptr, 0xE0015197},
  };
  for (const Case& c : cases) {
    auto target = Destination();
    Use(1, guarded->port(), c.user, c.password);
    RealProxySocket t;
    EXPECT_EQ(t.ConnectHost("127.0.0.1", target->port()), c.expected) << c.name;
    if (c.expected == 0) ExpectTunnel(t, *target, c.name);
    if (t.m_socket >= 0) close(t.m_socket);
  }
}

TEST_F(ProxyTest, SquidTunnelsAndAnswersARefusedDestination) {
  auto squid = RealProxy::StartSquid();
  ASSERT_TRUE(squid) << RealProxy::LastFailure();
  auto destination = Destination();
  Use(1, squid->port());
  RealProxySocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", destination->port()), 0u);
  ExpectTunnel(s, *destination, "squid");
  close(s.m_socket);
  // squid answers a destination that refuses with 503.
  RealProxySocket refused;
  EXPECT_EQ(refused.ConnectHost("127.0.0.1", testsupport::FreeLoopbackPort()), 0xE00151F7u);
  EXPECT_EQ(refused.m_socket, -1);
}

TEST_F(ProxyTest, DantedTunnelsSocks4AndSocks5) {
  auto socks = RealProxy::StartSocks(false);
  ASSERT_TRUE(socks) << RealProxy::LastFailure();
  for (int type : {2, 3}) {
    auto destination = Destination();
    Use(type, socks->port(), type == 2 ? "anyone" : nullptr);
    RealProxySocket s;
    ASSERT_EQ(s.ConnectHost("127.0.0.1", destination->port()), 0u) << type;
    ExpectTunnel(s, *destination, "danted type " + std::to_string(type));
    close(s.m_socket);
  }
  // A destination that refuses: the proxy's own refusal codes.
  const uint16_t closed = testsupport::FreeLoopbackPort();
  Use(2, socks->port());
  RealProxySocket s4;
  EXPECT_EQ(s4.ConnectHost("127.0.0.1", closed), 0xE001105Bu);
  Use(3, socks->port());
  RealProxySocket s5;
  EXPECT_EQ(s5.ConnectHost("127.0.0.1", closed), 0xE0011005u);
}

TEST_F(ProxyTest, DantedChecksUserAndPassword) {
  auto account = RealProxy::SocksTestAccount();
  if (!account) GTEST_SKIP() << "no SOCKS test account: run scripts/setup (as root) to create it";
  auto socks = RealProxy::StartSocks(true);
  ASSERT_TRUE(socks) << RealProxy::LastFailure();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    uint32_t expected;
  } cases[] = {
      {"right password", account->user, account->password, 0},
      {"wrong password", account->user, account->password + "x", 0xE0013000},
      {"no credentials offered", "", "", 0xE0012000},
  };
  for (const Case& c : cases) {
    auto destination = Destination();
    Use(3, socks->port(), c.user.c_str(), c.password.c_str());
    RealProxySocket s;
    EXPECT_EQ(s.ConnectHost("127.0.0.1", destination->port()), c.expected) << c.name;
    if (c.expected == 0) ExpectTunnel(s, *destination, c.name);
    if (s.m_socket >= 0) close(s.m_socket);
  }
}

// ---------------------------------------------------------------------------------------
// Two processes through a proxy

std::vector<char> Pattern(int length, int seed) {
  std::vector<char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void RunThroughProxy(int type, uint16_t proxy_port, const std::string& user, const std::string& password) {
  testsupport::TempDir dir("sockpeer");
  const auto helper = (testsupport::ExecutableDir() / "wex_socket_peer").string();
  const auto port_file = dir.path() / "port";
  const auto data_file = dir.path() / "data";
  auto server = testsupport::ChildProcess::Start({helper, "serve", port_file.string(), data_file.string()}, {},
                                                 dir.path() / "server.out");
  ASSERT_TRUE(server);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(10)));
  const std::string port = std::to_string(std::stoi(ReadAll(port_file)));
  EXPECT_GE(std::stoi(port), 12000);  // the old engine's search range
  EXPECT_LE(std::stoi(port), 13024);

  auto client = testsupport::ChildProcess::Start(
      {helper, "send", "127.0.0.1", port, std::to_string(type), "127.0.0.1", std::to_string(proxy_port), user,
       password},
      {}, dir.path() / "client.out");
  ASSERT_TRUE(client);
  auto client_status = client->Wait(std::chrono::seconds(30));
  auto server_status = server->Wait(std::chrono::seconds(30));
  EXPECT_EQ(client_status, std::optional<int>(0)) << ReadAll(dir.path() / "client.out");
  ASSERT_EQ(server_status, std::optional<int>(0)) << ReadAll(dir.path() / "server.out");
  EXPECT_EQ(ReadAll(dir.path() / "server.out"), "first=0x00000000 next=0xE1060000\n");

  std::vector<char> expected = Pattern(20, 1);
  std::vector<char> body = Pattern(1 << 20, 7);
  expected.insert(expected.end(), body.begin(), body.end());
  const std::string data = ReadAll(data_file);
  ASSERT_EQ(data.size(), 1048596u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
}

TEST_F(ProxyTest, TwoProcessesThroughSocks5WithPassword) {
  auto account = RealProxy::SocksTestAccount();
  if (!account) GTEST_SKIP() << "no SOCKS test account: run scripts/setup (as root) to create it";
  auto socks = RealProxy::StartSocks(true);
  ASSERT_TRUE(socks) << RealProxy::LastFailure();
  RunThroughProxy(3, socks->port(), account->user, account->password);
}

TEST_F(ProxyTest, TwoProcessesThroughHttpConnect) {
  auto http = RealProxy::StartHttp("wexuser", "test-only-pass");
  ASSERT_TRUE(http) << RealProxy::LastFailure();
  RunThroughProxy(1, http->port(), "wexuser", "test-only-pass");
}

}  // namespace
