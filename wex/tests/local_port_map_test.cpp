#include "wex/local_port_map.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "helper_process.h"
#include "log_capture.h"
#include "wex/locks.h"

namespace {

namespace pt = wex::port_table;
using namespace std::chrono_literals;

// Invented process ids for the pure table tests; only kGone is reported dead by their callbacks,
// so no real process influences the result.
constexpr uint32_t kMe = 4242;
constexpr uint32_t kOther = 5151;
constexpr uint32_t kGone = 666;
const char* const kLan = "192.168.0.10";

// The same text is used for the outer and the inner port; the cases differ only in port and client
// address.
PortMappingEntry Mapping(const char* external_port, const char* internal_client) {
  return PortMappingEntry{"203.0.113.7", external_port, external_port, "TCP", internal_client, "1", "PeloQVL"};
}

// Starts as all zero bytes, which means every entry is empty. Put() returns the fixture so that a
// case can chain several entries.
struct TableFixture {
  std::array<uint8_t, pt::kTableSize> bytes{};
  TableFixture& Put(size_t index, uint32_t pid, uint16_t port) {
    pt::WriteEntry(pt::Table(bytes), index, pt::Entry{pid, port});
    return *this;
  }
};

std::vector<pt::Entry> Entries(const uint8_t* table) {
  std::vector<pt::Entry> out;
  for (size_t i = 0; i < pt::kEntryCount; ++i) {
    // An entry counts as empty only if both its process id and its port are zero. The table is
    // read here without taking the mutex, so call this when no other process is changing it.
    pt::Entry e = pt::ReadEntry(pt::ConstTable(table, pt::kTableSize), i);
    if (e.pid != 0 || e.port != 0) out.push_back(e);
  }
  return out;
}

TEST(PortTableLayout, EntriesArePackedLittleEndian) {
  TableFixture t;
  t.Put(2, 0x04030201u, 0x0605);
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6};
  // An entry is 6 bytes, a 4-byte process id followed by a 2-byte port, so entry 2 starts at byte
  // 12.
  EXPECT_EQ(std::memcmp(t.bytes.data() + 12, expected, 6), 0);
  pt::Entry e = pt::ReadEntry(pt::ConstTable(t.bytes), 2);
  EXPECT_EQ(e.pid, 0x04030201u);
  EXPECT_EQ(e.port, 0x0605);
  t.Put(pt::kEntryCount - 1, 0xFFFFFFFFu, 0xFFFF);
  // The last entry ends at byte 6143 and starts at 6138, which fits 1024 entries of 6 bytes. Byte
  // 6137 belongs to the entry before it and must stay untouched.
  EXPECT_EQ(t.bytes[6143], 0xFF);
  EXPECT_EQ(t.bytes[6137], 0);
}

TEST(PortTableChoice, CasesFromATable) {
  struct Case {
    const char* name;
    TableFixture table;
    bool no_table;
    std::vector<PortMappingEntry> mappings;
    uint16_t base;
    uint16_t port;
    std::optional<size_t> record_at;
  };
  TableFixture all_groups;
  // Takes each of the 256 groups, from 12000 up to the last one starting at 13020.
  for (unsigned g = 0; g < 256; ++g) all_groups.Put(g, kOther + g, static_cast<uint16_t>(12000 + 4 * g));
  TableFixture full;
  // The port 20000 lies outside the groups of base 12000, so this table has no empty entry but
  // still leaves every group free.
  for (size_t i = 0; i < pt::kEntryCount; ++i) full.Put(i, kOther + static_cast<uint32_t>(i), 20000);
  std::vector<PortMappingEntry> every_group_mapped;
  std::vector<std::string> ports;
  // Uses the last port of each group, 12003 for the first, to show that one foreign mapping
  // anywhere in a group blocks all of it.
  for (unsigned g = 0; g < 256; ++g) ports.push_back(std::to_string(12003 + 4 * g));
  for (const std::string& p : ports) every_group_mapped.push_back(Mapping(p.c_str(), "192.168.0.99"));

  // For example, with 12000 held by another process in entry 0, the caller gets 12004 and its
  // record goes to entry 1. Port 0 means that no group is free, and an empty record_at means that
  // nothing is to be written: the caller already has an entry, the table is full, or there is
  // none. The text " 12002x" reads as 12002, which blocks 12000 to 12003.
  const Case cases[] = {
      {"empty table", {}, false, {}, 12000, 12000, 0},
      {"another process holds the first group", TableFixture().Put(0, kOther, 12000), false, {}, 12000, 12004, 1},
      {"own entry comes back without a new one", TableFixture().Put(0, kOther, 12000).Put(3, kMe, 12008), false, {},
       12000, 12008, std::nullopt},
      {"router maps 12001 to another host", {}, false, {Mapping("12001", "192.168.0.99")}, 12000, 12004, 0},
      {"router maps 12001 to this host", {}, false, {Mapping("12001", kLan)}, 12000, 12000, 0},
      {"client compared exactly", {}, false, {Mapping("12001", "192.168.0.10 ")}, 12000, 12004, 0},
      {"port text read as a number", {}, false, {Mapping(" 12002x", "192.168.0.99")}, 12000, 12004, 0},
      {"unreadable port text", {}, false, {Mapping("port", "192.168.0.99")}, 12000, 12000, 0},
      {"entry of another base", TableFixture().Put(0, kOther, 11000), false, {}, 12000, 12000, 1},
      {"only a group's first port counts", TableFixture().Put(0, kOther, 12001), false, {}, 12000, 12000, 1},
      {"first empty entry gets the record", TableFixture().Put(0, kOther, 12000).Put(2, kOther + 1, 12004), false,
       {}, 12000, 12008, 1},
      {"engine base", TableFixture().Put(0, kOther, 11750), false, {}, 11750, 11754, 1},
      {"every group recorded", all_groups, false, {}, 12000, 0, 256},
      {"every group mapped elsewhere", {}, false, every_group_mapped, 12000, 0, 0},
      {"full table records nothing", full, false, {}, 12000, 12000, std::nullopt},
      {"no table: router alone", {}, true, {Mapping("12000", "192.168.0.99")}, 12000, 12004, std::nullopt},
      {"entry of a dead process is free", TableFixture().Put(0, kGone, 12000), false, {}, 12000, 12000, 0},
  };
  auto gone = [](uint32_t pid) { return pid == kGone; };
  for (const Case& c : cases) {
    pt::Allocation a =
        pt::ChooseAllocation(c.no_table ? nullptr : c.table.bytes.data(), kMe, c.base, c.mappings, kLan, gone);
    EXPECT_EQ(a.port, c.port) << c.name;
    EXPECT_EQ(a.record_at, c.record_at) << c.name;
  }
}

TEST(PortTableChoice, RegisterAndReleaseEntries) {
  auto gone = [](uint32_t pid) { return pid == kGone; };
  TableFixture t;
  t.Put(0, kGone, 12000).Put(1, kOther, 12004).Put(2, kMe, 12008);
  // The caller's own entry wins even though the dead process's entry 0 comes earlier.
  EXPECT_EQ(pt::ChooseRegisterEntry(pt::ConstTable(t.bytes), kMe, gone), 2u);
  // Without an entry of its own, a process takes over the first reusable one, here that of the
  // dead process.
  EXPECT_EQ(pt::ChooseRegisterEntry(pt::ConstTable(t.bytes), kMe + 1, gone), 0u);
  EXPECT_EQ(pt::FindOwnEntry(pt::ConstTable(t.bytes), kMe), 2u);
  EXPECT_EQ(pt::FindOwnEntry(pt::ConstTable(t.bytes), kMe + 1), std::nullopt);
  TableFixture full;
  for (size_t i = 0; i < pt::kEntryCount; ++i) full.Put(i, kOther, 20000);
  // Entries of live processes are never overwritten, so a full table gives no place.
  EXPECT_EQ(pt::ChooseRegisterEntry(pt::ConstTable(full.bytes), kMe, gone), std::nullopt);
}

TEST(PortTableChoice, RunningProcessesAreNotGone) {
  EXPECT_FALSE(pt::ProcessIsGone(static_cast<uint32_t>(getpid())));
  // Process 1 runs but may belong to another user; lacking rights over it must not look like its
  // being gone.
  EXPECT_FALSE(pt::ProcessIsGone(1));
  auto child = testsupport::ChildProcess::Start({"true"});
  ASSERT_TRUE(child);
  uint32_t pid = static_cast<uint32_t>(child->pid());
  // The child has to be waited for first, because an ended process keeps its id until it is
  // reaped.
  ASSERT_TRUE(child->Wait(10s));
  EXPECT_TRUE(pt::ProcessIsGone(pid));
}

TEST(LocalPortMap, TwoProcessesGetTwoGroupsAndAskingAgainGivesTheSamePort) {
  CLocalPortMap mine(12000);
  ASSERT_NE(mine.table(), nullptr);
  EXPECT_EQ(mine.Allocate({}, kLan), 12000);

  wextest::HelperProcess other({"allocate", "12000"});
  ASSERT_TRUE(other.started());
  // The helper is a separate live process and sees this one's record of 12000, so it moves on to
  // the next group.
  EXPECT_EQ(other.WaitValue("port"), "12004") << other.Output();

  // Asking again returns the recorded port and adds no second entry, as the count of two below
  // confirms.
  EXPECT_EQ(mine.Allocate({}, kLan), 12000);
  std::vector<pt::Entry> entries = Entries(mine.table());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(entries[0].port, 12000);
  EXPECT_EQ(entries[1].pid, static_cast<uint32_t>(other.process().pid()));
  EXPECT_EQ(entries[1].port, 12004);

  // Ending normally releases the helper's entry.
  EXPECT_EQ(other.Finish(), 0);
  entries = Entries(mine.table());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].port, 12000);
}

TEST(LocalPortMap, RegisterRewritesAndReleaseFreesTheGroup) {
  CLocalPortMap mine(12000);
  EXPECT_EQ(mine.Allocate({}, kLan), 12000);
  // Overwrites the port in the process's existing entry, so the count stays at one.
  mine.Register(12100);
  std::vector<pt::Entry> entries = Entries(mine.table());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].port, 12100);
  mine.Release();
  EXPECT_TRUE(Entries(mine.table()).empty());
  mine.Register(12200);  // no entry yet: the first empty one takes it
  ASSERT_EQ(Entries(mine.table()).size(), 1u);
  mine.Release();

  // A new process getting 12000 shows that the release freed the group for others, not just for
  // this process.
  wextest::HelperProcess other({"allocate", "12000"});
  EXPECT_EQ(other.WaitValue("port"), "12000") << other.Output();
  EXPECT_EQ(other.Finish(), 0);
}

TEST(LocalPortMap, KilledHolderOfTheTableMutexBlocksNobody) {
  CLocalPortMap mine(12000);
  EXPECT_EQ(mine.Allocate({}, kLan), 12000);
  {
    wextest::HelperProcess holder({"hold-table-lock", "12000"});
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(holder.WaitValue("port"), "12004") << holder.Output();
    ASSERT_EQ(holder.WaitValue("locked"), "0") << holder.Output();
    // SIGKILL gives the helper no chance to unlock or to clear its entry, so both are left behind.
    holder.process().Kill(SIGKILL);
    EXPECT_EQ(holder.process().Wait(10s), 128 + SIGKILL);
  }
  // Abandoned counts as acquired: no 10-second wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mine.Allocate({}, kLan), 12000);
  // Less than the full lock wait, so passing shows that the abandoned mutex was taken over
  // directly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The dead process's entry is still there, but its group is free again.
  ASSERT_EQ(Entries(mine.table()).size(), 2u);
  wextest::HelperProcess next({"allocate", "12000"});
  EXPECT_EQ(next.WaitValue("port"), "12004") << next.Output();
  std::vector<pt::Entry> entries = Entries(mine.table());
  ASSERT_EQ(entries.size(), 2u);
  // The new process reuses entry 1, which belonged to the dead one, so the table does not grow
  // with each crash.
  EXPECT_EQ(entries[1].pid, static_cast<uint32_t>(next.process().pid()));
  EXPECT_EQ(next.Finish(), 0);
}

TEST(LocalPortMap, TableIsEmptyOnceEveryProcessClosedIt) {
  {
    wextest::HelperProcess lone({"allocate", "12000"});
    EXPECT_EQ(lone.WaitValue("port"), "12000") << lone.Output();
    lone.process().Kill(SIGKILL);
    EXPECT_EQ(lone.process().Wait(10s), 128 + SIGKILL);
  }
  // The only user was killed without cleaning up. A fresh table here shows that the shared objects
  // vanish with their last process instead of keeping stale entries.
  CWexSharedMemW table;
  auto* view = static_cast<uint8_t*>(table.Open(pt::kTableName, pt::kTableSize));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(table.already_existed());
  EXPECT_TRUE(Entries(view).empty());
  CWexNamedMutexW mutex(pt::kMutexName);
  EXPECT_FALSE(mutex.already_existed());
  CLocalPortMap next(12000);
  EXPECT_EQ(next.Allocate({}, kLan), 12000);
}

TEST(LocalPortMap, TableMutexNotTakenInTimeLeavesTheTableAlone) {
  wextest::LogCapture log(kWexLogError);
  CWexNamedMutexW blocker(pt::kMutexName);
  CWexEvent done(1);
  std::atomic<bool> held{false};
  // The lock is held on a second thread so that the map's attempts on this one have to time out.
  // The wait has a limit of its own, so the thread ends even if the test fails before it signals.
  std::thread holder([&] {
    blocker.Lock();
    held = true;
    done.Wait(30000);
    blocker.Unlock();
  });
  // Without this wait the map could get the mutex first and the test would prove nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.load(); }, 10s));

  // The last argument replaces the long default lock wait, so the two failing attempts below take
  // little time.
  CLocalPortMap map(new CWexNamedMutexW(pt::kMutexName), new CWexSharedMemW(), 12000, 50);
  ASSERT_NE(map.table(), nullptr);
  // Without the lock the map returns 0 instead of guessing a port, since an unrecorded port could
  // collide with another process.
  EXPECT_EQ(map.Allocate({}, kLan), 0);
  map.Register(12000);
  EXPECT_TRUE(Entries(map.table()).empty());
  EXPECT_TRUE(log.Contains("error:port table not locked(allocate,1)")) << log.Text();
  EXPECT_TRUE(log.Contains("error:port table not locked(register,1)")) << log.Text();
  done.Set();
  holder.join();
  // The same map works again once the mutex is free; a failed lock leaves no lasting state.
  EXPECT_EQ(map.Allocate({}, kLan), 12000);
}

TEST(LocalPortMap, WithoutATableTheRouterListDecides) {
  CLocalPortMap map(new CWexNamedMutexW(pt::kMutexName), nullptr, 12000);
  EXPECT_EQ(map.table(), nullptr);
  // The foreign mapping of 12002 blocks 12000 to 12003, so the next group is chosen. Register()
  // and Release() must then cope with the absent table.
  EXPECT_EQ(map.Allocate({Mapping("12002", "192.168.0.99")}, kLan), 12004);
  map.Register(12004);
  map.Release();
  CLocalPortMap no_mutex(nullptr, new CWexSharedMemW(), 12000, 10);
  // A missing mutex is treated more strictly than a missing table: the answer is 0 although the
  // table is there.
  EXPECT_EQ(no_mutex.Allocate({}, kLan), 0);
}

TEST(LocalPortMap, SecondMapSaysItJoinedUnlessSilent) {
  wextest::LogCapture log(kWexLogInfo);
  CLocalPortMap first(12000);
  CLocalPortMap silent(12000, false);
  // The first map created the objects and had nothing to report, and the second was told to keep
  // quiet, so the log is still empty.
  EXPECT_EQ(log.Text(), "");
  CLocalPortMap second(12000);
  EXPECT_TRUE(log.Contains("already existing mutex(15570322)")) << log.Text();
  EXPECT_TRUE(log.Contains("already existing shm(20070509)")) << log.Text();
}

}  // namespace
