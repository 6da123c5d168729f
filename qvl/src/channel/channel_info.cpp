/*
 * Moves a channel's description between the host's record, the wire forms and the copy kept here.
 * Plain numbers and fixed-width texts go through CopyFields, while the media types, which the
 * record owns, are freed, deep-copied or taken over in separate steps. The password takes its own
 * path, so replacing or clearing the record leaves it alone. The lock is not recursive, so no
 * method here calls another locking one while it holds it.
 */
#include "channel/channel_info.h"

#include <cstring>

#include "settings/p2p_mode.h"

namespace qvl {

namespace {

// The fields the host and other channels exchange; texts are copied whole.
void CopyFields(const QVL_CHANNEL_INFO& from, QVL_CHANNEL_INFO& to) {
  // Password and media types are left out on purpose of ownership: a plain copy of the media types
  // would give two records the same memory to free. The texts are copied with their full width, so
  // one without a terminator arrives without one.
  to.playlist = from.playlist;
  std::memcpy(to.uniqid, from.uniqid, sizeof to.uniqid);
  std::memcpy(to.svctype, from.svctype, sizeof to.svctype);
  std::memcpy(to.reservedText1, from.reservedText1, sizeof to.reservedText1);
  std::memcpy(to.reservedText2, from.reservedText2, sizeof to.reservedText2);
  std::memcpy(to.reservedText3, from.reservedText3, sizeof to.reservedText3);
  to.bropt = from.bropt;
  to.cat = from.cat;
  to.maxVw = from.maxVw;
  to.maxWarning = from.maxWarning;
  std::memcpy(to.title, from.title, sizeof to.title);
  std::memcpy(to.desc, from.desc, sizeof to.desc);
  to.profileID = from.profileID;
  to.device = from.device;
  to.resH = from.resH;
  to.resV = from.resV;
  to.qV = from.qV;
  to.fps = from.fps;
  to.sound = from.sound;
  to.freq = from.freq;
  to.qA = from.qA;
}

// A field filled to its last byte has no terminator, and the width then bounds the text: 12
// characters in a 12-byte field give all 12. The view points into the field and is good only while
// that stays unchanged.
std::string_view FieldText(const char* field, size_t width) { return std::string_view(field, strnlen(field, width)); }

// Zeroes a text field and copies at most width - 1 bytes into it.
void StoreText(char* field, size_t width, std::string_view text) {
  // Zeroing first removes the rest of a longer old text and supplies the terminator. With a width
  // of 12, a text of 11 is stored whole and one of 12 loses its last character. The text must not
  // lie inside the field, which is wiped before the copy.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

}  // namespace

bool ChannelInfo::SetChannelInfo(const QVL_CHANNEL_INFO* info, uint32_t p2pMode) {
  if (info == nullptr) return false;
  std::lock_guard<std::mutex> hold(lock_);
  password_.assign(FieldText(info->pwd, sizeof info->pwd));
  CopyFields(*info, record_);
  // Has to follow CopyFields, which overwrites bropt. The bit is only ever added: without the
  // mode, the host's own value stands.
  if ((p2pMode & kP2PModeCasterBropt) != 0) record_.bropt |= kBroptFromP2pMode;
  return true;
}

uint32_t ChannelInfo::GetChannelInfo(QVL_CHANNEL_INFO* out) const {
  if (out == nullptr) return kResultInvalidArgument;
  std::lock_guard<std::mutex> hold(lock_);
  StoreText(out->pwd, sizeof out->pwd, password_);
  CopyFields(record_, *out);
  return 0;
}

uint32_t ChannelInfo::CopyChannelInfo(const QVL_CHANNEL_INFO* info) {
  if (info == nullptr) return kResultInvalidArgument;
  std::lock_guard<std::mutex> hold(lock_);
  CopyFields(*info, record_);
  // The old media types are released before the copy below replaces them, or their memory would be
  // lost.
  wire::FreeMediaTypes(record_);
  if (uint32_t result = wire::CopyMediaTypes(*info, record_); result != 0) {
    // The fields were overwritten above, so clearing avoids a record with new fields and no
    // matching media types. The password stays.
    record_ = QVL_CHANNEL_INFO{};
    return result;
  }
  return 0;
}

void ChannelInfo::ClearChannelInfo() {
  std::lock_guard<std::mutex> hold(lock_);
  // Freed before the assignment, which wipes the record's hold on them.
  wire::FreeMediaTypes(record_);
  record_ = QVL_CHANNEL_INFO{};
}

void ChannelInfo::ReplaceChannelInfo(wire::OwnedChannelInfo&& parsed) {
  // Release ends the ownership of `parsed`, so the plain copy below leaves the media types with
  // one owner, this record.
  QVL_CHANNEL_INFO incoming = parsed.Release();
  std::lock_guard<std::mutex> hold(lock_);
  wire::FreeMediaTypes(record_);
  record_ = incoming;
}

void ChannelInfo::WriteChannelInfoBlock(wire::BlockForm form, std::string_view extension, BodyWriter& out) const {
  std::lock_guard<std::mutex> hold(lock_);
  wire::WriteChannelInfoBlock(record_, form, extension, out);
}

wire::BroadcastInfo ChannelInfo::BroadcastInfoFields() const {
  std::lock_guard<std::mutex> hold(lock_);
  wire::BroadcastInfo info;
  info.cat = record_.cat;
  info.maxVw = record_.maxVw;
  info.maxWarning = record_.maxWarning;
  info.bropt = static_cast<int64_t>(record_.bropt);
  // Copies: the record is packed, and an optional's assignment would bind a reference.
  info.resH = int32_t{record_.resH};
  info.resV = int32_t{record_.resV};
  info.qV = int32_t{record_.qV};
  info.fps = int32_t{record_.fps};
  info.playlist = static_cast<int32_t>(record_.playlist);
  // Title and description are copied into strings of their own, so the result stays valid after
  // the lock is gone.
  info.title = std::string(FieldText(record_.title, sizeof record_.title));
  info.desc = std::string(FieldText(record_.desc, sizeof record_.desc));
  info.password = password_;
  return info;
}

void ChannelInfo::UpdateChannelInfo(const wire::BroadcastInfo& update, bool takePassword) {
  std::lock_guard<std::mutex> hold(lock_);
  // A key the text lacks leaves its field as it was.
  if (update.cat) record_.cat = static_cast<uint16_t>(*update.cat);
  if (update.maxVw) record_.maxVw = static_cast<uint16_t>(*update.maxVw);
  // The cast keeps the low 8 bits: 255 stays 255, 256 becomes 0 and 300 becomes 44.
  if (update.maxWarning) record_.maxWarning = static_cast<uint8_t>(*update.maxWarning);
  if (update.bropt) record_.bropt = static_cast<uint64_t>(*update.bropt);
  if (update.resH) record_.resH = static_cast<uint16_t>(*update.resH);
  if (update.resV) record_.resV = static_cast<uint16_t>(*update.resV);
  if (update.qV) record_.qV = static_cast<uint16_t>(*update.qV);
  if (update.fps) record_.fps = static_cast<uint16_t>(*update.fps);
  if (update.playlist) record_.playlist = static_cast<uint32_t>(*update.playlist);
  if (update.title && !update.title->empty()) StoreText(record_.title, sizeof record_.title, *update.title);
  StoreText(record_.desc, sizeof record_.desc, update.desc.value_or(std::string()));
  if (takePassword) password_ = update.password.value_or(std::string());
}

std::string ChannelInfo::password() const {
  std::lock_guard<std::mutex> hold(lock_);
  return password_;
}

void ChannelInfo::SetPassword(std::string_view password) {
  std::lock_guard<std::mutex> hold(lock_);
  // Kept at full length; the cut to the field's width happens only in GetChannelInfo.
  password_.assign(password);
}

}  // namespace qvl
