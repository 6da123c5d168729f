/*
 * Turns a provider name into its table position by a linear scan that ignores letter case, and
 * lets a non-zero server index win over that lookup.
 */
#include "settings/isp_table.h"

namespace qvl {

namespace {

// Independent of the C locale, unlike tolower; bytes outside A to Z pass unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

uint32_t LookupISPIndex(std::string_view name) {
  for (uint32_t index = 0; index < kISPNames.size(); ++index) {
    if (EqualIgnoringAsciiCase(name, kISPNames[index])) return index;
  }
  return 0;
}

uint32_t ResolveISPIndex(uint32_t server_index, std::string_view name) {
  return server_index != 0 ? server_index : LookupISPIndex(name);
}

}  // namespace qvl
