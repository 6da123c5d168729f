// Exports of a broadcasting host: creating a broadcast channel (one source or several),
// restoring a failed sub-channel, writing media to the casters and their queue limits,
// and uploading the channel's still image.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/channel_handles.h"
#include "channel/caster.h"
#include "channel/channel.h"
#include "channel/media_data.h"
#include "channel/snapshot_upload.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "wex/bin.h"
#include "wex/file_log.h"
#include "wex/http_client.h"

namespace qvl {
namespace {

// All 64 bits set stands for no retry. An id of 0 is not special: QVL_CreateChannelEx treats it as
// a channel to resume.
constexpr uint64_t kNoRetryId = 0xFFFFFFFFFFFFFFFFull;
// Queuing times from this value up count as long and are logged now and then.
constexpr int32_t kLongQueuingMs = 5000;
constexpr int kSnapshotTimeoutSeconds = 5;

// Callers may pass null for a text they don't have; it becomes an empty string, since constructing
// one from null is undefined.
std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The error pointer is optional in the create calls, so a null one is skipped.
void Report(uint32_t* error, uint32_t code) {
  if (error != nullptr) *error = code;
}

std::string EntryPassword(const QVL_CHANNEL_INFO* info) {
  if (info == nullptr) return {};
  // The length is bounded by the array, so a password that fills it without a terminator is still
  // read correctly.
  return std::string(info->pwd, strnlen(info->pwd, sizeof info->pwd));
}

// Gives null when the handle belongs to another kind of target; the exports must test for that
// before use.
CQVLChannel* ChannelOf(HandleTarget& target) { return dynamic_cast<CQVLChannel*>(&target); }

// One unit to one channel's caster, split into pieces in piece mode.
uint32_t WriteToChannel(CQVLChannel& channel, const QVL_MEDIA_DATA_EX& unit) {
  CQVLCaster* caster = channel.Caster();
  // A stopped channel or one without a caster takes no media. This result differs from the
  // kResultInvalidArgument that the exports give for a wrong handle.
  if (caster == nullptr || channel.stopped()) return kResultInvalidLength;
  // Mode and piece size are taken in one WithRecord call, so both describe the same record.
  const auto [piece_mode, piece_size] = channel.Info().WithRecord([&](const QVL_CHANNEL_INFO& record) {
    return std::pair((record.bropt & kBroptFromP2pMode) != 0,
                     BroadcastPieceSize(static_cast<int64_t>(channel.GetChID()), channel.SubStreamCount(), record.qV,
                                        record.fps));
  });
  return WriteMediaData(unit, piece_mode, piece_size, [caster](const QVL_MEDIA_DATA_EX& part) {
    // The part is const here; the copy gives AddData a unit it may change without touching the
    // caller's data.
    QVL_MEDIA_DATA_EX numbered = part;
    return caster->AddData(&numbered);
  });
}

}  // namespace

// Shared by the multi-source exports. The channel belongs to this function until the start
// succeeds; then the handle registry takes it over.
QVL_CHANNEL_HANDLE _CreateMultiChannel(const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                                       uint64_t retry_id, QVL_CHANNEL_INFO** infos, int32_t count, void* context,
                                       QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  WEX_LOG_INFO("start");
  auto channel = std::make_unique<CQVLChannel>();
  // The first source's password serves for the whole channel. The test on infos and count keeps an
  // empty list from being read.
  const std::string password = infos != nullptr && count > 0 ? EntryPassword(infos[0]) : std::string();
  const uint32_t result = channel->MultiStartCastEx(TextOf(server), TextOf(server_ipv6), port, retry_id, infos, count,
                                                    password.c_str(), context, callback, nullptr);
  // Written on success as well, so the caller finds 0 there and not an old value.
  Report(error, result);
  if (result != 0) {
    // Destroys the channel before the closing log line, so its teardown is logged inside this
    // call.
    channel.reset();
    WEX_LOG_INFO("end");
    return nullptr;
  }
  QVL_CHANNEL_HANDLE handle = ChannelHandles::GetInstance().Register(std::move(channel));
  WEX_LOG_INFO("end");
  return handle;
}

}  // namespace qvl

using qvl::CQVLChannel;

QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannel_V2(const char16_t* server, const char16_t* server_ipv6,
                                                     uint16_t port, uint64_t retry_id, QVL_CHANNEL_INFO** infos,
                                                     int32_t count, void* context, QVL_CHANNEL_CALLBACK callback,
                                                     uint32_t* error, const char* relay_token, uint32_t option) {
  (void)option;  // no multi-source start option is defined yet
  // The token must be stored before the channel starts. It goes into the shared user info, not the
  // channel, so it stays there for later channels too; a null or empty token leaves the stored
  // values alone.
  if (relay_token != nullptr && relay_token[0] != '\0') {
    const std::u16string token = qvl::UTF8ToWide(relay_token);
    qvl::CQVLUserInfo::Instance().SetValue(u"QVL_RELAY", token);
    qvl::CQVLUserInfo::Instance().SetValue(u"QVL_RELAY_BR", token);
  }
  return qvl::_CreateMultiChannel(server, server_ipv6, port, retry_id, infos, count, context, callback, error);
}

QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannelEx(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                    QVL_CHANNEL_INFO** infos, int32_t count, void* context,
                                                    QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                    const char* relay_token) {
  // No IPv6 server and no option bits in this form.
  return QVL_CreateMultiChannel_V2(server, nullptr, port, retry_id, infos, count, context, callback, error,
                                   relay_token, 0);
}

// Goes past the token handling, so relay values stored by an earlier call stay as they are.
QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannel(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                  QVL_CHANNEL_INFO** infos, int32_t count, void* context,
                                                  QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  return qvl::_CreateMultiChannel(server, nullptr, port, retry_id, infos, count, context, callback, error);
}

QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelEx(const char16_t* server, uint16_t port, uint64_t retry_id,
                                               QVL_CHANNEL_INFO* info, void* context, QVL_CHANNEL_CALLBACK callback,
                                               uint32_t* error) {
  // One source can still ask for the multi-source layout. It is wrapped as a list of one and
  // started by the multi-channel path, which does its own logging and registration.
  if (info != nullptr && (info->bropt & qvl::kBroptMultiSourceRows) != 0) {
    QVL_CHANNEL_INFO* one[1] = {info};
    return QVL_CreateMultiChannel_V2(server, nullptr, port, qvl::kNoRetryId, one, 1, context, callback, error,
                                     nullptr, 0);
  }
  WEX_LOG_INFO("start");
  auto channel = std::make_unique<CQVLChannel>();
  if (retry_id != qvl::kNoRetryId) {
    // The ids must be set before StartCast, so that the cast starts as the old channel and not as
    // a new one.
    channel->SetChannelIds(retry_id);
    // Written into the caller's own record, where the bit remains after the call.
    if (info != nullptr) info->bropt |= qvl::kBroptReconnection;
    WEX_LOG_INFO("retry:%lld@%s", static_cast<long long>(retry_id), qvl::AddressText(qvl::TextOf(server)).c_str());
  }
  const std::string password = qvl::EntryPassword(info);
  // As in the multi-source case, the channel is destroyed on failure and handed to the registry on
  // success; the caller gets null or a handle.
  const uint32_t result =
      channel->StartCast(qvl::TextOf(server), u"", port, info, password.c_str(), context, callback, nullptr);
  qvl::Report(error, result);
  if (result != 0) {
    channel.reset();
    return nullptr;
  }
  QVL_CHANNEL_HANDLE handle = qvl::ChannelHandles::GetInstance().Register(std::move(channel));
  WEX_LOG_INFO("end");
  return handle;
}

QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannel(const char16_t* server, uint16_t port, QVL_CHANNEL_INFO* info,
                                             void* context, QVL_CHANNEL_CALLBACK callback, uint32_t* error) {
  // A fresh broadcast is the extended call with the no-retry marker.
  return QVL_CreateChannelEx(server, port, qvl::kNoRetryId, info, context, callback, error);
}

// Guard supplies the target for the handle and returns the given fallback when it can't.
QVL_API uint32_t QVL_RestoreSubChannel(QVL_CHANNEL_HANDLE handle, uint32_t index, const QVL_CHANNEL_INFO* info) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, qvl::kResultInvalidArgument, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    if (channel == nullptr) return qvl::kResultInvalidArgument;
    // The caller names no server: address and port come from the channel's own settings, and the
    // IPv6 name is left empty.
    qvl::CQVLSettings& settings = channel->Settings();
    return channel->RestoreSubChannel(index, settings.GetRedirServerName(), u"", settings.GetRedirServerDefaultPort(),
                                      info);
  });
}

QVL_API void QVL_SetCurrentUserNum(QVL_CHANNEL_HANDLE handle, int32_t count) {
  qvl::ChannelHandles::GetInstance().Guard(handle, 0, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    // A negative count, another kind of target or a channel without a caster is ignored without
    // notice, as the export returns nothing.
    if (channel != nullptr && count >= 0 && channel->HasCaster()) channel->SetCurrentUserNum(count);
    // Guard needs a value from the callback; nobody reads it.
    return 0;
  });
}

QVL_API uint32_t QVL_SetMediaDataEx(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA_EX* data) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, qvl::kResultInvalidArgument, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    // Null data is caught here, inside the guard, so the narrow form can pass null on and get the
    // same result.
    if (channel == nullptr || data == nullptr) return qvl::kResultInvalidArgument;
    return qvl::WriteToChannel(*channel, *data);
  });
}

// Writes one unit to the same source in each row of sub-channels. Rows lie one after another in a
// flat list, so with 3 casts and 2 rows source 1 is found at indexes 1 and 4.
QVL_API uint32_t QVL_SetMultiMediaDataEx(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA_EX* data,
                                         int32_t source_index) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, qvl::kResultInvalidArgument, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    if (channel == nullptr || data == nullptr || source_index < 0) return qvl::kResultInvalidArgument;
    uint32_t result = qvl::kResultInvalidArgument;
    int64_t first_seq = -1;
    // The minimum of 1, here and for the rows, lets a channel that reports no casts or rows still
    // make one pass.
    const int32_t stride = std::max(1, channel->CastCount());
    for (int32_t row = 0; row < std::max(1, channel->RowCount()); ++row) {
      // Source 0 is the channel itself when it has its own caster and is not laid out in rows;
      // otherwise the sources are looked up as sub-channels.
      if (source_index == 0 && channel->Caster() != nullptr &&
          (channel->Bropt() & qvl::kBroptMultiSourceRows) == 0) {
        result = qvl::WriteToChannel(*channel, *data);
        continue;
      }
      CQVLChannel* sub = channel->SubChannelAt(static_cast<size_t>(stride) * row + source_index);
      // A missing sub-channel does not end the loop, so the remaining rows still get the unit.
      if (sub == nullptr) {
        result = qvl::kResultInvalidArgument;
        continue;
      }
      result = qvl::WriteToChannel(*sub, *data);
      // WriteToChannel accepts a missing caster and reports it, but LastSeq needs one.
      if (sub->Caster() == nullptr) continue;
      const int64_t seq = static_cast<int64_t>(sub->Caster()->LastSeq());
      // The first row with a caster sets the reference; the rows carry the same source and should
      // stay on one sequence. A difference is logged and changes nothing else.
      if (first_seq < 0) {
        first_seq = seq;
      } else if (seq != first_seq) {
        WEX_LOG_ERROR("error:no matchded seq(%lld,%lld)", static_cast<long long>(first_seq),
                      static_cast<long long>(seq));
      }
    }
    return result;
  });
}

QVL_API uint32_t QVL_SetBroadcastQueueSize(QVL_CHANNEL_HANDLE handle, int32_t index, int32_t size) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, qvl::kResultInvalidArgument, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    if (channel == nullptr) return qvl::kResultInvalidArgument;
    WEX_LOG_INFO("start(idx=%d,sz=%d)", index, size);
    // Index 0 can mean the channel's own caster, sub-channel 0 or both, so each one that exists
    // gets the size.
    if (index == 0 && channel->Caster() != nullptr) channel->Caster()->SetQueueSize(size);
    // Guards the index sum below: a negative value added to a size_t would wrap to a huge index.
    // Such a call changes nothing and still returns 0.
    if (index >= 0) {
      const int32_t stride = std::max(1, channel->CastCount());
      for (int32_t row = 0; row < std::max(1, channel->RowCount()); ++row) {
        // The same row layout as in QVL_SetMultiMediaDataEx: the size reaches this source in each
        // row.
        CQVLChannel* sub = channel->SubChannelAt(static_cast<size_t>(stride) * row + index);
        if (sub != nullptr && sub->Caster() != nullptr) sub->Caster()->SetQueueSize(size);
      }
    }
    return 0u;
  });
}

QVL_API int32_t QVL_GetBroadcastQueueSize(QVL_CHANNEL_HANDLE handle, int32_t index) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, static_cast<int32_t>(qvl::kResultInvalidArgument),
                                                  [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    if (channel == nullptr) return static_cast<int32_t>(qvl::kResultInvalidArgument);
    WEX_LOG_INFO("start(idx=%d)", index);
    // Stays -1 when no caster is found at the index.
    int32_t size = -1;
    if (index == 0 && channel->Caster() != nullptr) size = static_cast<int32_t>(channel->Caster()->QueueSize());
    if (index >= 0) {
      // The index is used without a row offset, so an index below the cast count reads the first
      // row. For index 0 a sub-channel's caster overrides the value of the channel's own.
      CQVLChannel* sub = channel->SubChannelAt(static_cast<size_t>(index));
      if (sub != nullptr && sub->Caster() != nullptr) size = static_cast<int32_t>(sub->Caster()->QueueSize());
    }
    WEX_LOG_INFO("end(%d)", size);
    return size;
  });
}

QVL_API int32_t QVL_GetBroadcastQueuingTime(QVL_CHANNEL_HANDLE handle, int32_t stream) {
  // One counter for all handles, atomic because calls may arrive on different threads.
  static std::atomic<uint32_t> long_waits{0};
  return qvl::ChannelHandles::GetInstance().Guard(handle, 0, [&](qvl::HandleTarget& target) {
    CQVLChannel* channel = qvl::ChannelOf(target);
    if (channel == nullptr) return 0;
    qvl::CQVLCaster* caster = channel->Caster();
    // A channel without its own caster is represented by its first sub-channel; if that has none
    // either, the time is 0.
    if (caster == nullptr) {
      CQVLChannel* first = channel->SubChannelAt(0);
      caster = first != nullptr ? first->Caster() : nullptr;
    }
    if (caster == nullptr) return 0;
    const int32_t delay = caster->GetQueuingTime(static_cast<uint32_t>(stream));
    // The delay is tested first, so short waits don't advance the counter. fetch_add returns the
    // old value, so the 1st, 6th and 11th long waits are logged.
    if (delay >= qvl::kLongQueuingMs && long_waits.fetch_add(1) % 5 == 0) WEX_LOG_INFO("delay=%d[ms]", delay);
    return delay;
  });
}

QVL_API uint32_t QVL_SetMediaData(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA* data) {
  // Null can't be widened; the extended form turns it into the error after its handle check.
  if (data == nullptr) return QVL_SetMediaDataEx(handle, nullptr);
  const QVL_MEDIA_DATA_EX unit = qvl::WidenMediaData(*data);
  // The widened unit lives on this stack frame, so it is valid until the write returns.
  return QVL_SetMediaDataEx(handle, &unit);
}

QVL_API uint32_t QVL_SetMultiMediaData(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA* data, int32_t source_index) {
  // Null is passed on for the same reason as in QVL_SetMediaData.
  if (data == nullptr) return QVL_SetMultiMediaDataEx(handle, nullptr, source_index);
  const QVL_MEDIA_DATA_EX unit = qvl::WidenMediaData(*data);
  return QVL_SetMultiMediaDataEx(handle, &unit, source_index);
}

// Stops the build if the public struct and the internal one drift apart in size or in the place of
// either field.
static_assert(sizeof(QVL_BIN) == sizeof(BIN) && offsetof(QVL_BIN, length) == offsetof(BIN, length) &&
              offsetof(QVL_BIN, data) == offsetof(BIN, data));

// Runs in the calling thread, which waits until the POST has ended.
QVL_API uint32_t QVL_SetSnapShot(const char* server, const char* path, QVL_CHANNEL_HANDLE handle,
                                 const QVL_BIN* image) {
  // An empty image may come with null data, but a length without data is an error. The upper limit
  // is checked before the image is copied into the body.
  if (image == nullptr || (image->data == nullptr && image->length != 0) || image->length > kBinMaxLength) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "image");
    return qvl::kResultInvalidArgument;
  }
  // Nothing goes out without a snapshot server: the caller's, else the settings' (whose
  // default comes from the deployment).
  std::string host = server != nullptr ? server : "";
  // The settings are read only when the caller gave no name, so an explicit server takes
  // precedence.
  if (host.empty()) host = qvl::CQVLSettings::GetInstance().GetNameUtf8(qvl::CQVLSettings::Server::kSnapshot);
  if (host.empty()) {
    WEX_LOG_ERROR("error:no snapshot server");
    return qvl::kResultInvalidArgument;
  }
  // Cuts long names to the fixed limit; shorter ones pass unchanged.
  host = host.substr(0, qvl::kSnapshotServerChars);
  // An empty path counts as missing and gets the default.
  std::string target = path != nullptr && path[0] != '\0' ? path : qvl::kSnapshotDefaultPath;
  target = target.substr(0, qvl::kSnapshotPathChars);

  qvl::SnapshotIds ids;
  // The ids are copied out inside the guard and the upload follows after it, so the network wait
  // does not happen within the callback. Guard's result is not used: for a handle without a
  // channel the ids keep their defaults.
  qvl::ChannelHandles::GetInstance().Guard(handle, 0, [&](qvl::HandleTarget& target_channel) {
    if (CQVLChannel* channel = qvl::ChannelOf(target_channel)) {
      ids.prgmid = static_cast<int64_t>(channel->GetChID());
      ids.rprgmid = static_cast<int64_t>(channel->GetRChID());
      ids.uniq_id = channel->Info().WithRecord([](const QVL_CHANNEL_INFO& record) {
        // Bounded like the password, because the array may be full and have no terminator.
        return std::string(record.uniqid, strnlen(record.uniqid, sizeof record.uniqid));
      });
      // Only whether a password exists is passed on, not the password itself.
      ids.locked = !channel->Info().password().empty();
    }
    return 0;
  });
  // The same boundary must appear in the body and in the content type, or the receiver can't split
  // the parts.
  const std::string boundary = qvl::MakeSnapshotBoundary([] { return std::rand(); });
  const std::string body =
      qvl::SnapshotUploadBody(boundary, std::span<const uint8_t>(image->data, image->length), ids);
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  // Name and value alternate and a null ends the list. The pointers refer to content_type, which
  // must outlive the POST.
  const char* const headers[] = {"Content-type", content_type.c_str(), nullptr};
  CWexHTTPClient client;
  client.SetTimeout(qvl::kSnapshotTimeoutSeconds);
  const int result =
      client.POST(host.c_str(), target.c_str(), headers, body.data(), static_cast<uint32_t>(body.size()));
  if (result != 0) {
    WEX_LOG_ERROR("error:send image(%d)", result);
    // A failed upload returns the HTTP client's own code, not one of this library's results.
    return static_cast<uint32_t>(result);
  }
  return 0;
}
