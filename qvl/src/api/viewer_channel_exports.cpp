// Exports that acquire a viewer channel: open it on the channel server and hand the host
// a handle to it.
#include <memory>
#include <string>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "channel/channel.h"
#include "channel/channel_migration.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// A null text and an empty one are the same to Open: both arrive as an empty string.
std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The error pointer is optional, so a host that passes null has only the returned handle to go by.
void Report(uint32_t* error, uint32_t code) {
  if (error != nullptr) *error = code;
}

}  // namespace

// Opens a viewer channel, either as a new one or as the successor behind the handle `switched`.
// The id is checked against the established channels first, then the channel is opened, and only
// an opened channel is given to a handle. Failure returns null with the code in *error. A
// completed switch returns the handle it was given, so the host goes on using the same one.
QVL_CHANNEL_HANDLE _AcquireChannel(const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                                   uint64_t channel_id, const std::string& password, uint64_t attribute, void* context,
                                   QVL_CHANNEL_CALLBACK callback, uint32_t* error, QVL_CHANNEL_HANDLE switched,
                                   uint32_t flags) {
  WEX_LOG_INFO("start");
  CQVLNetCapacity::GetInstance();
  ChannelHandles& handles = ChannelHandles::GetInstance();
  // A plain acquire also meets a channel that began a chain of switches at this id. The
  // switched channel itself never counts: a restore reopens the same program elsewhere.
  if (!CQVLSettings::GetInstance().HasOpMode(kOpModeNoFloors)) {
    // The hold keeps the old target in place while the list is searched. Hold may give null; then
    // no channel is exempt from the search and there is nothing to release.
    HandleTarget* old = switched != nullptr ? handles.Hold(switched) : nullptr;
    const bool listed = handles.IsListedFor(channel_id, switched == nullptr, old);
    // Released before the result is looked at, so the early return below leaves no hold behind.
    if (old != nullptr) handles.Unhold(old);
    if (listed) {
      WEX_LOG_ERROR("error:already established channel(%lld)", static_cast<long long>(channel_id));
      Report(error, kResultAlreadyEstablished);
      return nullptr;
    }
  }
  auto channel = std::make_unique<CQVLChannel>();
  channel->SetChannelListJobs(&EngineChannelJobs());
  bool carried = false;
  // Preparation has to come before Open, which takes the mode it returns. `carried` is filled here
  // and handed on to CompleteSwitch; a plain acquire opens with mode 0.
  const int mode = switched != nullptr ? PrepareSwitchedChannel(switched, *channel, flags, carried) : 0;
  const uint32_t result = channel->Open(TextOf(server), TextOf(server_ipv6), port, channel_id, attribute,
                                        password.c_str(), context, callback, mode);
  if (result != kResultOk) {
    WEX_LOG_INFO("start:ch=%lld", static_cast<long long>(channel_id));
    // The failed channel is stopped before it is destroyed. On a failed switch the return below
    // also skips CompleteSwitch, so the old handle is not given the new channel.
    channel->Stop(kStopInternal);
    WEX_LOG_INFO("end");
    channel.reset();
    Report(error, result);
    WEX_LOG_INFO("end");
    return nullptr;
  }
  Report(error, kResultOk);
  if (switched != nullptr) {
    // Ownership passes into the switch, and `channel` is empty from here on. The new channel
    // appears behind the existing handle, so nothing is registered.
    CompleteSwitch(switched, std::move(channel), flags, carried);
    WEX_LOG_INFO("end");
    return switched;
  }
  QVL_CHANNEL_HANDLE handle = handles.Register(std::move(channel));
  WEX_LOG_INFO("end");
  return handle;
}

}  // namespace qvl

QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannel_V2(const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                                                 uint64_t channel_id, const char16_t* password, uint64_t attribute,
                                                 void* context, QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                 const char* relay_token) {
  // The token is stored before the channel opens, in the shared user info rather than in the
  // channel. A call with a null or empty token, or outside relay mode, leaves the values of an
  // earlier call in place.
  if (qvl::CQVLSettings::GetInstance().HasOpMode(qvl::kOpModeRelay) && relay_token != nullptr &&
      relay_token[0] != '\0') {
    const std::u16string token = qvl::UTF8ToWide(relay_token);
    qvl::CQVLUserInfo::Instance().SetValue(u"QVL_RELAY", token);
    qvl::CQVLUserInfo::Instance().SetValue(u"QVL_RELAY_VW", token);
  }
  // The host's UTF-16 password goes on as UTF-8, with null becoming an empty password.
  const std::string narrow = password != nullptr ? qvl::WideToUTF8(password) : std::string();
  return qvl::_AcquireChannel(server, server_ipv6, port, channel_id, narrow, attribute, context, callback, error);
}

// The null IPv6 address ends up as an empty string in Open.
QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannelEx(const char16_t* server, uint16_t port, uint64_t channel_id,
                                                const char16_t* password, uint64_t attribute, void* context,
                                                QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                const char* relay_token) {
  return QVL_AcquireChannel_V2(server, nullptr, port, channel_id, password, attribute, context, callback, error,
                               relay_token);
}

// Passing no relay token does not clear one that an earlier acquire stored.
QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannel(const char16_t* server, uint16_t port, uint64_t channel_id,
                                              const char16_t* password, uint64_t attribute, void* context,
                                              QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  return QVL_AcquireChannel_V2(server, nullptr, port, channel_id, password, attribute, context, callback, error,
                               nullptr);
}
