/*
 * Converts a QVL_COMMAND to and from one "&"-joined line of "key=value" text. Both directions run
 * off a single table that gives each key its kind and its place in the struct, so a plain field is
 * added by one table row. Reading looks up each piece's key and stores the value by kind; writing
 * walks the table in order. Profiles and streamers are nested lists, encoded as a whole into one
 * value and split on "|" after decoding. Those two lists live on the C heap and belong to the
 * command, so the struct must hold null or owned pointers before text is read into it.
 */
#include "channel/channel_command.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "channel/channel_param_string.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace qvl {

namespace {

// The kind selects how a value is parsed, written and reset, so a new kind needs a case in the
// switches of Apply, Reset and Text.
enum class Kind { kText, kIpv4, kInt32, kInt64, kProfiles, kStreamers };

// One row ties a key, including its "=", to a byte offset in QVL_COMMAND. The kind must match the
// field's real type, because the offset is turned into a typed reference with no further check.
struct Key {
  const char* key;
  Kind kind;
  size_t offset;
  size_t stored;         // the most bytes a text keeps
  size_t width;          // the field's bytes (texts)
  const char* log_name;  // what the log line calls the field
  bool secret;           // logged by name only
};

// For number and list rows: yields the offset only, so the row itself supplies 0, 0 for the two
// text sizes.
#define QVL_CMD_AT(field) offsetof(QVL_COMMAND, field)
// Expands to three initialisers, offset, stored and width, in the order Key declares them.
// Reordering those members would silently mix up the sizes.
#define QVL_CMD_TEXT(field, stored) offsetof(QVL_COMMAND, field), stored, sizeof(QVL_COMMAND::field)

// Every key the text knows.
constexpr Key kKeys[] = {
    {"exemode=", Kind::kText, QVL_CMD_TEXT(cmdMode, 127), "cmdMode", false},
    {"auth=", Kind::kText, QVL_CMD_TEXT(authData, 2047), "authData", true},
    {"prgmid=", Kind::kInt64, QVL_CMD_AT(chID), 0, 0, "chID", false},
    {"pprgmid=", Kind::kInt64, QVL_CMD_AT(pchID), 0, 0, "pchID", false},
    {"rprgmid=", Kind::kInt64, QVL_CMD_AT(rchID), 0, 0, "rchID", false},
    {"ip=", Kind::kIpv4, QVL_CMD_TEXT(svrIP, 15), "svrIP", false},
    {"port=", Kind::kInt32, QVL_CMD_AT(svrPort), 0, 0, "svrPort", false},
    {"lock=", Kind::kInt32, QVL_CMD_AT(lock), 0, 0, "svrLOCK", false},
    {"adult=", Kind::kInt32, QVL_CMD_AT(adult), 0, 0, "svrADULT", false},
    {"special=", Kind::kInt32, QVL_CMD_AT(special), 0, 0, "svrSPECIAL", false},
    {"nlimit=", Kind::kInt32, QVL_CMD_AT(limits), 0, 0, "svrLIMITS", false},
    {"login=", Kind::kInt32, QVL_CMD_AT(login), 0, 0, "svrLOGIN", false},
    {"hidden=", Kind::kInt32, QVL_CMD_AT(hidden), 0, 0, "svrHIDDEN", false},
    {"src_hidden=", Kind::kInt32, QVL_CMD_AT(srcHidden), 0, 0, "svrSRCHIDDEN", false},
    {"geoblock=", Kind::kInt32, QVL_CMD_AT(geoBlock), 0, 0, "svrGEOBLOCK", false},
    {"pc=", Kind::kInt32, QVL_CMD_AT(pc), 0, 0, "svrPC", false},
    {"mobile=", Kind::kInt32, QVL_CMD_AT(mobile), 0, 0, "svrMOBILE", false},
    {"tv=", Kind::kInt32, QVL_CMD_AT(tv), 0, 0, "svrTV", false},
    {"nosave=", Kind::kInt32, QVL_CMD_AT(noSave), 0, 0, "svrNOSAVE", false},
    {"multibps=", Kind::kInt32, QVL_CMD_AT(multiBps), 0, 0, "svrMULTIBPS", false},
    {"dummy=", Kind::kInt32, QVL_CMD_AT(dummy), 0, 0, "svrDUMMY", false},
    {"permitrelay=", Kind::kInt32, QVL_CMD_AT(permitRelay), 0, 0, "svrPERMITRELAY", false},
    {"nochat=", Kind::kInt32, QVL_CMD_AT(noChat), 0, 0, "svrNOCHAT", false},
    {"specific=", Kind::kInt32, QVL_CMD_AT(specific), 0, 0, "svrSPECIFIC", false},
    {"tough=", Kind::kInt32, QVL_CMD_AT(tough), 0, 0, "svrTOUGH", false},
    {"support=", Kind::kInt32, QVL_CMD_AT(support), 0, 0, "svrSUPPORT", false},
    {"record=", Kind::kInt32, QVL_CMD_AT(record), 0, 0, "svrRECORD", false},
    {"brmode=", Kind::kInt32, QVL_CMD_AT(brMode), 0, 0, "broadcastmode", false},
    {"cat=", Kind::kInt32, QVL_CMD_AT(cat), 0, 0, "category", false},
    {"password=", Kind::kText, QVL_CMD_TEXT(password, 11), "password", true},
    {"file=", Kind::kText, QVL_CMD_TEXT(file, 1023), "file", false},
    {"managed=", Kind::kInt32, QVL_CMD_AT(managed), 0, 0, "managed", false},
    {"chat=", Kind::kText, QVL_CMD_TEXT(chatDomain, 255), "chat_domain", false},
    {"ishome=", Kind::kInt32, QVL_CMD_AT(isHome), 0, 0, "ishome", false},
    {"rlmode=", Kind::kInt32, QVL_CMD_AT(relayMode), 0, 0, "relaymode", false},
    {"playlist=", Kind::kInt32, QVL_CMD_AT(playlist), 0, 0, "playlist", false},
    {"svctype=", Kind::kText, QVL_CMD_TEXT(svcType, 64), "svctype", false},
    {"cast_gop_time=", Kind::kInt32, QVL_CMD_AT(castGopTime), 0, 0, "cast_gop_time", false},
    {"uniqid=", Kind::kText, QVL_CMD_TEXT(uniqId, 128), "uniqid", false},
    {"cast_token=", Kind::kText, QVL_CMD_TEXT(castToken, 128), "cast_token", true},
    {"prgmtitle=", Kind::kText, QVL_CMD_TEXT(title, 191), "prgmtitle", false},
    {"desc=", Kind::kText, QVL_CMD_TEXT(desc, 503), "desc", false},
    {"notice=", Kind::kText, QVL_CMD_TEXT(notice, 503), "notice", false},
    {"regdt=", Kind::kText, QVL_CMD_TEXT(regDate, 127), "regdt", false},
    {"resH=", Kind::kInt32, QVL_CMD_AT(resH), 0, 0, "resH", false},
    {"resV=", Kind::kInt32, QVL_CMD_AT(resV), 0, 0, "resV", false},
    {"fps=", Kind::kInt32, QVL_CMD_AT(fps), 0, 0, "fps", false},
    {"qualityV=", Kind::kInt32, QVL_CMD_AT(qualityV), 0, 0, "qualityV", false},
    {"soundmode=", Kind::kInt32, QVL_CMD_AT(soundMode), 0, 0, "soundmode", false},
    {"freq=", Kind::kInt32, QVL_CMD_AT(freq), 0, 0, "freq", false},
    {"qualityA=", Kind::kInt32, QVL_CMD_AT(qualityA), 0, 0, "qualityA", false},
    {"protocolVer=", Kind::kInt32, QVL_CMD_AT(protocolVer), 0, 0, "protocolVer", false},
    {"pd_peloid=", Kind::kText, QVL_CMD_TEXT(pdPeloId, 127), "pd_peloid", false},
    {"pd_recent=", Kind::kInt32, QVL_CMD_AT(pdRecent), 0, 0, "pd_recent", false},
    {"src_url=", Kind::kText, QVL_CMD_TEXT(srcUrl, 1023), "src_url", false},
    {"extdata=", Kind::kText, QVL_CMD_TEXT(extData, 1023), "extdata", false},
    {"pd_userid=", Kind::kText, QVL_CMD_TEXT(pdUserId, 20), "pd_userid", false},
    {"chname=", Kind::kText, QVL_CMD_TEXT(chName, 1023), "chname", false},
    {"streamers=", Kind::kStreamers, QVL_CMD_AT(streamers), 0, 0, "streamers", false},
    {"streams=", Kind::kProfiles, QVL_CMD_AT(profiles), 0, 0, "multistreams", false},
};
// The table is also the order in which the text is written.

#undef QVL_CMD_AT
#undef QVL_CMD_TEXT

// The profile's keys, in its field order (twelve i32 from the start of the block).
constexpr const char* kProfileKeys[] = {"profileid=", "target=",   "resH=",  "resV=",     "fps=",         "qualityV=",
                                        "soundmode=", "freq=",     "qualityA=", "baseline=", "passthrough=", "attrs="};
// ProfileFields walks the block as an array, so the keys must cover exactly the bytes before next:
// 12 keys of 4 bytes make 48. Adding a field without its key, or a key without its field, stops
// the build here.
static_assert(sizeof(kProfileKeys) / sizeof(kProfileKeys[0]) * sizeof(int32_t) == offsetof(QVL_COMMAND_PROFILE, next));

// Exact, case-sensitive match on the key with its "=". An unknown key gives null, which
// Deserialize skips, so text with extra keys still loads.
const Key* FindKey(std::string_view key) {
  for (const Key& entry : kKeys) {
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

// Index i here is the field named by kProfileKeys[i], so the two orders must stay the same:
// fields[2] is resH.
int32_t* ProfileFields(QVL_COMMAND_PROFILE& profile) { return &profile.profileId; }
const int32_t* ProfileFields(const QVL_COMMAND_PROFILE& profile) { return &profile.profileId; }

// Takes the head by reference and leaves it null, so a second call does nothing and the caller can
// append to the emptied list at once.
void FreeProfiles(QVL_COMMAND_PROFILE*& head) {
  while (head != nullptr) {
    QVL_COMMAND_PROFILE* next = head->next;
    std::free(head);
    head = next;
  }
}

// Stores one value into the field its row points at. A key that occurs twice is applied twice: the
// later number or text overwrites the earlier, and a later list replaces the earlier one.
void Apply(const Key& entry, std::string_view value, QVL_COMMAND& command) {
  switch (entry.kind) {
    case Kind::kText:
      key_text::StoreDecodedText(value, &key_text::FieldAt<char>(command, entry.offset), entry.stored);
      if (entry.secret) {
        WEX_LOG_INFO("%s", entry.log_name);
      } else {
        // Logs the field after storing, so the line shows what was kept rather than what arrived.
        WEX_LOG_INFO("%s=%s", entry.log_name, &key_text::FieldAt<char>(command, entry.offset));
      }
      return;
    case Kind::kIpv4:
      // The address is stored without URL decoding, matching Text, which writes it without
      // encoding.
      key_text::StoreText(value, &key_text::FieldAt<char>(command, entry.offset), entry.stored);
      WEX_LOG_INFO("%s=%s", entry.log_name, &key_text::FieldAt<char>(command, entry.offset));
      return;
    case Kind::kInt32:
      key_text::FieldAt<int32_t>(command, entry.offset) = key_text::ReadInt32(value);
      WEX_LOG_INFO("%s=%d", entry.log_name, key_text::FieldAt<int32_t>(command, entry.offset));
      return;
    case Kind::kInt64:
      key_text::FieldAt<int64_t>(command, entry.offset) = key_text::ReadInt64(value);
      WEX_LOG_INFO("%s=%lld", entry.log_name,
                   static_cast<long long>(key_text::FieldAt<int64_t>(command, entry.offset)));
      return;
    case Kind::kProfiles: {
      // Decoding has to come before splitting: the profile text has "&" and "=" of its own, and
      // keys such as "resH=" that also exist in the outer table.
      const std::string decoded = URLDecodeA(value);
      WEX_LOG_INFO("%s=%s", entry.log_name, decoded.c_str());
      CQVLCommand::DeserializeProfile(decoded, command.profiles);
      return;
    }
    case Kind::kStreamers: {
      const std::string decoded = URLDecodeA(value);
      WEX_LOG_INFO("%s=%s", entry.log_name, decoded.c_str());
      CQVLCommand::DeserializeStreamers(decoded, command.streamers);
      return;
    }
  }
}

// The "|"-separated pieces of `text` up to the first empty one.
template <typename Visit>
void ForEachListPiece(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const size_t end = text.find('|');
    const std::string_view piece = text.substr(0, end);
    // An empty piece ends the walk, as does a visitor that returns false. "a|b||c" visits a and b
    // but not c, while the closing bar of "a|b|" simply leaves nothing more to visit.
    if (piece.empty() || !visit(piece)) return;
    if (end == std::string_view::npos) return;
    text = text.substr(end + 1);
  }
}

}  // namespace

// Sets the defaults for fields that the text may leave out. The profile list and the streamer
// slots keep their pointers, since clearing them here would leak the memory; Free releases them.
void CQVLCommand::Reset(QVL_COMMAND& command) {
  for (const Key& entry : kKeys) {
    switch (entry.kind) {
      case Kind::kText:
      case Kind::kIpv4:
        // Only the first byte is cleared, which is enough to make the text empty; older bytes may
        // remain behind it.
        key_text::FieldAt<char>(command, entry.offset) = '\0';
        break;
      case Kind::kInt32:
        key_text::FieldAt<int32_t>(command, entry.offset) = 0;
        break;
      case Kind::kInt64:
        // The 64-bit ids start at -1 rather than 0, so an id left out of the text differs from a
        // given 0.
        key_text::FieldAt<int64_t>(command, entry.offset) = -1;
        break;
      case Kind::kProfiles:
      case Kind::kStreamers:
        break;
    }
  }
  // These follow the loop because it has just zeroed the fields that have a key. maxWarning and
  // the reserved fields have no key, so this is the only place here that sets them.
  command.svrPort = 3300;
  command.permitRelay = 1;
  command.pc = 1;
  command.maxWarning = 5;
  command.castGopTime = 5000;
  command.reserved1 = 8;
  command.pdRecent = 1;
  command.reserved2 = 0;
  command.reserved3[0] = 0;
  command.reserved3[1] = 0;
}

// Releases both owned lists and nulls their pointers, so the command can be filled again or freed
// again. The plain fields are not touched.
void CQVLCommand::Free(QVL_COMMAND& command) {
  FreeProfiles(command.profiles);
  for (char*& slot : command.streamers) {
    std::free(slot);
    slot = nullptr;
  }
}

// Writes every key, even for empty or zero fields, so reading the text back overwrites the plain
// fields. A command fresh from Reset contains "prgmid=-1&pprgmid=-1&rprgmid=-1&ip=&port=3300".
std::string CQVLCommand::Text(const QVL_COMMAND& command) {
  std::string text;
  for (const Key& entry : kKeys) {
    if (!text.empty()) text.push_back('&');
    text.append(entry.key);
    switch (entry.kind) {
      case Kind::kText:
        text.append(key_text::EncodeValue(
            key_text::FieldText(&key_text::FieldAt<char>(command, entry.offset), entry.width)));
        break;
      case Kind::kIpv4: {
        const std::string_view ip = key_text::FieldText(&key_text::FieldAt<char>(command, entry.offset), entry.width);
        // The address goes out unencoded, so an "&" in it would start a new piece and could set
        // another field. Such an address is dropped and "ip=" stays with no value.
        if (ip.find('&') == std::string_view::npos) text.append(ip);
        break;
      }
      case Kind::kInt32:
        text.append(std::to_string(key_text::FieldAt<int32_t>(command, entry.offset)));
        break;
      case Kind::kInt64:
        text.append(std::to_string(key_text::FieldAt<int64_t>(command, entry.offset)));
        break;
      case Kind::kProfiles:
        // The list is encoded as one value so that its own "&" and "=" are not taken for those of
        // the outer text.
        text.append(key_text::EncodeValue(SerializeProfile(command.profiles)));
        break;
      case Kind::kStreamers:
        text.append(key_text::EncodeValue(SerializeStreamers(command)));
        break;
    }
  }
  return text;
}

// Returns the full text length, not the number of bytes copied, so a null buffer or size 0 can be
// used to measure. A result above size means the text was cut: 14 bytes into a buffer of 10 copies
// 10 and returns 14.
int32_t CQVLCommand::Serialize(char* buffer, uint32_t size, const QVL_COMMAND& command) {
  WEX_LOG_DEBUG("start");
  const std::string text = Text(command);
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min<size_t>(text.size(), size);
    std::memcpy(buffer, text.data(), copied);
    // Fills the rest of the buffer with zeros. A text of size bytes or more leaves no room for a
    // terminator, so the caller needs one byte beyond the returned length for a C string.
    std::memset(buffer + copied, 0, size - copied);
  }
  WEX_LOG_DEBUG("end");
  // A length that int32_t cannot hold is reported as -1; the buffer has been filled by then.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  return static_cast<int32_t>(text.size());
}

// With reset false, fields whose keys are missing keep their values, so a partial text acts as an
// update. The result is 0 whatever the text holds.
uint32_t CQVLCommand::Deserialize(std::string_view text, QVL_COMMAND& command, bool reset) {
  WEX_LOG_DEBUG("start");
  if (reset) Reset(command);
  key_text::ForEachPiece(text, [&](std::string_view key, std::string_view value) {
    if (const Key* entry = FindKey(key)) Apply(*entry, value, command);
  });
  WEX_LOG_DEBUG("end");
  return 0;
}

// Joins profiles with "|" and their fields with "&", with no bar at the end. The count limit
// matches the reader's and also bounds the walk over a long chain.
std::string CQVLCommand::SerializeProfile(const QVL_COMMAND_PROFILE* first) {
  std::string text;
  size_t count = 0;
  for (const QVL_COMMAND_PROFILE* profile = first; profile != nullptr && count < kMaxProfiles;
       profile = profile->next, ++count) {
    if (count > 0) text.push_back('|');
    const int32_t* fields = ProfileFields(*profile);
    for (size_t i = 0; i < std::size(kProfileKeys); ++i) {
      if (i > 0) text.push_back('&');
      text.append(kProfileKeys[i]);
      text.append(std::to_string(fields[i]));
    }
  }
  return text;
}

// Replaces the whole list. The old one is freed first, so empty text leaves head null.
void CQVLCommand::DeserializeProfile(std::string_view text, QVL_COMMAND_PROFILE*& head) {
  FreeProfiles(head);
  // Points at the link to fill next, first head and then the last profile's next, which keeps the
  // text's order without treating the first profile specially.
  QVL_COMMAND_PROFILE** tail = &head;
  size_t count = 0;
  ForEachListPiece(text, [&](std::string_view piece) {
    if (count == kMaxProfiles) return false;
    // calloc pairs with the free in FreeProfiles, and its zeros serve twice: keys missing from the
    // piece read as 0, and next is already null, so the list is ended at every step.
    auto* profile = static_cast<QVL_COMMAND_PROFILE*>(std::calloc(1, sizeof(QVL_COMMAND_PROFILE)));
    if (profile == nullptr) {
      WEX_LOG_ERROR("memory allocation(%d)", static_cast<int>(sizeof(QVL_COMMAND_PROFILE)));
      return false;
    }
    int32_t* fields = ProfileFields(*profile);
    key_text::ForEachPiece(piece, [&](std::string_view key, std::string_view value) {
      for (size_t i = 0; i < std::size(kProfileKeys); ++i) {
        if (key == kProfileKeys[i]) fields[i] = key_text::ReadInt32(value);
      }
    });
    WEX_LOG_INFO("profile:target=%d,(%d,%d),%d,%d[kbps],%d,%d[Hz],%d[kbps],%d,%d,%d", profile->target, profile->resH,
                 profile->resV, profile->fps, profile->qualityV, profile->soundMode, profile->freq, profile->qualityA,
                 profile->baseline, profile->passThrough, profile->attrs);
    // A profile needs a positive size or quality to be kept; "profileid=3&fps=30" alone is freed.
    // Dropped pieces do not count towards kMaxProfiles, and the walk goes on to the next piece.
    if (profile->resH > 0 || profile->resV > 0 || profile->qualityV > 0 || profile->qualityA > 0) {
      *tail = profile;
      tail = &profile->next;
      ++count;
    } else {
      WEX_LOG_INFO("invalid profile");
      std::free(profile);
    }
    return true;
  });
}

std::string CQVLCommand::SerializeStreamers(const QVL_COMMAND& command) {
  std::string text;
  for (const char* streamer : command.streamers) {
    // The first null slot ends the list, in keeping with DeserializeStreamers, which fills the
    // slots from the front without gaps.
    if (streamer == nullptr) break;
    const std::string_view value(streamer);
    // The list has no escape for "|", and an empty name would end the reader's walk early. Leaving
    // out such an entry keeps the names after it readable.
    if (value.empty() || value.find('|') != std::string_view::npos) {
      WEX_LOG_WARN("streamer left out(%zu bytes)", value.size());
      continue;
    }
    text.append(value);
    // Every name is followed by a bar, the last one too: a and b give "a|b|", which reads back as
    // two names.
    text.push_back('|');
  }
  return text;
}

// Frees and nulls all slots before filling them, so a shorter new list leaves no old names behind.
void CQVLCommand::DeserializeStreamers(std::string_view text, char* (&slots)[QVL_COMMAND_STREAMERS]) {
  for (char*& slot : slots) {
    std::free(slot);
    slot = nullptr;
  }
  size_t next = 0;
  ForEachListPiece(text, [&](std::string_view piece) {
    // Names beyond the last slot are ignored. A failed allocation also stops the walk, keeping the
    // names stored so far.
    if (next == QVL_COMMAND_STREAMERS) return false;
    char* copy = static_cast<char*>(std::malloc(piece.size() + 1));
    if (copy == nullptr) return false;
    // The piece is a view into the decoded text, which is gone once Apply returns, so each slot
    // gets its own terminated copy.
    std::memcpy(copy, piece.data(), piece.size());
    copy[piece.size()] = '\0';
    slots[next++] = copy;
    WEX_LOG_INFO("streamer=%s", copy);
    return true;
  });
}

}  // namespace qvl
