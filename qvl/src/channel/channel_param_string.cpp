/*
 * Converts between the "&"-joined channel parameter text and the fixed record, driven by one table
 * that gives each key its value kind, field offset and width. Reading resets the record first,
 * then looks up the key of each piece in the table and stores the value by its kind; writing walks
 * the same table in order. A new key of an existing kind therefore needs only a table row, while a
 * new kind needs a case in the reset, the read and the write switch. The only state shared between
 * calls is the constant table.
 */
#include "channel/channel_param_string.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wire/qvl_string.h"

namespace qvl {

namespace key_text {

// The cut to 23 characters comes before the blanks are skipped, so blanks use up the allowance: 23
// spaces followed by "5" read as 0. The longest 64-bit value, a sign and 19 digits, still fits. An
// empty or all-blank value returns 0 without consulting min and max.
int64_t ReadNumber(std::string_view value, int64_t min, int64_t max) {
  value = value.substr(0, 23);
  const size_t first = value.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return 0;
  return LeadingNumber(value.substr(first), min, max);
}

// The length is cut in bytes, so a multi-byte character can be split at the end. The zero byte
// lands at index max_bytes at the latest, which is why callers pass the field's width less one.
void StoreText(std::string_view value, char* field, size_t max_bytes) {
  const size_t length = std::min(value.size(), max_bytes);
  std::memcpy(field, value.data(), length);
  field[length] = '\0';
}

// Decoding the whole value before the cut keeps an escape from being split: with max_bytes 1,
// "%41%42" stores "A", not "%".
void StoreDecodedText(std::string_view value, char* field, size_t max_bytes) {
  StoreText(URLDecodeA(value), field, max_bytes);
}

// The view points into the field itself, so it is valid only as long as the record is and changes
// with it. A field without a zero byte gives all of its width.
std::string_view FieldText(const char* field, size_t width) {
  return std::string_view(field, strnlen(field, width));
}

std::string EncodeValue(std::string_view value) { return URLEncodeA(value); }

}  // namespace key_text

namespace {

// The kind selects both how a value is read and which C++ type is accessed at the offset, so it
// must match the field's declared type.
enum class Kind { kText, kDecodedText, kInt32, kPort, kInt64 };

struct Key {
  const char* key;
  Kind kind;
  size_t offset;
  size_t width;          // the field's bytes (texts)
  const char* log_name;  // what the log line calls the field
  bool secret;           // logged by name only
};

// Expands to two initializers, offset and then width, so those two members of Key must stay
// adjacent and in this order.
#define QVL_PARAM_FIELD(field) offsetof(QVL_CHANNEL_PARAM, field), sizeof(QVL_CHANNEL_PARAM::field)

// In the order the keys are tested and written.
constexpr Key kKeys[] = {
    {"exemode=", Kind::kDecodedText, QVL_PARAM_FIELD(cmdMode), "cmdMode", false},
    {"auth=", Kind::kDecodedText, QVL_PARAM_FIELD(authData), "authData", true},
    {"prgmid=", Kind::kInt64, QVL_PARAM_FIELD(chID), "chID", false},
    {"ip=", Kind::kText, QVL_PARAM_FIELD(svrIP), "svrIP", false},
    {"port=", Kind::kPort, QVL_PARAM_FIELD(svrPort), "svrPort", false},
    {"lock=", Kind::kInt32, QVL_PARAM_FIELD(lock), "svrLOCK", false},
    {"adult=", Kind::kInt32, QVL_PARAM_FIELD(adult), "svrADULT", false},
    {"special=", Kind::kInt32, QVL_PARAM_FIELD(special), "svrSPECIAL", false},
    {"limits=", Kind::kInt32, QVL_PARAM_FIELD(limits), "svrLIMITS", false},
    {"login=", Kind::kInt32, QVL_PARAM_FIELD(login), "svrLOGIN", false},
    {"hidden=", Kind::kInt32, QVL_PARAM_FIELD(hidden), "svrHIDDEN", false},
    {"src_hidden=", Kind::kInt32, QVL_PARAM_FIELD(srcHidden), "svrSRCHIDDEN", false},
    {"geoblock=", Kind::kInt32, QVL_PARAM_FIELD(geoBlock), "svrGEOBLOCK", false},
    {"mobile=", Kind::kInt32, QVL_PARAM_FIELD(mobile), "svrMOBILE", false},
    {"nosave=", Kind::kInt32, QVL_PARAM_FIELD(noSave), "svrNOSAVE", false},
    {"multibps=", Kind::kInt32, QVL_PARAM_FIELD(multiBps), "svrMULTIBPS", false},
    {"brmode=", Kind::kInt32, QVL_PARAM_FIELD(brMode), "broadcastmode", false},
    {"cat=", Kind::kInt32, QVL_PARAM_FIELD(cat), "category", false},
    {"title=", Kind::kDecodedText, QVL_PARAM_FIELD(title), "title", false},
    {"entrypwd=", Kind::kDecodedText, QVL_PARAM_FIELD(entryPwd), "entrypwd", true},
    {"desc=", Kind::kDecodedText, QVL_PARAM_FIELD(desc), "desc", false},
    {"notice=", Kind::kDecodedText, QVL_PARAM_FIELD(notice), "notice", false},
    {"managed=", Kind::kInt32, QVL_PARAM_FIELD(managed), "managed", false},
    {"chat=", Kind::kDecodedText, QVL_PARAM_FIELD(chatDomain), "chat_domain", false},
    {"ishome=", Kind::kInt32, QVL_PARAM_FIELD(isHome), "ishome", false},
    {"rlmode=", Kind::kInt32, QVL_PARAM_FIELD(relayMode), "relaymode", false},
    {"resH=", Kind::kInt32, QVL_PARAM_FIELD(resH), "resH", false},
    {"resV=", Kind::kInt32, QVL_PARAM_FIELD(resV), "resV", false},
    {"fps=", Kind::kInt32, QVL_PARAM_FIELD(fps), "fps", false},
    {"qualityV=", Kind::kInt32, QVL_PARAM_FIELD(qualityV), "qualityV", false},
    {"soundmode=", Kind::kInt32, QVL_PARAM_FIELD(soundMode), "soundmode", false},
    {"freq=", Kind::kInt32, QVL_PARAM_FIELD(freq), "freq", false},
    {"qualityA=", Kind::kInt32, QVL_PARAM_FIELD(qualityA), "qualityA", false},
    {"permitrelay=", Kind::kInt32, QVL_PARAM_FIELD(permitRelay), "svrPERMITRELAY", false},
    {"nochat=", Kind::kInt32, QVL_PARAM_FIELD(noChat), "svrNOCHAT", false},
    {"specific=", Kind::kInt32, QVL_PARAM_FIELD(specific), "svrSPECIFIC", false},
    {"id=", Kind::kDecodedText, QVL_PARAM_FIELD(id), "id", false},
    {"pwd=", Kind::kDecodedText, QVL_PARAM_FIELD(pwd), "pwd", true},
    {"url=", Kind::kDecodedText, QVL_PARAM_FIELD(url), "url", false},
    {"hostname=", Kind::kDecodedText, QVL_PARAM_FIELD(hostName), "hostname", false},
    {"snapshotserver=", Kind::kDecodedText, QVL_PARAM_FIELD(snapshotServer), "snapshotserver", false},
    {"authserver=", Kind::kDecodedText, QVL_PARAM_FIELD(authServer), "authserver", false},
    {"authproto=", Kind::kDecodedText, QVL_PARAM_FIELD(authProto), "authproto", false},
    {"logserver=", Kind::kDecodedText, QVL_PARAM_FIELD(logServer), "logserver", false},
    {"lumbra=", Kind::kDecodedText, QVL_PARAM_FIELD(redirServer), "redirserver", false},
    {"lumbra_port=", Kind::kInt32, QVL_PARAM_FIELD(redirServerPort), "redirserverPort", false},
    {"lumbra_relay_port=", Kind::kInt32, QVL_PARAM_FIELD(mediaServerPort), "mediaserverPort", false},
    {"loglevel=", Kind::kInt32, QVL_PARAM_FIELD(logLevel), "loglevel", false},
    {"vwmode=", Kind::kInt32, QVL_PARAM_FIELD(vwMode), "vwmode", false},
    {"get_error=", Kind::kInt32, QVL_PARAM_FIELD(getError), "getError", false},
    {"cmdName=", Kind::kDecodedText, QVL_PARAM_FIELD(cmdName), "cmdName", false},
    {"protocolVer=", Kind::kInt32, QVL_PARAM_FIELD(protocolVer), "protocolVer", false},
    {"pd_peloid=", Kind::kDecodedText, QVL_PARAM_FIELD(pdPeloId), "pd_peloid", false},
    {"pd_recent=", Kind::kInt32, QVL_PARAM_FIELD(pdRecent), "pd_recent", false},
    {"referer=", Kind::kDecodedText, QVL_PARAM_FIELD(referer), "referer", false},
    {"src_url=", Kind::kDecodedText, QVL_PARAM_FIELD(srcUrl), "src_url", false},
    {"home_url=", Kind::kDecodedText, QVL_PARAM_FIELD(homeUrl), "home_url", false},
};

#undef QVL_PARAM_FIELD

// The whole key is compared, "=" included and case kept, so "src_hidden=" is never taken for
// "hidden=". A piece without "=" arrives with an empty key, matches no row and is ignored.
const Key* FindKey(std::string_view key) {
  for (const Key& entry : kKeys) {
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

// Nothing checks T against the entry; the caller picks it from entry.kind. Constness follows the
// record, so one helper serves both reading and writing.
template <typename T, typename Record>
auto& FieldOf(Record& param, const Key& entry) {
  return key_text::FieldAt<T>(param, entry.offset);
}
// The overload is chosen by the record's constness: a writable record gives a bare pointer for
// storing, a const one a view bounded by the field's width.
char* TextOf(QVL_CHANNEL_PARAM& param, const Key& entry) { return &FieldOf<char>(param, entry); }
std::string_view TextOf(const QVL_CHANNEL_PARAM& param, const Key& entry) {
  return key_text::FieldText(&FieldOf<char>(param, entry), entry.width);
}

// Number kinds log and return inside the switch; the two text kinds break out to the shared
// logging below it, where the secret flag is honoured.
void Apply(const Key& entry, std::string_view value, QVL_CHANNEL_PARAM& param) {
  switch (entry.kind) {
    case Kind::kText:
      key_text::StoreText(value, TextOf(param, entry), entry.width - 1);
      break;
    case Kind::kDecodedText:
      key_text::StoreDecodedText(value, TextOf(param, entry), entry.width - 1);
      break;
    case Kind::kInt32:
      // Out-of-range numbers saturate rather than wrap: "3000000000" is stored as 2147483647.
      FieldOf<int32_t>(param, entry) = key_text::ReadInt32(value);
      WEX_LOG_INFO("channel_param: %s=%d", entry.log_name, FieldOf<int32_t>(param, entry));
      return;
    case Kind::kPort:
      // The value is read as 32 bits and then narrowed, so it wraps instead of saturating: "70000"
      // becomes 70000 - 65536 = 4464, and "-1" becomes 65535.
      FieldOf<uint16_t>(param, entry) = static_cast<uint16_t>(key_text::ReadInt32(value));
      WEX_LOG_INFO("channel_param: %s=%d", entry.log_name, FieldOf<uint16_t>(param, entry));
      return;
    case Kind::kInt64:
      FieldOf<int64_t>(param, entry) = key_text::ReadInt64(value);
      WEX_LOG_INFO("channel_param: %s=%lld", entry.log_name, static_cast<long long>(FieldOf<int64_t>(param, entry)));
      return;
  }
  if (entry.secret) {
    WEX_LOG_INFO("channel_param: %s", entry.log_name);
  } else {
    // Logs the field after storing, so the line shows the decoded and cut text, not the raw value.
    // The %s relies on the zero byte StoreText has just written.
    WEX_LOG_INFO("channel_param: %s=%s", entry.log_name, TextOf(param, entry));
  }
}

}  // namespace

void CQVLCmd::ResetParam(QVL_CHANNEL_PARAM& param) {
  for (const Key& entry : kKeys) {
    switch (entry.kind) {
      case Kind::kText:
      case Kind::kDecodedText:
        TextOf(param, entry)[0] = '\0';
        break;
      case Kind::kInt32:
        FieldOf<int32_t>(param, entry) = 0;
        break;
      // The only port and 64-bit keys are svrPort and chID, both set explicitly after the loop;
      // another key of these kinds would need its own default there.
      case Kind::kPort:
      case Kind::kInt64:
        break;
    }
  }
  // These assignments must follow the loop, which has just zeroed limits, permitRelay and
  // pdRecent. No key sets maxWarning, so after a parse it is always 5, and MakeParam does not
  // write it.
  param.svrPort = 3300;
  param.chID = 0;
  param.limits = 1000;
  param.permitRelay = 1;
  param.maxWarning = 5;
  param.pdRecent = 1;
}

uint32_t CQVLCmd::ParseParam(std::string_view text, QVL_CHANNEL_PARAM& param) {
  ResetParam(param);
  key_text::ForEachPiece(text, [&](std::string_view key, std::string_view value) {
    // A key that is present but empty differs from an absent one: "limits=" stores 0, while
    // leaving it out keeps the default of 1000.
    if (const Key* entry = FindKey(key)) Apply(*entry, value, param);
  });
  return 0;
}

std::string CQVLCmd::MakeParam(const QVL_CHANNEL_PARAM& param) {
  std::string text;
  for (const Key& entry : kKeys) {
    // Every key is written even when its value is empty or zero, so "limits=0" reads back as 0 and
    // not as the default.
    if (!text.empty()) text.push_back('&');
    text.append(entry.key);
    switch (entry.kind) {
      case Kind::kText: {
        const std::string_view value = TextOf(param, entry);
        // An "&" in this unencoded text would end the piece early and turn the rest into another
        // one, so only the key is written. An "=" does no harm, as pieces are split at their first
        // one.
        if (value.find('&') == std::string_view::npos) text.append(value);
        break;
      }
      case Kind::kDecodedText:
        text.append(key_text::EncodeValue(TextOf(param, entry)));
        break;
      case Kind::kInt32:
        text.append(std::to_string(FieldOf<int32_t>(param, entry)));
        break;
      case Kind::kPort:
        text.append(std::to_string(FieldOf<uint16_t>(param, entry)));
        break;
      case Kind::kInt64:
        text.append(std::to_string(FieldOf<int64_t>(param, entry)));
        break;
    }
  }
  return text;
}

}  // namespace qvl
