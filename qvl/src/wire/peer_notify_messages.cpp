/*
 * Builds the notification text by setting named fields one after another on a CQVLString; unset
 * optional members add no field, and `ex` drops the user's id and nickname.
 */
#include "wire/peer_notify_messages.h"

namespace qvl {

CQVLString MakePeerNotifyText(const PeerNotifyFields& fields, bool ex) {
  CQVLString text;
  text.SetValue(u"BWUP", fields.upload_kbps);
  text.SetValue(u"BWDN", fields.download_kbps);
  if (fields.full_streams) text.SetValue(u"NSERVING", *fields.full_streams);
  if (!ex) {
    text.SetValue(u"ID", fields.user_id, true);
    text.SetValue(u"NICKNAME", fields.nickname, true);
  }
  // The cast makes an attribute with the top bit set negative: all ones is passed on as -1.
  text.SetValue(u"ATTR", static_cast<int64_t>(fields.attribute));
  text.SetValue(u"PORT", uint32_t{fields.port});
  if (fields.server_streams) text.SetValue(u"SVRSTREAM", *fields.server_streams);
  text.SetValue(u"DEPTH", fields.depth);
  if (fields.current_users) text.SetValue(u"NCURRENT", *fields.current_users);
  text.SetValue(u"USTAT", fields.quality);
  text.SetValue(u"ISPINDEX", fields.isp_index);
  if (ex && !fields.ipv6_enabled) text.SetValue(u"IPV6", u"", false);
  return text;
}

}  // namespace qvl
