// The local port table: a block of shared memory in which every engine process of the
// session records the first port of the group of four listening ports it took, so
// that two processes never choose the same group and a process that asks again gets
// its own port back. CLocalPortMap is its accessor; the UPnP wrapper owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CWexNamedMutexW;
class CWexSharedMemW;

// One port mapping of the home router, as the UPnP step lists them.
struct PortMappingEntry {
  std::string external_ip;
  std::string external_port;  // decimal text
  std::string internal_port;
  std::string protocol;
  std::string internal_client;  // the LAN address the router forwards to
  std::string enabled;
  std::string description;
};

namespace wex::port_table {

// The table's one layout: 1024 packed little-endian entries, no header. An entry is
// empty when both fields are 0.
#pragma pack(push, 1)
struct EntryLayout {
  uint32_t pid;   // owner process; 0 when empty
  uint16_t port;  // first port of the owner's group; 0 when empty
};
struct TableLayout {
  EntryLayout entries[1024];
};
#pragma pack(pop)
static_assert(offsetof(EntryLayout, pid) == 0);
static_assert(offsetof(EntryLayout, port) == 4);
static_assert(sizeof(EntryLayout) == 6);
static_assert(sizeof(TableLayout) == 6144);

// One entry as read from or written to the table.
struct Entry {
  uint32_t pid;
  uint16_t port;
};

inline constexpr size_t kEntryCount = sizeof(TableLayout) / sizeof(EntryLayout);
inline constexpr size_t kTableSize = sizeof(TableLayout);
inline constexpr const char* kTableName = "20070509";
inline constexpr const char* kMutexName = "15570322";
inline constexpr uint32_t kLockTimeoutMs = 10000;
inline constexpr unsigned kGroupCount = 256;
inline constexpr unsigned kGroupSize = 4;

using Table = std::span<uint8_t, kTableSize>;
using ConstTable = std::span<const uint8_t, kTableSize>;

Entry ReadEntry(ConstTable table, size_t index);
void WriteEntry(Table table, size_t index, Entry entry);

// Answers true for a recorded process that no longer runs; its entry counts as empty.
using GoneTest = std::function<bool(uint32_t pid)>;
bool ProcessIsGone(uint32_t pid);

// What Allocate decides, before anything is written.
struct Allocation {
  uint16_t port = 0;                 // the chosen group's first port, or 0
  std::optional<size_t> record_at;   // the entry that gets {pid, port}; none: write nothing
};

// Allocate's choice over a snapshot of the table (null: no table) and the router's
// mappings: this process's own entry when it has one, else the first usable group.
Allocation ChooseAllocation(const uint8_t* table, uint32_t pid, uint16_t base_port,
                            const std::vector<PortMappingEntry>& mappings, std::string_view lan_address,
                            const GoneTest& is_gone);
// Register's entry: this process's first entry, else the first empty one; none when full.
std::optional<size_t> ChooseRegisterEntry(ConstTable table, uint32_t pid, const GoneTest& is_gone);
// Release's entry: this process's first entry.
std::optional<size_t> FindOwnEntry(ConstTable table, uint32_t pid);

}  // namespace wex::port_table

// Accessor of the session's local port table. Owns the table's named mutex and shared
// memory; every operation takes the mutex (10,000 ms) and fails without touching the
// table when it cannot.
class CLocalPortMap {
 public:
  // Takes over `mutex` and `table` (either may be null) and opens the table through
  // `table` unless the caller already did.
  CLocalPortMap(CWexNamedMutexW* mutex, CWexSharedMemW* table, uint16_t base_port,
                uint32_t lock_timeout_ms = wex::port_table::kLockTimeoutMs);
  // The usual form: the mutex "15570322" and the table "20070509". `log` off is the
  // agent program's build, whose named objects write no lines.
  explicit CLocalPortMap(uint16_t base_port, bool log = true);
  // Releases this process's entry, then closes the table and the mutex.
  virtual ~CLocalPortMap();
  CLocalPortMap(const CLocalPortMap&) = delete;
  CLocalPortMap& operator=(const CLocalPortMap&) = delete;

  // The first port of the group chosen for this process, or 0.
  uint16_t Allocate(const std::vector<PortMappingEntry>& mappings, const std::string& lan_address);
  // Records a confirmed port for this process.
  void Register(uint16_t port);
  // Clears this process's entry.
  void Release();

  uint16_t base_port() const { return base_port_; }
  // The table's view, null when it could not be opened.
  const uint8_t* table() const { return view_; }

 private:
  bool LockTable(const char* operation);

  CWexNamedMutexW* mutex_;
  CWexSharedMemW* shared_memory_;
  uint8_t* view_ = nullptr;
  uint16_t base_port_;
  uint32_t lock_timeout_ms_;
};
