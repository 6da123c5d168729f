/*
 * Turns a downloaded XML text into numbers and stores them in an array of atomics. Update runs the
 * whole path: defaults, host, path, HTTP fetch, then Parse, which passes the text to
 * ParseParamFile and stores only the values that came back. The defaults are written before
 * anything can fail, so a failed fetch or a refused document leaves the defaults in force, not the
 * previous download. Each value is stored separately with relaxed order, so a reader may see new
 * values beside old ones while an update runs.
 */
#include "settings/system_parameters.h"

#include <tinyxml2.h>

#include <cstdio>

#include "settings/engine_settings.h"
#include "wex/file_log.h"
#include "wex/http_client.h"

namespace qvl {
namespace {

constexpr char kParamPathPrefix[] = "/vantor";  // the same for every environment
constexpr int kParamTimeoutSeconds = 5;
constexpr size_t kParseErrorChars = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "%d" reading: blanks, an optional sign, the leading digits; no digits reads as 0.
// A number outside 32 bits has no value (nullopt) instead of an undefined one.
std::optional<int32_t> ReadDecimal(const char* text) {
  while (IsSpace(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Checking after each digit keeps the value at or below 2^31 before the next multiplication,
    // so 64 bits suffice however many digits follow. 2147483648 itself passes, because a minus
    // sign may still turn it into INT32_MIN.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Only an unsigned or plus-signed 2147483648 is refused here; with a minus it is now -2147483648
  // and fits.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string ParseErrorText(const tinyxml2::XMLDocument& document) {
  char text[kParseErrorChars];
  std::snprintf(text, sizeof text, "XMLDocument error id=%d '%s'\nstr1='%s'", static_cast<int>(document.ErrorID()),
                document.ErrorName(), document.ErrorStr());
  return text;
}

}  // namespace

ParamFile ParseParamFile(std::string_view text) {
  ParamFile file;
  if (text.size() > kMaxParamFileBytes) {
    file.error = "error:parameter file too large(" + std::to_string(text.size()) + " bytes, at most " +
                 std::to_string(kMaxParamFileBytes) + ")";
    return file;
  }
  // An empty text is an empty document: no root.
  tinyxml2::XMLDocument document;
  if (!text.empty() && document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    file.error = "error:parsing(" + ParseErrorText(document) + ")";
    return file;
  }
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  if (root == nullptr || std::string_view(root->Name()) != "QVL_PARAM") {
    file.error = "error:no param";
    return file;
  }
  for (int i = 0; i < kSysParamCount; ++i) {
    const tinyxml2::XMLElement* element = root->FirstChildElement(kSysParams[i].key);
    if (element == nullptr) continue;
    // Starting from 0 rather than nullopt makes an element without a leading text child count as
    // present with value 0. From here only ReadDecimal can produce nullopt, and it does so just
    // for range.
    std::optional<int32_t> value = 0;
    const tinyxml2::XMLNode* child = element->FirstChild();
    if (child != nullptr && child->ToText() != nullptr) value = ReadDecimal(child->Value());
    if (!value) {
      // One number out of range costs only its own key; the file stays ok and the other keys still
      // apply.
      if (!file.refused_keys.empty()) file.refused_keys += ",";
      file.refused_keys += kSysParams[i].key;
      continue;
    }
    file.values[i] = value;
  }
  file.ok = true;
  return file;
}

CQVLSysParam& CQVLSysParam::GetInstance() {
  static CQVLSysParam* instance = new CQVLSysParam(CQVLSettings::GetInstance());
  return *instance;
}

CQVLSysParam::CQVLSysParam(CQVLSettings& settings) : settings_(settings) { SetDefault(); }

int32_t CQVLSysParam::Get(int index) const {
  if (index < 0 || index >= kSysParamCount) return 0;
  return values_[index].load(std::memory_order_relaxed);
}

void CQVLSysParam::SetDefault() {
  for (int i = 0; i < kSysParamCount; ++i) values_[i].store(kSysParams[i].default_value, std::memory_order_relaxed);
}

std::string CQVLSysParam::getParamURL(int network_mode) const {
  if (network_mode == -1) {
    WEX_LOG_ERROR("error:disconnected");
    return {};
  }
  // -1 has already returned, so the first file serves 0 and any lower number, the second 1 and
  // above.
  return std::string(kParamPathPrefix) + (network_mode < 1 ? "/param/qvl.param" : "/param/qvl_m.param");
}

uint32_t CQVLSysParam::Parse(std::string_view text) {
  ParamFile file = ParseParamFile(text);
  if (!file.ok) {
    WEX_LOG_ERROR("%s", file.error.c_str());
    return kResultGeneralFailure;
  }
  if (!file.refused_keys.empty()) WEX_LOG_ERROR("error:value out of range(%s)", file.refused_keys.c_str());
  for (int i = 0; i < kSysParamCount; ++i) {
    // A key that was absent or refused keeps its present value, which after Update's SetDefault is
    // the default.
    if (!file.values[i]) continue;
    values_[i].store(*file.values[i], std::memory_order_relaxed);
    WEX_LOG_INFO("%s=%d", kSysParams[i].key, *file.values[i]);
  }
  return 0;
}

void CQVLSysParam::Update(int network_mode) {
  SetDefault();
  std::string host = settings_.GetParamFileHost();
  if (host.empty()) return;
  std::string path = getParamURL(network_mode);
  if (path.empty()) return;
  WEX_LOG_INFO("host=%s query=%s", host.c_str(), path.c_str());
  CWexHTTPClient client;
  client.SetTimeout(kParamTimeoutSeconds);
  int result = client.Get(host.c_str(), path.c_str());
  // An empty body counts as a failure even when the result is 0, so the log line can show error
  // 0x00000000.
  if (result != 0 || client.ResponseText().empty()) {
    WEX_LOG_ERROR("error[0x%08X]:get system parameter", static_cast<unsigned>(result));
    return;
  }
  WEX_LOG_INFO("content=%s", client.ResponseText().c_str());
  Parse(client.ResponseText());
}

}  // namespace qvl
