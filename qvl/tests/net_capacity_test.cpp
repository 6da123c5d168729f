// The bandwidth windows and their caps, the ISP index, the address families and the
// filters that decide which local addresses count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <climits>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "settings/isp_table.h"
#include "settings/local_addresses.h"
#include "settings/net_capacity.h"
#include "settings/sample_window.h"

namespace qvl {
namespace {

// Copies through iterators, so a comparison works whatever container the window uses; the order
// stays oldest first, as the tables write it.
std::vector<int32_t> Samples(const CQVLSampleWindow& window) {
  return {window.samples().begin(), window.samples().end()};
}

// The rule depends on how many samples there are. Five are weighted by age, newest heaviest: (10 +
// 20 + 2*30 + 3*40 + 3*50) / 10 = 36. Six give the plain mean, 21 / 6 cut to 3. Seven first lose
// one maximum and one minimum, so 20..60 remain and give 460 / 10 = 46.
TEST(SampleWindow, AverageTable) {
  struct Case {
    const char* name;
    std::vector<int32_t> samples;  // oldest first
    int32_t expected;
  };
  // The INT32_MAX rows need a sum wider than 32 bits: the weights add up to 10, so the
  // intermediate value is ten times INT32_MAX although the result fits again.
  const Case kCases[] = {
      {"empty", {}, 0},
      {"one", {5}, 5},
      {"two truncated", {1, 2}, 1},
      {"negative truncates toward zero", {-7, 0}, -3},
      {"five weighted 1,1,2,3,3", {10, 20, 30, 40, 50}, 36},
      {"six plain mean", {1, 2, 3, 4, 5, 6}, 3},
      {"seven lose max and min then weighted", {10, 20, 30, 40, 50, 60, 70}, 46},
      // The oldest of two maxima goes: 2,3,9,4,5 remain (weighted 50/10); dropping the
      // newer 9 would leave 2,9,3,4,5 (44/10).
      {"seven, oldest equal maximum dropped", {2, 9, 3, 9, 4, 5, 1}, 5},
      // The oldest of two minima goes: 5,6,1,2,3 remain (28/10), not 5,1,6,2,3 (33/10).
      {"seven, oldest equal minimum dropped", {5, 1, 6, 1, 2, 3, 9}, 2},
      {"five large samples do not overflow", {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, INT32_MAX},
      {"seven large samples do not overflow",
       {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
       INT32_MAX},
  };
  for (const Case& c : kCases) {
    CQVLSampleWindow window;
    for (int32_t s : c.samples) window.AddSample(s);
    EXPECT_EQ(window.GetAverage(), c.expected) << c.name;
    // Read after GetAverage on purpose: trimming the maximum and minimum has to work on a copy, or
    // the rows of seven would come back with five samples.
    EXPECT_EQ(Samples(window), c.samples) << c.name << ": the average leaves the window as it was";
  }
}

// Averages are taken between the additions too, so the switch from the weighted rule (36 at five
// samples) to the trimmed one (46 at seven) is seen on one living window.
TEST(SampleWindow, KeepsTheNewestSeven) {
  CQVLSampleWindow window;
  for (int32_t s : {10, 20, 30, 40, 50}) window.AddSample(s);
  EXPECT_EQ(window.GetAverage(), 36);
  window.AddSample(60);
  window.AddSample(70);
  EXPECT_EQ(window.GetAverage(), 46);
  window.AddSample(80);
  window.AddSample(90);
  // Nine samples went in; the two oldest, 10 and 20, have made room for 80 and 90.
  EXPECT_EQ(Samples(window), (std::vector<int32_t>{30, 40, 50, 60, 70, 80, 90}));
}

// What one direction holds after a run of records. The sum and the count run on past the window,
// which keeps seven samples at most; samples are signed, so a larger figure is stored as
// INT32_MAX.
struct Expected {
  uint32_t bandwidth;
  uint32_t sum;
  uint32_t count;
  std::vector<int32_t> samples;
};

// Uses EXPECT throughout, so one bad row reports every figure that differs, each with the row's
// name.
void ExpectFigures(const CQVLNetCapacity::Figures& figures, const Expected& e, const char* name) {
  EXPECT_EQ(figures.bandwidth, e.bandwidth) << name;
  EXPECT_EQ(figures.sum, e.sum) << name;
  EXPECT_EQ(figures.count, e.count) << name;
  EXPECT_EQ(figures.samples, e.samples) << name;
}

// The cap applies to the window's average, not to a single figure: 1000 and 200000 average 100500,
// below 102400, so the sum stays 201000. A lone 200000 is over it, so bandwidth and sum become
// 102400 and the count 1, while the window still keeps the raw 200000.
TEST(NetCapacity, RecordingTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> figures;
    Expected expected;
  };
  // In the two restart rows the sum takes the unclamped figure: 600 + 0xC0000000 passes the limit,
  // which 600 + INT32_MAX would not. With 0xFFFFFFFF a plain 32-bit sum would wrap to 599 and look
  // small, so it has to saturate for the restart to happen. The trimmed average, 100, then becomes
  // the new sum.
  const Case kCases[] = {
      {"one figure", {1000}, {1000, 1000, 1, {1000}}},
      {"average of the window", {1000, 3000}, {2000, 4000, 2, {1000, 3000}}},
      {"above the cap: bandwidth and sum 102400, count 1", {200000}, {102400, 102400, 1, {200000}}},
      {"an average below the cap stands", {1000, 200000}, {100500, 201000, 2, {1000, 200000}}},
      {"exactly the cap stands", {102400}, {102400, 102400, 1, {102400}}},
      // The trimmed window hides the outlier, but the sum passed 0xC0000000: it restarts.
      {"sum above three times the reference restarts",
       {100, 100, 100, 100, 100, 100, 0xC0000000u},
       {100, 100, 1, {100, 100, 100, 100, 100, 100, INT32_MAX}}},
      {"a sum that would wrap saturates and restarts",
       {100, 100, 100, 100, 100, 100, 0xFFFFFFFFu},
       {100, 100, 1, {100, 100, 100, 100, 100, 100, INT32_MAX}}},
  };
  for (const Case& c : kCases) {
    CQVLNetCapacity capacity;
    for (uint32_t kbps : c.figures) capacity.RecordUpBandwidth(kbps);
    ExpectFigures(capacity.UpFigures(), c.expected, c.name);
    EXPECT_EQ(capacity.GetUpBandwidth(), c.expected.bandwidth) << c.name;
    // Recording upwards must leave the other direction untouched; the second object below checks
    // the same the other way round.
    ExpectFigures(capacity.DownFigures(), {0, 0, 0, {}}, c.name);

    // A fresh object runs the same figures downwards, since both directions follow one set of
    // rules.
    CQVLNetCapacity down;
    for (uint32_t kbps : c.figures) down.RecordDownBandwidth(kbps);
    ExpectFigures(down.DownFigures(), c.expected, c.name);
    EXPECT_EQ(down.GetDownBandwidth(), c.expected.bandwidth) << c.name;
    EXPECT_EQ(down.GetUpBandwidth(), 0u) << c.name;
  }
}

TEST(NetCapacity, NetworkChangeClearsFiguresAndISPIndex) {
  CQVLNetCapacity capacity;
  capacity.RecordUpBandwidth(5000);
  capacity.RecordDownBandwidth(9000);
  // Server index 0 leaves the choice to the name, which resolves to 3; a non-zero index is needed
  // here so that the clearing can be seen.
  capacity.SetISPInfo("kornet", ResolveISPIndex(0, "kornet"));
  ASSERT_EQ(capacity.GetISPIndex(), 3u);

  capacity.ClearOnNetworkChange();
  ExpectFigures(capacity.UpFigures(), {0, 0, 0, {}}, "up");
  ExpectFigures(capacity.DownFigures(), {0, 0, 0, {}}, "down");
  EXPECT_EQ(capacity.GetUpBandwidth(), 0u);
  EXPECT_EQ(capacity.GetDownBandwidth(), 0u);
  EXPECT_EQ(capacity.GetISPIndex(), 0u);

  // Recording starts from nothing after the change: had the old 9000 stayed in the window, the
  // average would be 4850 instead of 700.
  capacity.RecordDownBandwidth(700);
  ExpectFigures(capacity.DownFigures(), {700, 700, 1, {700}}, "after the change");
}

TEST(NetCapacity, RecordersAndReadersOnSeveralThreads) {
  // The bandwidth task records while peer threads and the host read.
  CQVLNetCapacity capacity;
  // Each direction records one constant value, so a reader can meet just two valid states, nothing
  // yet or that constant; anything else would be a half-made update.
  constexpr int kRecords = 2000;
  std::thread up([&] {
    for (int i = 0; i < kRecords; ++i) capacity.RecordUpBandwidth(100);
  });
  std::thread down([&] {
    for (int i = 0; i < kRecords; ++i) capacity.RecordDownBandwidth(300);
  });
  // ASSERT inside the lambda ends this thread's loop, not the test; the joins below still run.
  std::thread reader([&] {
    for (int i = 0; i < kRecords; ++i) {
      const uint32_t up_kbps = capacity.GetUpBandwidth();
      const uint32_t down_kbps = capacity.GetDownBandwidth();
      ASSERT_TRUE(up_kbps == 0 || up_kbps == 100) << up_kbps;
      ASSERT_TRUE(down_kbps == 0 || down_kbps == 300) << down_kbps;
      // No other thread writes the ISP name, so the read that follows must return exactly this
      // text even while the recorders are busy.
      capacity.SetISPInfo("KORNET", 3);
      ASSERT_EQ(capacity.GetISPName(), "KORNET");
    }
  });
  // Join all three before looking at the totals, which are final only once the recorders have
  // ended.
  up.join();
  down.join();
  reader.join();
  // The exact sum, 100 * 2000 = 200000, and the count of 2000 show that no record was lost.
  // Neither the cap nor the sum limit is reached, so nothing restarts the totals.
  ExpectFigures(capacity.UpFigures(), {100, 100 * kRecords, kRecords, std::vector<int32_t>(7, 100)}, "up");
  ExpectFigures(capacity.DownFigures(), {300, 300 * kRecords, kRecords, std::vector<int32_t>(7, 300)}, "down");
}

// The instance is shared by the whole process, so Reset also keeps these values from leaking into
// a later test that uses it.
TEST(NetCapacity, ProcessWideRecordResets) {
  CQVLNetCapacity& record = CQVLNetCapacity::GetInstance();
  EXPECT_EQ(&record, &CQVLNetCapacity::GetInstance());
  record.RecordUpBandwidth(1234);
  record.SetISPInfo("CNM", 8);
  record.SetIPV6Enabled(true);
  record.Reset();
  EXPECT_EQ(record.GetUpBandwidth(), 0u);
  EXPECT_EQ(record.GetISPIndex(), 0u);
  EXPECT_EQ(record.GetISPName(), "");
  // The state after Reset: IPv4 on, IPv6 off until a check or the host turns it on, and both
  // family checks active.
  EXPECT_TRUE(record.IsIPV4Enabled());
  EXPECT_FALSE(record.IsIPV6Enabled());
  EXPECT_TRUE(record.IsIPV4CheckEnabled());
  EXPECT_TRUE(record.IsIPV6CheckEnabled());
}

// A non-zero index from the server wins over the name, so 7 with "kornet" stays 7. Otherwise the
// name must match in full, ignoring case: "kor" and "kornet " with its trailing space both give 0,
// the value for an unknown ISP.
TEST(ISPTable, LookupTable) {
  struct Case {
    uint32_t server_index;
    const char* name;
    uint32_t expected;
  };
  const Case kCases[] = {
      {0, "kornet", 3},          {0, "KORNET", 3},     {0, "KoRnEt", 3},
      {0, "sk-telecom-net", 1},  {0, "BROADNNET", 4},  {0, "intranet", 9},
      {0, "CJ-HelloVision", 7},  {0, "kornet ", 0},    {0, "kor", 0},
      {0, "unknown", 0},         {0, "", 0},           {7, "kornet", 7},
      {7, "", 7},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveISPIndex(c.server_index, c.name), c.expected) << c.server_index << " " << c.name;
  }
  // The plain lookup, without a server index, ignores case as well.
  EXPECT_EQ(LookupISPIndex("Xpeed"), 5u);
}

// Each slot takes a literal of its own family and nothing around it. Swapped families, a host
// name, a trailing space, a zone suffix and text after a line break all leave the slot empty.
TEST(NetCapacity, PublicAddressesAreNumericLiteralsOnly) {
  struct Case {
    const char* ipv4;
    const char* ipv6;
    const char* kept_ipv4;
    const char* kept_ipv6;
  };
  const Case kCases[] = {
      {"203.0.113.5", "2001:db8::1", "203.0.113.5", "2001:db8::1"},
      {"", "", "", ""},
      {"host.example", "2001:db8::1 ", "", ""},
      {"2001:db8::1", "203.0.113.5", "", ""},
      {"203.0.113.5\r\nX: y", "::1%eth0", "", ""},
  };
  for (const Case& c : kCases) {
    CQVLNetCapacity capacity;
    capacity.SetPublicAddresses(c.ipv4, c.ipv6);
    EXPECT_EQ(capacity.GetPublicIPv4(), c.kept_ipv4) << c.ipv4;
    EXPECT_EQ(capacity.GetPublicIPv6(), c.kept_ipv6) << c.ipv6;
  }
}

// Option 0 prefers IPv6 and falls back to IPv4; option 1 prefers IPv4 and falls back to IPv6. IPv6
// counts only while enabled, and null, "" and "::" all mean that there is none. Any other option
// tried, 2 or -1, gives an empty text even with both addresses present.
TEST(NetCapacity, SelectAddressTable) {
  struct Case {
    int32_t option;
    bool ipv6_enabled;
    const char16_t* ipv4;
    const char16_t* ipv6;
    // A string, not a pointer like the inputs: null arguments must still yield an empty text.
    std::u16string expected;
  };
  const Case kCases[] = {
      {0, true, u"198.51.100.7", u"2001:db8::7", u"2001:db8::7"},
      {0, false, u"198.51.100.7", u"2001:db8::7", u"198.51.100.7"},
      {0, true, u"198.51.100.7", u"::", u"198.51.100.7"},
      {0, true, u"198.51.100.7", u"", u"198.51.100.7"},
      {0, true, u"198.51.100.7", nullptr, u"198.51.100.7"},
      {0, true, nullptr, u"2001:db8::7", u"2001:db8::7"},
      {0, false, nullptr, u"2001:db8::7", u""},
      {0, true, u"", u"::", u""},
      {0, true, nullptr, nullptr, u""},
      {1, true, u"198.51.100.7", u"2001:db8::7", u"198.51.100.7"},
      {1, true, u"", u"2001:db8::7", u"2001:db8::7"},
      {1, false, u"", u"2001:db8::7", u""},
      {1, true, nullptr, u"::", u""},
      {1, true, nullptr, nullptr, u""},
      {2, true, u"198.51.100.7", u"2001:db8::7", u""},
      {-1, true, u"198.51.100.7", u"2001:db8::7", u""},
  };
  for (const Case& c : kCases) {
    CQVLNetCapacity capacity;
    capacity.SetIPV6Enabled(c.ipv6_enabled);
    EXPECT_EQ(capacity.SelectAddress(c.ipv4, c.ipv6, c.option), c.expected)
        << "option " << c.option << " ipv6 enabled " << c.ipv6_enabled;
  }
}

// An address text as the kernel would hand it over.
struct SocketAddress {
  // Zeroed storage large enough for either family; the family stays 0 until Parse has recognised
  // the text.
  sockaddr_storage storage{};
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Both typed pointers look at the same storage, so the family is set after inet_pton has accepted
// the text, for the view that was filled. IPv4 is tried first.
SocketAddress Parse(const char* text) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    // Makes a typing error in a table fail as such; otherwise a row expecting a refusal would pass
    // for the wrong reason.
    ADD_FAILURE() << "not an address: " << text;
  }
  return address;
}

TEST(LocalAddresses, FilterTable) {
  struct Case {
    const char* address;
    bool listed;
  };
  const Case kCases[] = {
      {"192.168.1.10", true},
      {"10.0.0.1", true},
      {"203.0.113.9", true},
      {"127.0.0.1", false},
      {"127.0.0.2", true},  // only the one text is refused; loopback interfaces are skipped anyway
      {"169.254.0.1", false},
      {"169.254.255.255", false},
      {"169.253.255.255", true},
      {"169.255.0.0", true},
      {"192.0.0.0", false},
      {"192.0.0.7", false},
      {"192.0.0.8", true},
      {"191.255.255.255", true},
      {"2001:db8::1", true},
      {"2a00:1450:4001::1", true},
      {"1000::1", true},
      {"2001:1::1", true},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001::1", false},  // also Teredo, though its text is written "2001::"
      {"::1", false},
      {"::", false},
      {"::ffff:192.168.1.10", false},
      {"0fff::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
  };
  for (const Case& c : kCases) {
    std::optional<std::string> text = ListedAddressText(Parse(c.address).get());
    EXPECT_EQ(text.has_value(), c.listed) << c.address;
    if (text && c.listed) {
      // The text is the canonical numeric form and parses back to the same address.
      EXPECT_EQ(ListedAddressText(Parse(text->c_str()).get()), text) << c.address;
    }
  }
  // A null address and a family other than the two IP ones give no text, as an interface list can
  // contain both.
  EXPECT_FALSE(ListedAddressText(nullptr));
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(ListedAddressText(&unix_family));
}

// A hand-made interface list in the form getifaddrs returns.
class FakeInterfaces {
 public:
  // The five containers share one index, so an entry without an address still gets a blank
  // placeholder. Pointers are not set here but in list().
  void Add(const char* name, unsigned flags, const char* address) {
    addresses_.push_back(address ? Parse(address) : SocketAddress{});
    entries_.push_back(ifaddrs{});
    names_.push_back(name);
    flags_.push_back(flags);
    null_address_.push_back(address == nullptr);
  }
  // Links the entries anew on each call, so call it after the last Add. The pointers lead into
  // this object: it must outlive their use, and the list must not go to freeifaddrs.
  const ifaddrs* list() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].ifa_name = names_[i].data();
      entries_[i].ifa_flags = flags_[i];
      entries_[i].ifa_addr =
          null_address_[i] ? nullptr : reinterpret_cast<sockaddr*>(&addresses_[i].storage);
      entries_[i].ifa_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
    }
    return entries_.empty() ? nullptr : &entries_[0];
  }

 private:
  // The list holds raw pointers into these three. A deque leaves its elements in place when it
  // grows at the end, where a vector could move them.
  std::deque<SocketAddress> addresses_;
  std::deque<ifaddrs> entries_;
  std::deque<std::string> names_;
  std::vector<unsigned> flags_;
  std::vector<bool> null_address_;
};

TEST(LocalAddresses, InterfaceListSkipsLoopbackAndDownInterfaces) {
  FakeInterfaces interfaces;
  interfaces.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  interfaces.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.5");
  interfaces.Add("lo", IFF_UP | IFF_LOOPBACK, "::1");
  interfaces.Add("eth0", IFF_UP, "192.168.1.10");
  interfaces.Add("eth0", IFF_UP, "fe80::1c2:3ff:fe04:506");
  interfaces.Add("eth0", IFF_UP, "2001:db8::10");
  interfaces.Add("eth0", IFF_UP, nullptr);
  interfaces.Add("eth1", 0, "10.0.0.1");
  interfaces.Add("eth1", 0, "2001:db8::11");
  interfaces.Add("wlan0", IFF_UP, "169.254.3.4");
  interfaces.Add("wlan0", IFF_UP, "10.1.2.3");
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  CollectIpAddresses(interfaces.list(), ipv4, ipv6);
  EXPECT_EQ(ipv4, (std::vector<std::string>{"192.168.1.10", "10.1.2.3"}));
  EXPECT_EQ(ipv6, (std::vector<std::string>{"2001:db8::10"}));

  // Emptied first, so the check does not depend on whether the collector clears what it is given.
  ipv4.clear();
  ipv6.clear();
  CollectIpAddresses(nullptr, ipv4, ipv6);
  EXPECT_TRUE(ipv4.empty());
  EXPECT_TRUE(ipv6.empty());
}

TEST(NetCapacity, CheckLocalIPTurnsFamiliesOnAndOff) {
  // Only 127.0.0.1 and a self-assigned address: IPv4 goes off; a global IPv6 address
  // turns IPv6 on.
  FakeInterfaces interfaces;
  // Carries no loopback flag, so here the text filter has to refuse it.
  interfaces.Add("eth0", IFF_UP, "127.0.0.1");
  interfaces.Add("eth0", IFF_UP, "169.254.10.20");
  interfaces.Add("eth0", IFF_UP, "2001:db8::20");
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  CollectIpAddresses(interfaces.list(), ipv4, ipv6);

  CQVLNetCapacity capacity;
  capacity.CheckLocalIP(ipv4, ipv6);
  EXPECT_FALSE(capacity.IsIPV4Enabled());
  EXPECT_TRUE(capacity.IsIPV6Enabled());

  // With the IPv6 check off the flag stays as the host set it.
  capacity.EnableIPv6Check(false);
  capacity.SetIPV6Enabled(true);
  // No IPv6 address is given, which would normally turn the family off; the disabled check keeps
  // it on. IPv4 comes back by the same call, so going off is not final.
  capacity.CheckLocalIP({"192.168.1.10"}, {});
  EXPECT_TRUE(capacity.IsIPV4Enabled());
  EXPECT_TRUE(capacity.IsIPV6Enabled());
  capacity.EnableIPv6Check(true);
  // The same arguments as before with the check active again: now the missing address does turn
  // IPv6 off.
  capacity.CheckLocalIP({"192.168.1.10"}, {});
  EXPECT_FALSE(capacity.IsIPV6Enabled());
}

// The result depends on the machine, so the test checks relations rather than fixed addresses.
// With no listed address the loops check nothing and both families are expected off.
TEST(LocalAddresses, ThisMachinesInterfaces) {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  getIpAddresses(ipv4, ipv6);
  for (const std::string& text : ipv4) {
    in_addr address{};
    // ASSERT, because the filter below reads the parsed address.
    ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &address), 1) << text;
    EXPECT_TRUE(IsListedIPv4(address)) << text;
  }
  for (const std::string& text : ipv6) {
    in6_addr address{};
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &address), 1) << text;
    EXPECT_TRUE(IsListedIPv6(address)) << text;
  }
  CQVLNetCapacity capacity;
  // Without arguments the object reads the interfaces itself; its flags must agree with the lists
  // read above, provided the addresses do not change in between.
  capacity.CheckLocalIP();
  EXPECT_EQ(capacity.IsIPV4Enabled(), !ipv4.empty());
  EXPECT_EQ(capacity.IsIPV6Enabled(), !ipv6.empty());
}

}  // namespace
}  // namespace qvl
