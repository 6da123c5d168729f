/*
 * Shares a small table of process id and port pairs between processes, so that each can pick a
 * group of ports the others have not recorded. The functions in wex::port_table read, write and
 * search the raw table bytes and do no locking themselves. CLocalPortMap owns the named mutex and
 * the shared block, and its Allocate, Register and Release each lock, choose an entry, write it
 * and unlock. An entry whose process no longer exists counts as free, so a process that ended
 * without Release does not hold its ports for good.
 */
#include "wex/local_port_map.h"

#include <array>
#include <cctype>
#include <cerrno>

#include <signal.h>
#include <unistd.h>

#include "wex/file_log.h"
#include "wex/locks.h"

namespace wex::port_table {

namespace {

// Entries are read and written byte by byte at these offsets, so the table needs no alignment and
// its fields are little-endian on every host.
constexpr size_t kPidOffset = offsetof(EntryLayout, pid);
constexpr size_t kPortOffset = offsetof(EntryLayout, port);

bool IsEmpty(const Entry& e) { return e.pid == 0 && e.port == 0; }

// A recorded entry that counts as free: empty, or left by a process that is gone.
bool IsFree(const Entry& e, const GoneTest& is_gone) {
  return IsEmpty(e) || (e.pid != 0 && is_gone && is_gone(e.pid));
}

// The router's port text read as a decimal number the way the C library's atoi does
// (leading blanks, a sign, digits up to the first other character), saturated
// instead of overflowing.
long long DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // From 10^12 on, further digits are skipped. The value then stays below 10^13 and far above
    // 65535, so a very long number cannot wrap round to a real port. Example: " +80tcp" reads as
    // 80 and "tcp" as 0.
    if (value < 1000000000000LL) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

Entry ReadEntry(ConstTable table, size_t index) {
  const uint8_t* p = table.data() + index * sizeof(EntryLayout);
  Entry e{};
  e.pid = static_cast<uint32_t>(p[kPidOffset]) | static_cast<uint32_t>(p[kPidOffset + 1]) << 8 |
          static_cast<uint32_t>(p[kPidOffset + 2]) << 16 | static_cast<uint32_t>(p[kPidOffset + 3]) << 24;
  e.port = static_cast<uint16_t>(p[kPortOffset] | p[kPortOffset + 1] << 8);
  return e;
}

void WriteEntry(Table table, size_t index, Entry entry) {
  uint8_t* p = table.data() + index * sizeof(EntryLayout);
  for (int i = 0; i < 4; ++i) p[kPidOffset + i] = static_cast<uint8_t>(entry.pid >> (8 * i));
  p[kPortOffset] = static_cast<uint8_t>(entry.port);
  p[kPortOffset + 1] = static_cast<uint8_t>(entry.port >> 8);
}

bool ProcessIsGone(uint32_t pid) {
  // As a pid_t, zero or a value above INT32_MAX (which turns negative) would make kill address a
  // group of processes instead of one, so such ids are reported as not gone.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only tests for existence. A process of another user fails with
  // EPERM, not ESRCH, and so still counts as alive.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Scans the table once and then tries the groups from the base port upwards. record_at is the
// first free entry; it stays empty when there is no table, when no entry is free, or when this pid
// already has one.
Allocation ChooseAllocation(const uint8_t* table, uint32_t pid, uint16_t base_port,
                            const std::vector<PortMappingEntry>& mappings, std::string_view lan_address,
                            const GoneTest& is_gone) {
  Allocation result;
  std::array<bool, kEntryCount> taken{};
  if (table != nullptr) {
    ConstTable view(table, kTableSize);
    for (size_t i = 0; i < kEntryCount; ++i) {
      Entry e = ReadEntry(view, i);
      // An entry this process already holds ends the search with its recorded port and no
      // record_at, so the caller leaves the table as it is.
      if (e.pid == pid && pid != 0) return Allocation{e.port, std::nullopt};
      if (IsFree(e, is_gone)) {
        if (!result.record_at) result.record_at = i;
        continue;
      }
      // Marks the port's distance from the base: with base 5000 an entry for 5010 sets taken[10].
      // Ports outside the window are ignored, which also keeps the index in range.
      if (e.port >= base_port && e.port - base_port < static_cast<int>(kEntryCount)) taken[e.port - base_port] = true;
    }
  }

  for (unsigned g = 0; g < kGroupCount; ++g) {
    unsigned first = base_port + kGroupSize * g;
    // The group's last port must still fit in 16 bits. The groups only climb, so the first that
    // does not fit ends the search.
    if (first + kGroupSize - 1 > 0xFFFF) break;
    // Only the group's first port is recorded in the table.
    if (taken[kGroupSize * g]) continue;
    bool usable = true;
    for (unsigned port = first; port < first + kGroupSize && usable; ++port) {
      for (const PortMappingEntry& m : mappings) {
        // A mapping to this machine's own LAN address does not block a port. One to another client
        // does, and a single such port rules out the whole group.
        if (DecimalValue(m.external_port) == port && m.internal_client != lan_address) {
          usable = false;
          break;
        }
      }
    }
    if (usable) {
      result.port = static_cast<uint16_t>(first);
      break;
    }
  }
  return result;
}

// An entry already held by this process wins over a free one that comes earlier, so the scan goes
// on past the first free entry instead of giving the process a second one.
std::optional<size_t> ChooseRegisterEntry(ConstTable table, uint32_t pid, const GoneTest& is_gone) {
  std::optional<size_t> free_entry;
  for (size_t i = 0; i < kEntryCount; ++i) {
    Entry e = ReadEntry(table, i);
    if (e.pid == pid && pid != 0) return i;
    if (!free_entry && IsFree(e, is_gone)) free_entry = i;
  }
  return free_entry;
}

std::optional<size_t> FindOwnEntry(ConstTable table, uint32_t pid) {
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (ReadEntry(table, i).pid == pid) return i;
  }
  return std::nullopt;
}

}  // namespace wex::port_table

namespace pt = wex::port_table;

// Takes over both pointers; the destructor deletes them. A block that cannot be opened leaves
// view_ null, and Allocate then chooses by the router's mappings alone.
CLocalPortMap::CLocalPortMap(CWexNamedMutexW* mutex, CWexSharedMemW* table, uint16_t base_port,
                             uint32_t lock_timeout_ms)
    : mutex_(mutex), shared_memory_(table), base_port_(base_port), lock_timeout_ms_(lock_timeout_ms) {
  if (shared_memory_ != nullptr) {
    void* view = shared_memory_->view();
    if (view == nullptr) view = shared_memory_->Open(pt::kTableName, pt::kTableSize);
    view_ = static_cast<uint8_t*>(view);
  }
}

CLocalPortMap::CLocalPortMap(uint16_t base_port, bool log)
    : CLocalPortMap(new CWexNamedMutexW(pt::kMutexName, log), new CWexSharedMemW(log), base_port) {}

CLocalPortMap::~CLocalPortMap() {
  // Must run first: it needs the mutex and the mapped view, which the next lines give up.
  Release();
  if (shared_memory_ != nullptr) {
    shared_memory_->Close();
    delete shared_memory_;
  }
  delete mutex_;
}

bool CLocalPortMap::LockTable(const char* operation) {
  int answer = mutex_ != nullptr ? mutex_->Lock(lock_timeout_ms_) : kWexWaitFailed;
  if (answer == kWexWaitAcquired) return true;
  // Every read and write of the table runs under the mutex, so without it nothing is
  // read or written.
  WEX_LOG_ERROR("error:port table not locked(%s,%d)", operation, answer);
  return false;
}

// Returns 0 when the lock is not obtained. Choosing and writing happen under one lock, so two
// processes cannot both pick a group from the same state of the table.
uint16_t CLocalPortMap::Allocate(const std::vector<PortMappingEntry>& mappings, const std::string& lan_address) {
  if (!LockTable("allocate")) return 0;
  uint32_t pid = static_cast<uint32_t>(getpid());
  pt::Allocation choice = pt::ChooseAllocation(view_, pid, base_port_, mappings, lan_address, pt::ProcessIsGone);
  if (view_ != nullptr && choice.record_at) {
    pt::WriteEntry(pt::Table(view_, pt::kTableSize), *choice.record_at, pt::Entry{pid, choice.port});
  }
  mutex_->Unlock();
  return choice.port;
}

// Overwrites the port in this process's own entry or else takes a free one. With neither, nothing
// is written.
void CLocalPortMap::Register(uint16_t port) {
  if (view_ == nullptr) return;
  if (!LockTable("register")) return;
  uint32_t pid = static_cast<uint32_t>(getpid());
  pt::Table table(view_, pt::kTableSize);
  if (std::optional<size_t> at = pt::ChooseRegisterEntry(table, pid, pt::ProcessIsGone)) {
    pt::WriteEntry(table, *at, pt::Entry{pid, port});
  }
  mutex_->Unlock();
}

void CLocalPortMap::Release() {
  if (view_ == nullptr) return;
  if (!LockTable("release")) return;
  pt::Table table(view_, pt::kTableSize);
  if (std::optional<size_t> at = pt::FindOwnEntry(table, static_cast<uint32_t>(getpid()))) {
    pt::WriteEntry(table, *at, pt::Entry{0, 0});
  }
  mutex_->Unlock();
}
