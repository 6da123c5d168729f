// Creating a broadcast channel from a parameter record (the parsed key=value text of a
// broadcasting host) instead of a channel information record.
#include <cstring>
#include <string>

#include "channel/param_channel_info.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelWithParamW(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                       const QVL_CHANNEL_PARAM* param, uint32_t media_type_count,
                                                       QVL_MEDIA_TYPE** media_types, void* context,
                                                       QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  WEX_LOG_INFO("start");
  if (param == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "param");
    if (error != nullptr) *error = qvl::kResultInvalidArgument;
    return nullptr;
  }
  // The record is copied into a local information record whose media types come from the
  // arguments. QVL_CreateChannelEx gets a pointer to that local, which is valid only until this
  // function returns.
  QVL_CHANNEL_INFO info = qvl::ChannelInfoFromParam(*param);
  info.mediaTypeCount = media_type_count;
  info.mediaTypes = media_types;
  // The authentication text is a secret: it goes to the user data, never to the log.
  const std::string auth(param->authData, strnlen(param->authData, sizeof param->authData));
  // The bounded copy above stops at the end of authData even when the text fills the array with no
  // terminator, and the string supplies the terminator needed here. The call comes before the
  // creation so that the text is in place when the channel starts.
  QVL_SetAuthA(auth.c_str());
  QVL_CHANNEL_HANDLE handle = QVL_CreateChannelEx(server, port, retry_id, &info, context, callback, error);
  WEX_LOG_INFO("end");
  return handle;
}

// Only the server name needs converting. A null server is passed on as null, not as empty text,
// and the converted string is a named local so that its buffer outlives the inner call.
QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelWithParamA(const char* server, uint16_t port, uint64_t retry_id,
                                                       const QVL_CHANNEL_PARAM* param, uint32_t media_type_count,
                                                       QVL_MEDIA_TYPE** media_types, void* context,
                                                       QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  const std::u16string wide = server != nullptr ? qvl::UTF8ToWide(server) : std::u16string();
  return QVL_CreateChannelWithParamW(server != nullptr ? wide.c_str() : nullptr, port, retry_id, param,
                                     media_type_count, media_types, context, callback, error);
}
