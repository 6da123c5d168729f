// Typed reading of a settings file that holds one JSON object, for the programs that
// read one deployment file and must agree on what it says. Every member is optional: an
// absent one keeps its default, one of the wrong form keeps it too and adds one line to
// the problems. A line names the member and never its value, which may be a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wex/settings_file.h"

namespace wex {

// One set of bounds for every settings file.
inline constexpr size_t kMaxSettingsTextBytes = 4096;   // a text member: a server, a path, a key
inline constexpr size_t kMaxSettingsEntryBytes = 256;   // an entry of a list: an origin, an address
inline constexpr size_t kMaxSettingsListEntries = 32;   // entries past it are left out

class SettingsReader {
 public:
  // Reads `text`; one that is not a JSON object adds "not a JSON object" and reads as
  // empty. `problems` may be null; it must outlive the reader.
  SettingsReader(std::string_view text, std::vector<std::string>* problems);
  // Reads `file` through ReadSettingsFile: a missing file reads as empty without a problem,
  // one that cannot be read as empty with one. Every line starts with "<file>: ".
  static SettingsReader FromFile(const std::filesystem::path& file, std::vector<std::string>* problems,
                                 SettingsFileLinks links = SettingsFileLinks::kFollow);
  ~SettingsReader();
  SettingsReader(const SettingsReader&);
  SettingsReader& operator=(const SettingsReader&);

  // True when the file was read and held a JSON object.
  bool Read() const;
  bool Has(std::string_view key) const;
  // The member object `key`, whose lines name it "<key>.<member>"; empty when absent, and
  // also when it is no object, with a problem.
  SettingsReader Object(std::string_view key) const;

  // A text of at most kMaxSettingsTextBytes bytes; nullopt when absent, and also when it is
  // no such text, with a problem.
  std::optional<std::string> Text(std::string_view key) const;
  // The texts of the list `key` that hold 1 to kMaxSettingsEntryBytes bytes, at most
  // kMaxSettingsListEntries of them; each entry left out and a list that is no list adds a
  // problem. Absent: an empty list.
  std::vector<std::string> TextList(std::string_view key) const;
  // true or false; else `value` is kept.
  void Switch(std::string_view key, bool& value) const;
  // A whole number 1-65535; else `port` is kept.
  void Port(std::string_view key, uint16_t& port) const;

  // Adds "<key>: <why>" for a member its reader refuses.
  void Refuse(std::string_view key, std::string_view why) const;

 private:
  struct Document;
  SettingsReader(std::shared_ptr<const Document> document, const void* object, std::string prefix);
  // No `text` reads as empty without a problem.
  static SettingsReader Parse(std::optional<std::string_view> text, std::vector<std::string>* problems,
                              std::string prefix);

  std::shared_ptr<const Document> document_;
  const void* object_ = nullptr;  // the nlohmann::json object read; null: nothing to read
  std::string prefix_;            // "<file>: <outer key>." before each member's name
};

}  // namespace wex
