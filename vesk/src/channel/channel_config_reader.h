// Merging a channel configuration document into a ChannelConfig: the reading rules of
// the document's values and the member-by-member merge. Pure apart from the stores into
// the record (and the ERROR line for text that is not JSON); the channel calls it with
// the text of each reply from "Config Server".
//
// The document's top level holds the sections (base, memory_pool, segment_generator,
// segment_manager, download_controller, scheduler, peer_manager, statistic_aggregator);
// no wrapping object is unwrapped. Absent sections and keys, and sections that are not
// objects, leave their fields alone. Values are stored as read: nothing is clamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "channel/channel_config.h"

namespace vesk {

// number: integers give their low 32 bits (-1 -> 4294967295); a floating-point value is
// truncated toward zero, and one of -1 or less or of 2^32 or more (or not a number)
// gives 4294967295; true 1, false 0. Anything else: nothing.
std::optional<uint32_t> ReadNumberRule(const nlohmann::json& value);
// boolean: true or false only.
std::optional<bool> ReadBooleanRule(const nlohmann::json& value);
// number flag: as number, then "not 0".
std::optional<bool> ReadNumberFlagRule(const nlohmann::json& value);
// code: integers give their low 8 bits; a floating-point value is first truncated to a
// signed 32-bit integer (out of that range, or not a number, reads as INT32_MIN, whose
// low byte is 0). Booleans and everything else: nothing.
std::optional<uint8_t> ReadCodeRule(const nlohmann::json& value);

struct ChannelConfigMerge {
  enum class Outcome : uint8_t {
    kNotJson,       // nothing merged; an ERROR line was written
    kNotObject,     // a JSON value other than an object: nothing merged
    kMerged,        // every member the document had was stored
    kStoppedAtBadType,  // a member of the wrong type ended the merge; earlier ones stay
    kNoDocument,        // a reply that carried no document (or no text)
    kIgnored,           // not a channel configuration reply
  };
  Outcome outcome = Outcome::kNotJson;
  std::string bad_key;  // the key path of that member ("base.caching"), for kStoppedAtBadType
  uint32_t stored = 0;  // fields written

  bool operator==(const ChannelConfigMerge&) const = default;
};

// Merges a parsed document. `client_id_md5` is the content key that encryption key
// type 1 selects.
ChannelConfigMerge MergeChannelConfig(ChannelConfig& config, const nlohmann::json& document,
                                      std::string_view client_id_md5);
// Merges a "peer_manager" section alone, by the same rules and in the same order as
// the whole document's merge (for engines that take only that section).
ChannelConfigMerge MergePeerManagerSection(PeerManagerConfig& config, const nlohmann::json& section);
// Parses the text (no exceptions, no comments) and merges it. Text that is not JSON
// writes the ERROR line "JSON parsing error: <discarded>" for the record's channel; a
// member of the wrong type writes a WARN line naming its key path (never its value).
ChannelConfigMerge ProcessChannelConfig(ChannelConfig& config, std::string_view text,
                                        std::string_view client_id_md5);

}  // namespace vesk
