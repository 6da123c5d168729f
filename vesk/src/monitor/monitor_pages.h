// The monitor server's pages, rendered from a channel's status document and event list.
// Pure text functions. Every value that comes from the documents (channel and peer ids,
// addresses, messages, numbers) is HTML-escaped; the markup is our own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

// & < > " ' as character references.
std::string HtmlEscape(std::string_view text);
// JSON text as the server writes it: indent 4, non-ASCII escaped, bad UTF-8 replaced.
std::string MonitorJson(const nlohmann::json& value, int indent = 4);

// "%H:%M:%S" of seconds since 1970.
using TimeOfDayFormatter = std::function<std::string(int64_t seconds)>;
std::string LocalTimeOfDay(int64_t seconds);

// One channel's block: channel line, memory table and the non-empty peer tables.
std::string SnapshotFragment(std::string_view channel_id, const nlohmann::json& status);
// The standalone page of one channel.
std::string SnapshotPage(std::string_view channel_id, const nlohmann::json& status);
// The page of every channel, from (id, status) pairs in order.
std::string AllSnapshotsPage(const std::vector<std::pair<std::string, nlohmann::json>>& channels);
// The page of an event list.
std::string RecordPage(const nlohmann::json& events, const TimeOfDayFormatter& time_of_day = LocalTimeOfDay);

}  // namespace vesk
