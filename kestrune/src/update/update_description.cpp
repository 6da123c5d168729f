/*
 * Turns the content of a release description into major, minor, mode and file entries, and decides
 * from plain version facts whether an update is due. Text goes through DecodeDescription and then
 * ParseDescription. DecideUpdate takes only numbers and flags, so its rules need neither files nor
 * network, and no state is kept between calls.
 */
#include "update/update_description.h"

#include <climits>
#include <cwctype>

#include "host/kr_log.h"
#include "param/sys_param.h"
#include "xml/xml_node.h"

namespace {

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

// A missing child and an empty one both give empty text.
std::wstring ChildText(const XmlNode& node, const wchar_t* name) {
  const wchar_t* value = node.GetChildValue(name);
  return value ? std::wstring(value) : std::wstring();
}

}  // namespace

std::optional<std::wstring> DecodeDescription(std::string_view content, const ScrambleTable& table) {
  if (content.size() > kMaxParamFileBytes) return std::nullopt;
  uint8_t* decoded = nullptr;
  int32_t length = 0;
  if (AMSysParam::Decode(reinterpret_cast<const uint8_t*>(content.data()), static_cast<int32_t>(content.size()),
                         &decoded, &length, table) != 0) {
    return std::nullopt;
  }
  // Each byte becomes one character of the same value, 0xE9 giving character 0xE9, with no UTF-8
  // decoding. The array belongs to this function and is released after the copy.
  std::wstring text(decoded, decoded + length);
  delete[] decoded;
  return text;
}

std::optional<Description> ParseDescription(const std::wstring& text) {
  XmlNode root;
  XmlParseInfo info;
  const wchar_t* end = root.Load(text.c_str(), &info);
  if (!end || info.errorOccurred || info.endedEarly) {
    KRLOG(1, L"error:parsing(%d,%ls)", info.errorCode, info.errorText.c_str());
    return std::nullopt;
  }
  if (!SameIgnoringCase(root.name, L"PeloQVLLive")) {
    KRLOG(1, L"error:no root");
    return std::nullopt;
  }
  const XmlNode* version = root.GetChild(L"version");
  if (!version) {
    KRLOG(1, L"error:no version");
    return std::nullopt;
  }
  // Missing fields do not fail the parse; a missing minor later counts as 0 and so brings no
  // update.
  Description description;
  description.major = ChildText(*version, L"major");
  description.minor = ChildText(*version, L"minor");
  description.mode = ChildText(*version, L"mode");
  for (const XmlNode* file : version->GetChildren(L"file")) {
    description.files.push_back({ChildText(*file, L"name"), ChildText(*file, L"version")});
  }
  return description;
}

std::wstring FileVersionOf(const Description& description, const std::wstring& file_name) {
  for (const DescriptionFile& file : description.files) {
    if (SameIgnoringCase(file.name, file_name)) return file.version;
  }
  return {};
}

int32_t DescriptionNumber(const std::wstring& text) { return DecimalValue(text); }

// With 5.6 installed, a published 6.0 gives 3 even in mode "ignore", and a published 5.6 gives 1.
// A published 5.7 depends on the manager: the same version gives 2 without a restart, while an
// older installed one gives 2 with a restart, or 1 when none may run now.
UpdateVerdict DecideUpdate(const VersionFacts& facts) {
  if (facts.xml_major > facts.my_major) return {kUpdateNewMajor, false};
  if (facts.xml_major < facts.my_major) return {kUpdateNothing, false};
  if (facts.xml_minor <= facts.my_minor || facts.ignore) return {kUpdateNothing, false};
  // Beside the running manager: the published one is the same or, without a rollback,
  // older (the updater leaves the newer manager in place).
  const bool replaces_manager = facts.manager_order < 0 || (facts.manager_order > 0 && facts.rollback);
  if (!replaces_manager) return {kUpdateRunning, false};
  // The manager itself changes (newer, or older for a rollback): it has to end so that
  // the updater can replace it.
  if (!facts.may_restart) return {kUpdateNothing, false};
  return {kUpdateRunning, true};
}
