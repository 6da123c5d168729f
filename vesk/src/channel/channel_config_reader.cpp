/*
 * Turns the text of a settings document into stores on the record's atomic fields. The text is
 * parsed, then the field table is walked in order: each row's path is looked up in the document
 * and the row's rule converts the value found. The first value a rule refuses ends the walk, and
 * what was stored before it is not rolled back. The result carries the outcome, the refused path
 * and the number of stores back to the caller.
 */
#include "channel/channel_config_reader.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace vesk {
namespace {

using json = nlohmann::json;

// The member the field's key path names, or null when a level is missing or not an
// object.
const json* Find(const json& document, std::string_view path) {
  const json* holder = &document;
  while (true) {
    const size_t dot = path.find('.');
    // Without a dot, substr takes the whole rest, so the last key of a path needs no special case.
    const std::string name(path.substr(0, dot));
    if (!holder->is_object()) return nullptr;
    const auto member = holder->find(name);
    if (member == holder->end()) return nullptr;
    if (dot == std::string_view::npos) return &*member;
    holder = &*member;
    path.remove_prefix(dot + 1);
  }
}

// Stores the value by the field's rule; false when the rule does not take its type.
bool Store(const ChannelConfigField& f, const json& value) {
  // The value is converted before the store, so a refused one leaves the field as it was.
  switch (f.rule) {
    case ConfigReadRule::kNumber:
      if (auto n = ReadNumberRule(value)) {
        std::get<LiveU32*>(f.field)->store(*n);
        return true;
      }
      return false;
    case ConfigReadRule::kBoolean:
      if (auto b = ReadBooleanRule(value)) {
        std::get<LiveBool*>(f.field)->store(*b);
        return true;
      }
      return false;
    case ConfigReadRule::kNumberFlag:
      if (auto b = ReadNumberFlagRule(value)) {
        std::get<LiveBool*>(f.field)->store(*b);
        return true;
      }
      return false;
    case ConfigReadRule::kCode:
      if (auto code = ReadCodeRule(value)) {
        std::get<LiveU8*>(f.field)->store(*code);
        return true;
      }
      return false;
  }
  return false;
}

// Stores the field's member when the document has it. False when its type ended the
// merge (the result says where).
bool MergeField(const ChannelConfigField& f, const json& document, ChannelConfigMerge& result) {
  if (f.path.empty()) return true;
  const json* value = Find(document, f.path);
  // A missing key is no error and adds nothing to the count, but a key present with the value null
  // is refused by all four rules and ends the merge.
  if (value == nullptr) return true;
  if (!Store(f, *value)) {
    result.outcome = ChannelConfigMerge::Outcome::kStoppedAtBadType;
    result.bad_key = std::string(f.path);
    return false;
  }
  ++result.stored;
  return true;
}

}  // namespace

std::optional<uint32_t> ReadNumberRule(const json& value) {
  // Tested before the signed case because is_number_integer also holds for unsigned values.
  // 4294967297 wraps to 1.
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double that does not fit uint32_t is undefined, so such values are caught before
    // the cast. -0.5 passes and truncates to 0.
    if (std::isnan(d) || d <= -1.0 || d >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::trunc(d) < 0 ? 0.0 : std::trunc(d));
  }
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  return std::nullopt;
}

std::optional<bool> ReadBooleanRule(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<bool> ReadNumberFlagRule(const json& value) {
  auto n = ReadNumberRule(value);
  if (!n) return std::nullopt;
  // 0.5 has already been truncated to 0 and reads as false; -1 reads as true.
  return *n != 0;
}

std::optional<uint8_t> ReadCodeRule(const json& value) {
  if (value.is_number_unsigned()) return static_cast<uint8_t>(value.get<uint64_t>());
  // -1 gives 255, as 256 gives 0 in the unsigned case above.
  if (value.is_number_integer()) return static_cast<uint8_t>(static_cast<uint64_t>(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    int32_t whole = std::numeric_limits<int32_t>::min();
    // 257.9 becomes 257 and then 1; 3000000000.0 is out of range, keeps INT32_MIN and gives 0.
    if (!std::isnan(d) && d >= -2147483648.0 && d <= 2147483647.0) whole = static_cast<int32_t>(d);
    return static_cast<uint8_t>(static_cast<uint32_t>(whole));
  }
  return std::nullopt;
}

ChannelConfigMerge MergeChannelConfig(ChannelConfig& config, const json& document, std::string_view client_id_md5) {
  ChannelConfigMerge result;
  if (!document.is_object()) {
    result.outcome = ChannelConfigMerge::Outcome::kNotObject;
    return result;
  }
  result.outcome = ChannelConfigMerge::Outcome::kMerged;
  for (const ChannelConfigField& field : ChannelConfigFields(config)) {
    if (!MergeField(field, document, result)) return result;
    // Runs when the walk passes this row, whether or not the document names the key, so a merge
    // that gets this far sets the content key anew from the type in force. A bad member in an
    // earlier row ends the walk before it. Types other than 0 and 1 leave the key alone.
    if (field.path == "base.encryption_key_type") {
      const uint8_t type = config.base.encryption_key_type.load();
      if (type == 0) {
        config.base.content_key.Set(std::string());
      } else if (type == 1) {
        config.base.content_key.Set(std::string(client_id_md5));
      }
    }
  }
  return result;
}

ChannelConfigMerge MergePeerManagerSection(PeerManagerConfig& config, const json& section) {
  ChannelConfigMerge result;
  if (!section.is_object()) {
    result.outcome = ChannelConfigMerge::Outcome::kNotObject;
    return result;
  }
  result.outcome = ChannelConfigMerge::Outcome::kMerged;
  // The rows carry full paths such as peer_manager.max_connection, so the section is wrapped under
  // that name for the same lookup to work.
  const json document = json{{"peer_manager", section}};
  for (const ChannelConfigField& field : PeerManagerConfigFields(config)) {
    if (!MergeField(field, document, result)) return result;
  }
  return result;
}

ChannelConfigMerge ProcessChannelConfig(ChannelConfig& config, std::string_view text, std::string_view client_id_md5) {
  const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/false);
  // With exceptions off, a failed parse comes back as a discarded value, which has to be caught
  // before the merge. The result returned here keeps its default outcome, kNotJson.
  if (document.is_discarded()) {
    VLOG_ERROR_C("channel", config.channel_id) << "JSON parsing error: " << document.dump();
    return ChannelConfigMerge{};
  }
  ChannelConfigMerge result = MergeChannelConfig(config, document, client_id_md5);
  if (result.outcome == ChannelConfigMerge::Outcome::kStoppedAtBadType) {
    VLOG_WARN_C("channel", config.channel_id)
        << "channel configuration: " << result.bad_key << " has the wrong type; the rest is not applied";
  }
  return result;
}

}  // namespace vesk
