// The program API's station replies as the migration and restore jobs read them. The
// first byte chooses the reply: the bytes as they are, the bytes as a "data" member, or
// "data" elements whose members are known keys with values of every kind.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "channel/channel_migration.h"
#include "wire/peer_list.h"

namespace {

const char* const kKeys[] = {"stationip", "stationipv6", "port", "prgmid", "pprgmid", "rprgmid", "uniqid",
                             "status", "data", "other"};
const char* const kValues[] = {"0", "1", "-1", "404", "\"404\"", "1.9", "true", "null", "[]", "{}",
                               "9007199254740993", "\"9007199254740993\"", "1e300", "65535", "65536",
                               "\"127.0.0.2\"", "\"::1\"", "\"host.example\"", "\"1.2.3.4\\r\\n\"", "\"\"",
                               "\"18446744073709551615\""};

std::string Reply(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: return rest;
    case 1: return "{\"status\":200,\"data\":" + rest + "}";
    default: break;
  }
  std::string members;
  for (size_t i = 1; i + 1 < size; i += 2) {
    if (!members.empty()) members += (data[i] & 0x80) != 0 ? "},{" : ",";
    members += std::string("\"") + kKeys[data[i] % std::size(kKeys)] + "\":";
    members += kValues[data[i + 1] % std::size(kValues)];
  }
  return "{\"data\":[{" + members + "}]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = Reply(data, size);
  std::vector<qvl::ProgramStationInfo> stations;
  qvl::parseChannelInfo(text, stations);
  qvl::parseMigrateInfo(text, stations);
  // Whatever the reply, a station is one a channel may be switched to or none.
  if (stations.size() > 2 * qvl::kMaxProgramStations) __builtin_trap();
  for (const qvl::ProgramStationInfo& station : stations) {
    if (station.port < 0 || station.port > 65535) __builtin_trap();
    if (!station.stationip.empty() && !qvl::IsNumericAddress(station.stationip, 4)) __builtin_trap();
    if (!station.stationipv6.empty() && !qvl::IsNumericAddress(station.stationipv6, 6)) __builtin_trap();
  }
  return 0;
}
