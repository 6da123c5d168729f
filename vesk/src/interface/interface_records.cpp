/*
 * Turns facts about the machine, or about one announced segment, into a message for the log
 * service. Facts are first collected into a plain struct, then shaped as JSON, then packed by
 * LogMessage. Both record makers end in LogMessage, so they differ only in message id and
 * document. Building from a struct keeps the document independent of the machine it runs on.
 */
#include "interface/interface_records.h"

#include <algorithm>

#include "server/config_server.h"
#include "server/log_server.h"
#include "util/system_info.h"

namespace vesk {

SystemFacts SystemFacts::Current() {
  SystemFacts facts;
  facts.appdata = GetAppDataPath().string();
  facts.cpu = GetProcessorName();
  const DiskSpace disk = GetAppDataDiskSpace();
  facts.disk_available_gib = disk.available_gib;
  facts.disk_capacity_gib = disk.capacity_gib;
  // Now() counts microseconds, so 1,500,000 becomes 1,500 ms. A reading below 1,000 becomes 0, and
  // the document then has no epoch time.
  facts.epoch_time_ms = ConfigServer::GetInstance().Now() / 1000;
  facts.memory_mib = GetTotalMemoryMiB();
  facts.os = GetOsVersion();
  return facts;
}

nlohmann::json SystemInfoDocument(const SystemFacts& facts) {
  std::string appdata = facts.appdata;
  std::replace(appdata.begin(), appdata.end(), '\\', '/');
  nlohmann::json document = {
      {"appdata", appdata},
      {"cpu", facts.cpu},
      {"disk_available", facts.disk_available_gib},
      {"disk_capacity", facts.disk_capacity_gib},
      {"memory", facts.memory_mib},
      {"os", facts.os},
  };
  if (facts.epoch_time_ms > 0) document["epoch_time"] = facts.epoch_time_ms;
  return document;
}

namespace {

Message LogMessage(uint16_t id, const nlohmann::json& document) {
  Message message(id);
  message.to = "Log Server";
  message.Append<Bytes>(nlohmann::json::to_msgpack(document));
  return message;
}

}  // namespace

Message MakeSystemInfoRecord(const SystemFacts& facts) {
  return LogMessage(LogServer::kSystem, SystemInfoDocument(facts));
}

Message MakeAddContextRecord(std::string_view channel_id, uint32_t index, int64_t created_time_us) {
  return LogMessage(LogServer::kAddContext,
                    {{"addcontext_time", created_time_us}, {"channel", std::string(channel_id)}, {"index", index}});
}

}  // namespace vesk
