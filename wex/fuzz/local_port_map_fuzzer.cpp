// The port table is written by other processes and the mapping list comes from the
// router: the first 6144 bytes are taken as the table, the rest as mapping fields
// separated by newlines (external port, then internal client, in turn).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wex/local_port_map.h"

namespace pt = wex::port_table;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> table(pt::kTableSize, 0);
  size_t table_bytes = size < pt::kTableSize ? size : pt::kTableSize;
  if (table_bytes > 0) std::memcpy(table.data(), data, table_bytes);
  std::string rest(reinterpret_cast<const char*>(data) + table_bytes, size - table_bytes);

  std::vector<PortMappingEntry> mappings;
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= rest.size() && fields.size() < 512) {
    size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    PortMappingEntry m;
    m.external_port = fields[i];
    m.internal_client = fields[i + 1];
    mappings.push_back(m);
  }

  uint16_t base = table_bytes >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 12000;
  auto gone = [](uint32_t pid) { return (pid & 7) == 0; };
  pt::Allocation a = pt::ChooseAllocation(table.data(), 4242, base, mappings, "192.168.0.10", gone);
  if (a.record_at && *a.record_at >= pt::kEntryCount) __builtin_trap();
  if (a.port != 0 && (a.port < base || a.port - base >= 1024 || (a.port - base) % 4 != 0)) {
    // Only the own entry may answer a port outside the window.
    if (a.record_at) __builtin_trap();
  }
  pt::ChooseAllocation(nullptr, 4242, base, mappings, "192.168.0.10", gone);
  pt::ChooseRegisterEntry(pt::ConstTable(table.data(), pt::kTableSize), 4242, gone);
  return 0;
}
