/*
 * Gives typed access to JSON settings: an absent key passes silently, while an unfit value is
 * added to the caller's problem list. Text and files both go through Parse, which builds one
 * Document; readers for nested objects share it and point into its tree. The prefix grows with
 * each level, so a message names the whole key path. The problem list is held by plain pointer and
 * must outlive the readers that report to it.
 */
#include "wex/settings_reader.h"

#include <nlohmann/json.hpp>

namespace wex {

struct SettingsReader::Document {
  nlohmann::json root;
  std::vector<std::string>* problems = nullptr;
};

namespace {

using json = nlohmann::json;

// The object is null or a JSON object, as Parse and Object see to. Null acts like an object
// without keys, so getters need no check of their own.
const json* Member(const void* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const json& value = *static_cast<const json*>(object);
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

SettingsReader::SettingsReader(std::shared_ptr<const Document> document, const void* object, std::string prefix)
    : document_(std::move(document)), object_(object), prefix_(std::move(prefix)) {}

// No text at all gives an empty reader without a report; text that is not a JSON object gives an
// empty reader and one problem.
SettingsReader SettingsReader::Parse(std::optional<std::string_view> text, std::vector<std::string>* problems,
                                     std::string prefix) {
  auto document = std::make_shared<Document>();
  document->problems = problems;
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object test below.
  if (text) document->root = json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
  // Taken before the move; the Document stays in place on the heap, so the pointer remains good.
  const void* object = document->root.is_object() ? &document->root : nullptr;
  SettingsReader reader(std::move(document), object, std::move(prefix));
  if (object == nullptr && text && problems != nullptr) problems->push_back(reader.prefix_ + "not a JSON object");
  return reader;
}

SettingsReader::SettingsReader(std::string_view text, std::vector<std::string>* problems)
    : SettingsReader(Parse(text, problems, "")) {}

SettingsReader SettingsReader::FromFile(const std::filesystem::path& file, std::vector<std::string>* problems,
                                        SettingsFileLinks links) {
  const SettingsFile read = ReadSettingsFile(file, kMaxSettingsFileBytes, links);
  std::string prefix = file.string() + ": ";
  if (read.status == SettingsFileStatus::kRead) return Parse(read.text, problems, std::move(prefix));
  // A missing file is no problem: the reader is just empty and callers keep their defaults.
  if (read.status != SettingsFileStatus::kMissing && problems != nullptr) {
    problems->push_back(prefix + std::string(SettingsFileStatusText(read.status)));
  }
  return Parse(std::nullopt, problems, std::move(prefix));
}

SettingsReader::~SettingsReader() = default;
SettingsReader::SettingsReader(const SettingsReader&) = default;
SettingsReader& SettingsReader::operator=(const SettingsReader&) = default;

bool SettingsReader::Read() const { return object_ != nullptr; }

// True even when the value is null or of the wrong type.
bool SettingsReader::Has(std::string_view key) const { return Member(object_, key) != nullptr; }

// Prefix "a.json: proxy." with key "port" starts the message "a.json: proxy.port: ".
void SettingsReader::Refuse(std::string_view key, std::string_view why) const {
  if (document_->problems == nullptr) return;
  document_->problems->push_back(prefix_ + std::string(key) + ": " + std::string(why));
}

// An absent or unfit section still gives a usable reader, whose lookups all find nothing, so calls
// can be chained.
SettingsReader SettingsReader::Object(std::string_view key) const {
  const json* value = Member(object_, key);
  if (value != nullptr && !value->is_object()) {
    Refuse(key, "not an object");
    value = nullptr;
  }
  return SettingsReader(document_, value, prefix_ + std::string(key) + ".");
}

std::optional<std::string> SettingsReader::Text(std::string_view key) const {
  const json* value = Member(object_, key);
  if (value == nullptr) return std::nullopt;
  // The type test must come first, as get_ref throws on a value that is no string. The limit
  // counts bytes, and the message spells it out, so change both together.
  if (!value->is_string() || value->get_ref<const std::string&>().size() > kMaxSettingsTextBytes) {
    Refuse(key, "not a text of at most 4096 bytes");
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> SettingsReader::TextList(std::string_view key) const {
  std::vector<std::string> list;
  const json* value = Member(object_, key);
  if (value == nullptr) return list;
  if (!value->is_array()) {
    Refuse(key, "not a list");
    return list;
  }
  for (const json& entry : *value) {
    // Only kept entries count towards the limit; unfit ones are reported and skipped.
    if (list.size() == kMaxSettingsListEntries) {
      Refuse(key, "more than 32 entries; the rest are left out");
      break;
    }
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
        entry.get_ref<const std::string&>().size() > kMaxSettingsEntryBytes) {
      Refuse(key, "an entry that is no text of 1 to 256 bytes");
      continue;
    }
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// The caller's value stays as it was when the key is absent or unfit, so it can hold the default.
void SettingsReader::Switch(std::string_view key, bool& value) const {
  const json* member = Member(object_, key);
  if (member == nullptr) return;
  if (member->is_boolean()) value = member->get<bool>();
  else Refuse(key, "not true or false");
}

void SettingsReader::Port(std::string_view key, uint16_t& port) const {
  const json* member = Member(object_, key);
  if (member == nullptr) return;
  // Negative numbers, fractions and quoted digits are refused. The range is tested on 64 bits,
  // before the cast, or 65616 would pass as port 80.
  if (member->is_number_unsigned() && member->get<uint64_t>() >= 1 && member->get<uint64_t>() <= 65535) {
    port = static_cast<uint16_t>(member->get<uint64_t>());
  } else {
    Refuse(key, "not a port 1-65535");
  }
}

}  // namespace wex
