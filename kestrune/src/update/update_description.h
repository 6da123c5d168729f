// The release description: how it is decoded and read, and what the comparison of the
// published release with the installed one decides. Pure functions; the downloads and
// the updater run in AMUpdateW.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/update_check.h"
#include "param/deployment_settings.h"

struct DescriptionFile {
  std::wstring name;
  std::wstring version;  // dotted, up to four decimal fields
};

// Root "PeloQVLLive" (any case) > "version" > "major", "minor", "mode", "file"*.
struct Description {
  std::wstring major, minor, mode;  // empty when the child is missing
  std::vector<DescriptionFile> files;
};

// The signed content undone as the parameter file is (scrambling, then zlib), each byte
// widened as it stands; nothing when it does not decode.
std::optional<std::wstring> DecodeDescription(std::string_view content, const ScrambleTable& table);

// Nothing (and a log line) when the text is not one whole document, its root is not
// "PeloQVLLive" or it has no "version".
std::optional<Description> ParseDescription(const std::wstring& text);

// The "version" of the first file entry named `file_name` (any case), or empty.
std::wstring FileVersionOf(const Description& description, const std::wstring& file_name);

// Decimal value of a description number: leading digits, 0 for none.
int32_t DescriptionNumber(const std::wstring& text);


struct VersionFacts {
  int32_t my_major = 0, my_minor = 0;
  int32_t xml_major = 0, xml_minor = 0;
  int32_t manager_order = 0;  // the installed manager's version against the published one
  bool ignore = false;        // mode "ignore"
  bool rollback = false;      // mode "rollback"
  bool may_restart = false;   // the manager may end itself for an update now
};

struct UpdateVerdict {
  int32_t result = kUpdateNothing;
  bool restart = false;  // the update replaces the manager, which then ends itself
};

// A higher published minor of the installed major is installed unless its mode is
// "ignore": beside the running manager when the published manager is the same or older
// (without a rollback), else by a restart that replaces the manager, when one may run
// now. A newer major is only reported; a lower major is never installed.
UpdateVerdict DecideUpdate(const VersionFacts& facts);
