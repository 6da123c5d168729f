/*
 * Converts a channel parameter record into the channel info record: numbers are narrowed, texts
 * copied, and the separate switches gathered into the bits of bropt. The result starts zeroed, and
 * both the text copies and the bit gathering build on that.
 */
#include "channel/param_channel_info.h"

#include <algorithm>
#include <cstring>

namespace qvl {
namespace {

// Texts are copied as whole fields: the parameter record's field is the record's width,
// and text past the terminator is zero in a parsed record.
template <size_t To, size_t From>
void CopyField(char (&to)[To], const char (&from)[From]) {
  // The smaller size bounds the copy on both sides. Where the target is wider, its tail keeps the
  // zeros it was initialised with.
  std::memcpy(to, from, std::min(To, From));
}

}  // namespace

QVL_CHANNEL_INFO ChannelInfoFromParam(const QVL_CHANNEL_PARAM& param) {
  QVL_CHANNEL_INFO info{};
  info.resH = static_cast<uint16_t>(param.resH);
  info.resV = static_cast<uint16_t>(param.resV);
  info.fps = static_cast<uint16_t>(param.fps);
  info.qV = static_cast<uint16_t>(param.qualityV);
  info.sound = static_cast<uint8_t>(param.soundMode);
  info.freq = static_cast<uint8_t>(param.freq);
  info.qA = static_cast<uint16_t>(param.qualityA);
  info.cat = static_cast<uint16_t>(param.cat);
  info.maxVw = static_cast<uint16_t>(param.limits);
  info.maxWarning = static_cast<uint8_t>(param.maxWarning);
  CopyField(info.title, param.title);
  CopyField(info.desc, param.desc);
  // Only the bytes before the terminator are copied, and a field filled to its end without one
  // stops at its own size.
  std::memcpy(info.pwd, param.entryPwd, strnlen(param.entryPwd, sizeof param.entryPwd));

  const std::pair<int32_t, uint64_t> switches[] = {
      {param.hidden, kBroptHidden},         {param.special, kBroptSpecial},   {param.permitRelay, kBroptPermitRelay},
      {param.login, kBroptLogin},           {param.noChat, kBroptNoChat},     {param.noSave, kBroptNoSave},
      {param.geoBlock, kBroptGeoBlock},     {param.srcHidden, kBroptSourceHidden},
      {param.mobile, kBroptMobile},         {param.multiBps, kBroptMultiBps},
  };
  // Any value other than 0 sets the bit, negative ones included.
  for (const auto& [value, bit] : switches) {
    if (value != 0) info.bropt |= bit;
  }
  return info;
}

}  // namespace qvl
