// Starting and stopping a broadcast on a channel: the caster it gets, the broadcast
// options the start adds, the root channel id exchange and the stop code.
#include <unistd.h>

#include <vector>

#include "channel/caster.h"
#include "channel/channel.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/socket_reader.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"

namespace qvl {

// Defined here, where the caster's full type is included: deleting through an incomplete type
// would not run its destructor.
void CQVLChannel::CasterDeleter::operator()(CQVLCaster* caster) const { delete caster; }

// Only asks the caster to stop. The object and caster_ stay until ReleaseCaster.
void CQVLChannel::StopCaster() {
  if (CQVLCaster* caster = caster_) caster->Stop();
}

void CQVLChannel::ReleaseCaster() {
  // The destructor joins the caster's threads, which may still call into this channel.
  ownedCaster_.reset();
  // Cleared after the join, since a thread still finishing may call into this channel and read the
  // pointer.
  caster_ = nullptr;
}

// A rejected record returns false and the caster is not told. Without a caster the new information
// is only stored, for a later start to use.
bool CQVLChannel::SetChannelInfo(const QVL_CHANNEL_INFO* info) {
  if (!info_.SetChannelInfo(info, settings_->GetP2PMode())) return false;
  if (CQVLCaster* caster = caster_) caster->UpdateBroadcastInfo();
  return true;
}

// Gives the channel a new caster, completes the broadcast options and opens the caster on the
// server. The caller's record is changed in place, so a caller that needs it intact must pass a
// copy. A failure before Open leaves the new caster in place, unopened.
uint32_t CQVLChannel::StartCast(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port,
                                QVL_CHANNEL_INFO* info, const char* password, void* context,
                                QVL_CHANNEL_CALLBACK callback, const char* streamers) {
  if (context != nullptr || callback != nullptr) {
    SetHostCallback(callback != nullptr ? callback : HostCallback(),
                    context != nullptr ? context : HostCallbackContext());
  }
  castCount_ = 1;
  // A repeated start ends the earlier caster and joins its threads before the next one is made for
  // the same channel.
  ReleaseCaster();
  ownedCaster_.reset(new CQVLCaster(this));
  currentUserNum_.store(-1);
  caster_ = ownedCaster_.get();
  if (info == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  info->bropt |= kBroptBroadcastStart;
  // The exchange is skipped when an id is already known, as it is for sub-channels given their
  // parent's. Here a failure ends the start, while a multi-source parent carries on without the
  // id.
  if ((info->bropt & kBroptRootIdWanted) != 0 && rootChannelId_.load() == kUnsetId) {
    if (uint32_t result = GetRootChannelID(ipv4, ipv6, port); result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:get root channel id", result);
      return result;
    }
  }
  if ((settings_->GetP2PMode() & kP2PModeCasterBropt) != 0) info->bropt |= kBroptFromP2pMode;
  if (streamers != nullptr) SetExtensionData(streamers);
  // Tests the stored list, not the argument, so a list set earlier still sets the bit when
  // `streamers` is null.
  if (!ExtensionData().empty()) info->bropt |= kBroptStreamerList;
  // Copied only after all the bits are added, so the channel's own record carries them when the
  // caster opens.
  if (uint32_t result = info_.CopyChannelInfo(info); result != 0) return result;
  SetPassword(password != nullptr ? password : "");
  return caster_.load()->Open(ipv4, ipv6, port);
}

// Asks the server for the root channel id in one blocking exchange: connect, send, receive the
// header, receive the body, decode. Each step runs only if the one before gave 0, and the first
// error falls through to the common cleanup. rootChannelId_ changes only when the right reply
// arrives.
uint32_t CQVLChannel::GetRootChannelID(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port) {
  if (ipv4.empty() && ipv6.empty()) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  WEX_LOG_INFO("start([%s(%s)]:%d,rch=%lld)", AddressText(ipv4).c_str(), AddressText(ipv6).c_str(), port,
               static_cast<long long>(rootChannelId_.load()));
  CWexSocket& socket = *serverSocket_;
  const std::string host = WideToUTF8(SelectAddress(ipv4, ipv6));
  // A connection left from an earlier exchange is closed first, as connecting anew would lose its
  // descriptor. The -1 marks the socket as closed, so it is not closed twice.
  if (socket.m_socket >= 0) {
    ::close(socket.m_socket);
    socket.m_socket = -1;
  }
  uint32_t result = socket.m_dualStack ? socket.ConnectHostEx(host.c_str(), port)
                                       : socket.ConnectHostV4(host.c_str(), port);
  std::vector<uint8_t> message;
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, host.c_str(), port);
  } else if ((result = BuildMessage(QvlMsg::QVL_CHANNEL_ID_REQ_EX, OwnChID(), wire::ChannelIdReqExBody{0},
                                    message)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_CHANNEL_ID_REQ", result);
  } else if ((result = socket.SendData(message.data(), static_cast<int>(message.size()))) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send QVL_CHANNEL_ID_REQ(%s:%d),len=%d", result, host.c_str(), port,
                  static_cast<int>(message.size()));
  } else {
    FrameAssembler frames({OwnChID(), kProtocolVersion});
    Frame reply;
    // RecvWanted runs twice because the assembler first wants the header and then the body whose
    // length the header gives. The error test between them keeps an invalid header from starting a
    // wait for a body.
    if ((result = wex::RecvWanted(socket, frames)) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", result, host.c_str(), port);
    } else if ((result = frames.error()) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:invalid msg", result);
    } else if ((result = wex::RecvWanted(socket, frames)) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%lu", result, host.c_str(), port,
                    static_cast<unsigned long>(frames.header()->length));
    } else {
      frames.Next(reply);
      const QVL_MSG_HEADER& header = reply.header;
      DecodeResult decoded = DecodeMessage(header, reply.body);
      result = decoded.result;
      if (result == 0) {
        // The server may answer with an alert instead of the id; its code then becomes the result.
        // A reply of another kind counts as unexpected even if it decoded well.
        if (auto* root = std::get_if<wire::ChannelIdResExBody>(&decoded.message.body)) {
          rootChannelId_.store(root->rootChannelId);
        } else if (auto* alert = std::get_if<AlertBody>(&decoded.message.body)) {
          result = alert->alert_code;
        } else {
          result = kResultUnexpectedMessage;
        }
      }
      if (result != 0) WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, static_cast<unsigned>(header.code));
    }
  }
  // Only a failure closes the connection; after a success it stays open in serverSocket_.
  if (result != 0 && socket.m_socket >= 0) {
    ::close(socket.m_socket);
    socket.m_socket = -1;
  }
  WEX_LOG_INFO("end[0x%08X]:rch=%lld", result, static_cast<long long>(rootChannelId_.load()));
  return result;
}

// Hands the stop code to this channel's caster and, by calling itself, to each listed sub-channel.
// A multi-source parent has no caster, so there only the sub-channels receive it.
void CQVLChannel::SetStopError(uint32_t code) {
  if (CQVLCaster* caster = caster_) {
    WEX_LOG_INFO("stopError=0x%08X", code);
    caster->SetStopCode(code);
  }
  if (!subChannelLock_) return;
  MutexHold hold(*subChannelLock_);
  for (auto& sub : subChannels_) {
    // An entry is null where a sub-channel was retired; the retired ones are not in this list and
    // do not get the code.
    if (sub) sub->SetStopError(code);
  }
}

}  // namespace qvl
