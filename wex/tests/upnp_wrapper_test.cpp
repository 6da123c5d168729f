// The UPnP port mapping against the gateway imitation: in this process over the
// gateway's description URL, in two engine processes that share one router, and once
// with real SSDP discovery inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "testing/igd_imitation.h"
#include "testing/process.h"
#include "wex/local_port_map.h"
#include "wex/locks.h"
#include "wex/socket.h"
#include "wex/upnp_wrapper.h"

namespace {

using namespace std::chrono_literals;
using testsupport::IgdImitation;
using testsupport::igd::Mapping;
namespace pt = wex::port_table;

// Consecutive ports in ascending order: Ports(12000, 4) gives 12000 to 12003, one whole group.
std::vector<uint16_t> Ports(uint16_t first, int count) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) ports.push_back(static_cast<uint16_t>(first + i));
  return ports;
}

Mapping Elsewhere(uint16_t port, const std::string& client) {
  Mapping m;
  m.external_port = port;
  m.internal_port = port;
  m.internal_client = client;
  m.description = "another machine";
  return m;
}

// This session's port table entry of `pid`.
std::optional<uint16_t> TableEntryOf(uint32_t pid) {
  // Opens the table anew on each call, so it sees what is recorded at that moment. No table and no
  // entry for the pid both answer nullopt.
  CWexSharedMemW shm(false);
  auto* view = static_cast<const uint8_t*>(shm.Open(pt::kTableName, pt::kTableSize));
  if (view == nullptr) return std::nullopt;
  for (size_t i = 0; i < pt::kEntryCount; ++i) {
    pt::Entry e = pt::ReadEntry(pt::ConstTable(view, pt::kTableSize), i);
    if (e.pid == pid) return e.port;
  }
  return std::nullopt;
}

// Keeps the order in which the router lists its mappings; the tests compare it with ascending
// lists.
std::vector<uint16_t> RouterPortsOf(IgdImitation& gateway, const std::string& client) {
  std::vector<uint16_t> ports;
  for (const Mapping& m : gateway.router().Mappings()) {
    if (m.internal_client == client) ports.push_back(m.external_port);
  }
  return ports;
}

// ---------------------------------------------------------------------------------------
// Decisions

TEST(UpnpDecisions, ProtocolCheck) {
  // Accepted are TCP and UDP in any letter case, alone or followed by a space and further text. A
  // fourth character other than a space, as in "TCP6", is refused, and so are a leading space and
  // null.
  struct Case {
    const char* protocol;
    bool valid;
  } cases[] = {{"TCP", true},   {"udp", true},  {"Tcp ", true},  {"tcp anything", true}, {"TCP6", false},
               {"TC", false},   {"", false},    {" TCP", false}, {"SCTP", false},        {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(wex::upnp::IsValidProtocol(c.protocol), c.valid) << (c.protocol ? c.protocol : "null");
  }
}

TEST(UpnpDecisions, ConfirmedPortsAndShutdownRule) {
  // Uses one port text for both the external and the internal port, so a case only has to vary
  // port and client.
  auto entry = [](const char* port, const char* client) {
    return PortMappingEntry{"203.0.113.7", port, port, "TCP", client, "1", "PeloQVL"};
  };
  const std::string lan = "192.168.0.10";
  // Each case feeds the same router list to two functions. ConfirmedPorts looks only at 12000 to
  // 12003 and answers in port order; DeviceMinimumPort looks at all mappings of this client. A
  // mapping of 11999 is therefore not confirmed, yet it becomes the device minimum.
  struct Case {
    const char* name;
    std::vector<PortMappingEntry> mappings;
    std::vector<uint16_t> confirmed;  // for the group 12000
    // 65535 is the answer when this client has no mapping at all.
    long device_minimum;
  } cases[] = {
      {"nothing mapped", {}, {}, 65535},
      {"all four", {entry("12003", "192.168.0.10"), entry("12000", "192.168.0.10"), entry("12001", "192.168.0.10"),
                    entry("12002", "192.168.0.10")}, {12000, 12001, 12002, 12003}, 12000},
      {"other machine does not count", {entry("12001", "192.168.0.11"), entry("12002", "192.168.0.10")}, {12002}, 12002},
      {"client compared exactly", {entry("12000", "192.168.0.1")}, {}, 65535},
      {"mapped twice appears twice", {entry("12001", "192.168.0.10"), entry("12001", "192.168.0.10")},
       {12001, 12001}, 12001},
      {"outside the group", {entry("12004", "192.168.0.10"), entry("11999", "192.168.0.10")}, {}, 11999},
      {"port text read like atoi", {entry(" 12002x", "192.168.0.10")}, {12002}, 12002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wex::upnp::ConfirmedPorts(12000, c.mappings, lan), c.confirmed) << c.name;
    EXPECT_EQ(wex::upnp::DeviceMinimumPort(c.mappings, lan), c.device_minimum) << c.name;
  }
  // Equal ports mean that this process holds the lowest group of the machine, and its mappings
  // stay. With 12000 against 12004 they go, and the first argument forces removal in either case.
  EXPECT_FALSE(wex::upnp::ShouldRemoveMappings(false, 12000, 12000));
  EXPECT_TRUE(wex::upnp::ShouldRemoveMappings(false, 12000, 12004));
  EXPECT_TRUE(wex::upnp::ShouldRemoveMappings(true, 12000, 12000));
}

TEST(UpnpDecisions, EnvironmentAndBuilds) {
  // Empty strings count like unset variables. Only the listed words for "off" disable the mapping,
  // in upper or lower case; the URL is taken over as it stands.
  struct Case {
    const char* upnp;
    const char* url;
    bool enabled;
    std::string description_url;
  } cases[] = {{nullptr, nullptr, true, ""},   {"off", nullptr, false, ""}, {"OFF", nullptr, false, ""},
               {"0", nullptr, false, ""},      {"false", nullptr, false, ""}, {"on", nullptr, true, ""},
               {"", "", true, ""},             {nullptr, "http://127.0.0.1:1/d.xml", true, "http://127.0.0.1:1/d.xml"}};
  for (const Case& c : cases) {
    // The values go in as arguments, so these cases do not touch the environment of the process.
    CUPnPOptions o = CUPnPOptions::WithEnvironment(CUPnPOptions::OldEngine(), c.upnp, c.url);
    EXPECT_EQ(o.enabled, c.enabled) << (c.upnp ? c.upnp : "unset");
    EXPECT_EQ(o.description_url, c.description_url);
  }
  CUPnPOptions old_engine = CUPnPOptions::OldEngine();
  EXPECT_EQ(old_engine.base_port, 12000);
  EXPECT_EQ(old_engine.discovery_delay_ms, 2000);
  CUPnPOptions library = CUPnPOptions::EngineLibrary(150);
  // The argument 150 turns up in the base port as 11150, while the old engine's base is 12000.
  EXPECT_EQ(library.base_port, 11150);
  EXPECT_EQ(library.discovery_delay_ms, 1000);
  EXPECT_EQ(library.discovery_ttl, 2);
  EXPECT_FALSE(library.log_named_objects);
}

// ---------------------------------------------------------------------------------------
// One process against the gateway imitation

class UpnpWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the run around us says about UPnP does not apply to the tests about it.
    unsetenv("WEX_UPNP");
    unsetenv("WEX_UPNP_URL");
    ASSERT_TRUE(gateway_.Start());
  }

  // With the description URL preset, the wrapper goes straight to the imitation instead of
  // searching the network. The short settle time keeps the tests quick.
  CUPnPOptions Options() {
    CUPnPOptions o = CUPnPOptions::OldEngine();
    o.description_url = gateway_.DescriptionUrl();
    o.settle_ms = 50;
    return o;
  }

  // Table entries are found by process id, and the tests in this process share one. A wrapper must
  // be gone before the next check can expect an empty entry.
  uint32_t pid() const { return static_cast<uint32_t>(getpid()); }

  IgdImitation gateway_;
};

TEST_F(UpnpWrapperTest, NoGatewayAnswersMinusOneAndRecordsNothing) {
  // Four ways to end up without a gateway: a closed port, a server that has no description at that
  // path, the option, and the environment variable. The last two use a working URL, so only the
  // switch can be the reason.
  struct Case {
    const char* name;
    std::string url;
    bool enabled;
    const char* environment;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/rootDesc.xml",
       true, nullptr},
      {"not a gateway's description", "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/missing.xml", true,
       nullptr},
      {"turned off by the option", gateway_.DescriptionUrl(), false, nullptr},
      {"turned off by WEX_UPNP", gateway_.DescriptionUrl(), true, "off"},
  };
  for (const Case& c : cases) {
    // Set before the options and the wrapper are made, and cleared only after the wrapper's scope
    // has closed, so it applies to the wrapper's whole life.
    if (c.environment != nullptr) setenv("WEX_UPNP", c.environment, 1);
    CUPnPOptions o = Options();
    o.description_url = c.url;
    o.enabled = c.enabled;
    {
      CUPnPWrapper upnp(o);
      EXPECT_EQ(upnp.DoCheck(), -1) << c.name;
      EXPECT_FALSE(upnp.igd_found()) << c.name;
      std::vector<uint16_t> ports;
      upnp.GetMappedPorts(ports);
      EXPECT_TRUE(ports.empty()) << c.name;
      EXPECT_FALSE(TableEntryOf(pid()).has_value()) << c.name;
      // Without a gateway nothing goes to the router, and shutdown has nothing to do.
      EXPECT_EQ(upnp.SetRedirect("127.0.0.1", "12000", "12000"), 0);
      upnp.ReleaseAvailPortList(true);
    }
    unsetenv("WEX_UPNP");
  }
  // Counted after the loop, so the destructors of the wrappers are covered as well.
  EXPECT_EQ(gateway_.router().CountActions("AddPortMapping"), 0u);
  EXPECT_EQ(gateway_.router().CountActions("DeletePortMapping"), 0u);
}

TEST_F(UpnpWrapperTest, MapsFirstFreeGroupAndRecordsIt) {
  // A group of four is taken or passed over as a whole: one foreign mapping on 12003 moves the
  // wrapper to 12004, although 12000 to 12002 are free.
  struct Case {
    const char* name;
    std::vector<Mapping> presets;
    // No value means the router accepts any port; an empty set means it accepts none.
    std::optional<std::set<uint16_t>> accept_only;
    std::vector<uint16_t> own_ports;
    // The entry records the first port of the group, not the first port that was mapped. If only
    // 12001 is accepted the entry is still 12000, and without any mapping there is no entry.
    std::optional<uint16_t> table_entry;
  } cases[] = {
      {"empty router", {}, std::nullopt, Ports(12000, 4), 12000},
      {"12000 forwarded to another machine", {Elsewhere(12000, "192.168.1.50")}, std::nullopt, Ports(12004, 4), 12004},
      {"12003 forwarded to another machine", {Elsewhere(12003, "192.168.1.50")}, std::nullopt, Ports(12004, 4), 12004},
      {"router accepts only 12001", {}, std::set<uint16_t>{12001}, {12001}, 12000},
      {"router refuses all", {}, std::set<uint16_t>{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A gateway per case starts with no mappings and with its action counter at zero. It is
    // declared before the wrapper and so outlives it.
    IgdImitation gateway;
    ASSERT_TRUE(gateway.Start());
    for (const Mapping& m : c.presets) gateway.router().Preset(m);
    if (c.accept_only) gateway.router().AcceptOnly(*c.accept_only);
    CUPnPOptions o = Options();
    o.description_url = gateway.DescriptionUrl();
    CUPnPWrapper upnp(o);

    ASSERT_EQ(upnp.DoCheck(), 0) << c.name;
    EXPECT_TRUE(upnp.igd_found());
    EXPECT_EQ(upnp.lan_address(), "127.0.0.1");
    std::vector<uint16_t> ports;
    upnp.GetMappedPorts(ports);
    EXPECT_EQ(ports, c.own_ports) << c.name;
    EXPECT_EQ(TableEntryOf(pid()), c.table_entry) << c.name;
    // Checks the router's side too, so a wrapper that only believes in its mappings would be
    // noticed.
    EXPECT_EQ(RouterPortsOf(gateway, "127.0.0.1"), c.own_ports) << c.name;
    for (uint16_t port : c.own_ports) {
      std::optional<Mapping> m = gateway.router().Find(port, "TCP");
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->internal_port, port);
      EXPECT_EQ(m->description, "PeloQVL");
      // A lease of 0 asks for a mapping without expiry, and the empty remote host below admits any
      // sender.
      EXPECT_EQ(m->lease_seconds, 0u);
      EXPECT_TRUE(m->enabled);
      EXPECT_EQ(m->remote_host, "");
    }
    // Four ports were asked for, whatever the router made of them.
    EXPECT_EQ(gateway.router().CountActions("AddPortMapping"), 4u) << c.name;
  }
}

TEST_F(UpnpWrapperTest, ReleaseKeepsTheLowestGroupUnlessForced) {
  // A single process always holds the lowest group here, 12000, so an unforced release keeps the
  // four mappings and a forced one removes them.
  for (bool force : {false, true}) {
    IgdImitation gateway;
    ASSERT_TRUE(gateway.Start());
    CUPnPOptions o = Options();
    o.description_url = gateway.DescriptionUrl();
    CUPnPWrapper upnp(o);
    ASSERT_EQ(upnp.DoCheck(), 0);
    ASSERT_EQ(RouterPortsOf(gateway, "127.0.0.1"), Ports(12000, 4));

    upnp.ReleaseAvailPortList(force);
    EXPECT_EQ(RouterPortsOf(gateway, "127.0.0.1"), force ? std::vector<uint16_t>{} : Ports(12000, 4)) << force;
    // The own list and the table entry stay until the wrapper goes.
    std::vector<uint16_t> ports;
    upnp.GetMappedPorts(ports);
    EXPECT_EQ(ports, Ports(12000, 4));
    EXPECT_EQ(TableEntryOf(pid()), std::optional<uint16_t>(12000));
  }
  // The wrapper of the last round was destroyed at the end of the loop body, and its table entry
  // went with it.
  EXPECT_FALSE(TableEntryOf(pid()).has_value());
}

TEST_F(UpnpWrapperTest, NoUsableGroupMapsNothing) {
  // Every group of base 12000 belongs to a running process (pid 1 always runs).
  CWexSharedMemW table(false);
  auto* view = static_cast<uint8_t*>(table.Open(pt::kTableName, pt::kTableSize));
  ASSERT_NE(view, nullptr);
  // Fills every slot, group g getting port 12000 + 4 * g: slot 0 holds 12000, slot 1 holds 12004,
  // and so on. The wrapper finds no group left to claim.
  for (unsigned g = 0; g < pt::kGroupCount; ++g) {
    pt::WriteEntry(pt::Table(view, pt::kTableSize), g, pt::Entry{1, static_cast<uint16_t>(12000 + 4 * g)});
  }
  CUPnPWrapper upnp(Options());
  // The answer is 0 because a gateway was found; having no group to map is not reported as an
  // error.
  EXPECT_EQ(upnp.DoCheck(), 0);
  std::vector<uint16_t> ports;
  upnp.GetMappedPorts(ports);
  EXPECT_TRUE(ports.empty());
  EXPECT_FALSE(TableEntryOf(pid()).has_value());
  EXPECT_EQ(gateway_.router().CountActions("AddPortMapping"), 0u);
  EXPECT_TRUE(gateway_.router().Mappings().empty());
}

TEST_F(UpnpWrapperTest, CommandsCheckTheirArguments) {
  CUPnPWrapper upnp(Options());
  // Only looks for the gateway. DoCheck would also map a group, and the counts and the empty
  // router checked below would no longer hold.
  ASSERT_EQ(upnp.FindIGD(), 0);
  EXPECT_EQ(upnp.SetRedirectAndTest(nullptr, "12000", "12000", "TCP"), -1);
  EXPECT_EQ(upnp.SetRedirectAndTest("127.0.0.1", "12000", "12000", "ICMP"), -1);
  EXPECT_EQ(upnp.RemoveRedirect(nullptr, "TCP"), -1);
  EXPECT_EQ(upnp.RemoveRedirect("12000", "TCPX"), -1);
  // None of the bad arguments may reach the router; they are refused before a request is sent.
  EXPECT_EQ(gateway_.router().CountActions("AddPortMapping"), 0u);

  // The router's refusal is a failure; a mapping it holds can be removed once.
  gateway_.router().RefusePort(12010);
  EXPECT_EQ(upnp.SetRedirectAndTest("127.0.0.1", "12010", "12010", "TCP"), -1);
  // The protocol is given in lower case, but the router must hold the mapping under "UDP", which
  // is also how it is removed.
  EXPECT_EQ(upnp.SetRedirectAndTest("127.0.0.1", "12011", "12011", "udp"), 0);
  EXPECT_TRUE(gateway_.router().Find(12011, "UDP").has_value());
  EXPECT_EQ(upnp.RemoveRedirect("12011", "UDP"), 0);
  EXPECT_EQ(upnp.RemoveRedirect("12011", "UDP"), -1);
  EXPECT_TRUE(gateway_.router().Mappings().empty());
}

TEST_F(UpnpWrapperTest, PortSearchUsesTheMappedSpan) {
  // Groups of a base of their own: the peer listeners of tests running beside this one
  // take ports from 12000 up, and a span they all hold has no free port to find.
  CUPnPOptions options = Options();
  options.base_port = 23000;
  // Blocks 23002 and with it the group 23000 to 23003, so the lowest port that can be mapped is
  // 23004.
  gateway_.router().Preset(Elsewhere(23002, "192.168.1.50"));
  // The shared instance is used because the socket's port search below is not handed a wrapper.
  // The options are passed when the instance is first made; the call without arguments must answer
  // the same object.
  CUPnPWrapper* upnp = CUPnPWrapper::GetInstance(options);
  ASSERT_EQ(CUPnPWrapper::GetInstance(), upnp);
  ASSERT_EQ(upnp->DoCheck(), 0);
  // The group whose port is held elsewhere is passed over (the next may be another
  // running process's).
  const std::vector<uint16_t> mapped = RouterPortsOf(gateway_, "127.0.0.1");
  // Has to stop the test on failure, because the iterators from minmax_element are dereferenced
  // next and an empty list has no element to point to.
  ASSERT_EQ(mapped.size(), 4u);
  const auto [lowest, highest] = std::minmax_element(mapped.begin(), mapped.end());
  EXPECT_GE(*lowest, 23004);
  CWexSocket socket;
  uint16_t port = 0;
  EXPECT_EQ(socket.FindAvailablePortV4(&port), 0u);
  EXPECT_GE(port, *lowest);
  EXPECT_LE(port, *highest);
  // The instance would otherwise outlive the test and keep this process's table entry, which later
  // tests expect to be absent.
  CUPnPWrapper::DeleteInstance();
  EXPECT_EQ(CUPnPWrapper::ExistingInstance(), nullptr);
  EXPECT_FALSE(TableEntryOf(pid()).has_value());
}

// ---------------------------------------------------------------------------------------
// Engine processes

// One wex_upnp_engine process and what it printed.
class EngineProcess {
 public:
  // Builds the command line as prefix, program, arguments and then the control files. The prefix
  // allows the engine to be started inside a network namespace. UPnP is switched on explicitly, so
  // a setting inherited from the surrounding run cannot disable it.
  EngineProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                const std::filesystem::path& dir, const std::string& name)
      : out_(dir / (name + ".out")), go_(dir / (name + ".go")) {
    std::vector<std::string> argv = prefix;
    argv.push_back((testsupport::ExecutableDir() / "wex_upnp_engine").string());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--go", go_.string(), "--log", (dir / (name + ".log")).string()});
    child_ = testsupport::ChildProcess::Start(argv, {"WEX_UPNP=on"}, out_);
  }

  bool started() const { return child_.has_value(); }
  // Valid only after started() has answered true, since it dereferences the optional child.
  testsupport::ChildProcess& process() { return *child_; }

  // Reads the whole file again on each call, because the child may still be adding to it.
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The "check=N lan=A ports=..." line, once printed.
  std::optional<std::smatch> WaitCheck(std::chrono::milliseconds timeout = 60s) {
    // The address may be empty in the match, but the port list needs at least one character.
    // Groups 1 to 3 are the result, the address and the ports.
    std::regex pattern("check=(-?\\d+) lan=(\\S*) ports=(\\S+)");
    std::optional<std::smatch> found;
    testsupport::WaitUntil(
        [&] {
          // A match refers to the characters of the searched string, so the text is kept in a
          // member instead of a local. The result is valid only as long as this object lives and
          // WaitCheck is not called again.
          text_ = Output();
          std::smatch m;
          if (std::regex_search(text_, m, pattern)) found = m;
          // Also gives up when the child has ended, so an engine that dies early does not cost the
          // full timeout.
          return found.has_value() || !child_->running();
        },
        timeout);
    return found;
  }

  std::optional<int> Finish() {
    // The appearance of this file tells the engine to shut down. The temporary stream is closed at
    // the end of the statement, before the wait starts.
    std::ofstream(go_).put('1');
    return child_->Wait(60s);
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path go_;
  std::optional<testsupport::ChildProcess> child_;
  std::string text_;
};

// Formats a group the way the engine prints it: 12000 gives "12000,12001,12002,12003".
std::string PortList(uint16_t first) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += (i ? "," : "") + std::to_string(first + i);
  return s;
}

TEST(UpnpEngineProcesses, TwoProcessesShareOneRouter) {
  struct Case {
    const char* name;
    std::vector<Mapping> presets;
    // The groups expected for the process started first and for the second. With 12001 taken, both
    // skip the group 12000 and get 12004 and 12008.
    uint16_t first;
    uint16_t second;
  } cases[] = {
      {"empty router", {}, 12000, 12004},
      {"12001 forwarded to another LAN address", {Elsewhere(12001, "192.168.1.77")}, 12004, 12008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("upnp2");
    IgdImitation gateway;
    ASSERT_TRUE(gateway.Start());
    for (const Mapping& m : c.presets) gateway.router().Preset(m);
    std::vector<std::string> args{"--url", gateway.DescriptionUrl()};

    EngineProcess a({}, args, dir.path(), "a");
    ASSERT_TRUE(a.started());
    // The second engine starts only after the first has printed its result. Started together,
    // either could claim the lower group and the expected ports would not be fixed.
    std::optional<std::smatch> a_check = a.WaitCheck();
    ASSERT_TRUE(a_check.has_value()) << a.Output();
    EngineProcess b({}, args, dir.path(), "b");
    ASSERT_TRUE(b.started());
    std::optional<std::smatch> b_check = b.WaitCheck();
    ASSERT_TRUE(b_check.has_value()) << b.Output();

    EXPECT_EQ((*a_check)[1], "0");
    EXPECT_EQ((*a_check)[3], PortList(c.first));
    EXPECT_EQ((*b_check)[1], "0");
    EXPECT_EQ((*b_check)[3], PortList(c.second));
    // With an empty prefix the child is the engine itself, so its pid is the one in the table.
    EXPECT_EQ(TableEntryOf(static_cast<uint32_t>(a.process().pid())), c.first);
    EXPECT_EQ(TableEntryOf(static_cast<uint32_t>(b.process().pid())), c.second);
    std::vector<uint16_t> both = Ports(c.first, 4);
    for (uint16_t p : Ports(c.second, 4)) both.push_back(p);
    EXPECT_EQ(RouterPortsOf(gateway, "127.0.0.1"), both);

    // At shutdown the holder of the machine's lowest group keeps its mappings for the
    // next run; the other process removes its own.
    EXPECT_EQ(a.Finish(), 0);
    // Ends after the first process on purpose: the first one's mappings are still on the router,
    // so the second does not hold the lowest group and removes its own.
    EXPECT_EQ(b.Finish(), 0);
    EXPECT_EQ(RouterPortsOf(gateway, "127.0.0.1"), Ports(c.first, 4));
    EXPECT_FALSE(TableEntryOf(static_cast<uint32_t>(a.process().pid())).has_value());
    EXPECT_FALSE(TableEntryOf(static_cast<uint32_t>(b.process().pid())).has_value());
  }
}

// Runs a tool to its end; answers its exit status.
int RunTool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // Answers -1 both when the tool cannot be started and when it has not ended within 30 seconds,
  // so callers only need to compare with 0.
  std::optional<testsupport::ChildProcess> child = testsupport::ChildProcess::Start(argv, {}, log);
  if (!child) return -1;
  return child->Wait(30s).value_or(-1);
}

// A network namespace with only a loopback interface that carries the SSDP group.
class LoopbackNamespace {
 public:
  // The pid in the name keeps test processes running side by side from using the same namespace.
  explicit LoopbackNamespace(const std::filesystem::path& log) : name_("wexupnp" + std::to_string(getpid())), log_(log) {
    if (RunTool({"ip", "netns", "add", name_}, log_) != 0) return;
    created_ = true;
    // The steps build on each other and stop at the first failure: bring loopback up, allow
    // multicast on it, then route the SSDP group address over it.
    ok_ = RunTool({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}, log_) == 0 &&
          RunTool({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "multicast", "on"}, log_) == 0 &&
          RunTool({"ip", "netns", "exec", name_, "ip", "route", "add", "239.255.255.250/32", "dev", "lo", "src",
                   "127.0.0.1"},
                  log_) == 0;
  }
  ~LoopbackNamespace() {
    // Depends on created_ rather than ok_, so a namespace whose later setup failed is removed too.
    if (created_) RunTool({"ip", "netns", "del", name_}, log_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Exec() const { return {"ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  std::filesystem::path log_;
  bool created_ = false;
  bool ok_ = false;
};

TEST(UpnpEngineProcesses, SsdpDiscoveryInsideOwnNetworkNamespace) {
  testsupport::TempDir dir("upnpns");
  // Declared after the directory and before the child processes. Destruction runs in reverse, so
  // the namespace is deleted after the process objects are gone and while its log directory still
  // exists.
  std::optional<LoopbackNamespace> ns;
  ns.emplace(dir.path() / "ip.log");
  if (!ns->ok()) {
    GTEST_SKIP() << "cannot create a network namespace with a multicast loopback (needs root and ip netns); "
                    "SSDP discovery is not tested here";
  }
  // Imitation and engine must run in the same namespace, because each namespace has a loopback of
  // its own.
  std::vector<std::string> igd_argv = ns->Exec();
  igd_argv.push_back((testsupport::ExecutableDir().parent_path() / "testing" / "igd_imitation").string());
  igd_argv.push_back("--ssdp");
  std::optional<testsupport::ChildProcess> igd = testsupport::ChildProcess::Start(igd_argv, {}, dir.path() / "igd.out");
  ASSERT_TRUE(igd.has_value());
  auto igd_output = [&] {
    std::ifstream in(dir.path() / "igd.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Ends on the printed URL or on the death of the imitation; the check that follows tells the two
  // apart and shows the output.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return igd_output().find("url=") != std::string::npos || !igd->running(); }, 20s));
  ASSERT_NE(igd_output().find("url=http://127.0.0.1:"), std::string::npos) << igd_output();

  // No URL is passed, so the engine can reach the gateway only through discovery.
  EngineProcess engine(ns->Exec(), {"--ssdp", "--delay", "1000"}, dir.path(), "engine");
  ASSERT_TRUE(engine.started());
  std::optional<std::smatch> check = engine.WaitCheck();
  ASSERT_TRUE(check.has_value()) << engine.Output();
  EXPECT_EQ((*check)[1], "0") << engine.Output();
  EXPECT_EQ((*check)[2], "127.0.0.1");
  EXPECT_EQ((*check)[3], PortList(12000));
  EXPECT_EQ(engine.Finish(), 0);
  // The last port of the group, seen from the gateway's side: the request arrived and was answered
  // without an error.
  EXPECT_NE(igd_output().find("action=AddPortMapping ext=12003 client=127.0.0.1 error=0"), std::string::npos);

  igd->Kill(SIGTERM);
  // Status 0 requires the imitation to handle the signal and exit by itself.
  EXPECT_EQ(igd->Wait(20s), 0);
}

}  // namespace
