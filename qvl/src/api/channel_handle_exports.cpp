// Exports over the host's channel handles: release, close, stop, suspend and the lookup.
#include "api/channel_handles.h"
#include "qvl/peloqvl.h"
#include "wex/file_log.h"

QVL_API uint32_t QVL_ReleaseChannel(QVL_CHANNEL_HANDLE handle) {
  return qvl::ChannelHandles::GetInstance().Release(handle);
}

// A stop error of 0 means none: Close then skips SetStopError and leaves the channel's value as it
// is.
QVL_API uint32_t QVL_CloseChannel(QVL_CHANNEL_HANDLE handle) { return QVL_CloseChannelEx(handle, 0); }

QVL_API uint32_t QVL_CloseChannelEx(QVL_CHANNEL_HANDLE handle, uint32_t stop_error) {
  return qvl::ChannelHandles::GetInstance().Close(handle, stop_error);
}

// Can block the calling thread, since Clear waits a limited time for held references before it
// empties the handles.
QVL_API void QVL_ClearChannelCollection(void) {
  WEX_LOG_INFO("start");
  qvl::ChannelHandles::GetInstance().Clear();
  WEX_LOG_INFO("end");
}

QVL_API uint32_t QVL_StopChannel(QVL_CHANNEL_HANDLE handle, uint32_t reason) {
  return qvl::ChannelHandles::GetInstance().Stop(handle, reason);
}

// A handle that has no channel answers true, so a polling loop ends after a release.
QVL_API bool QVL_IsChannelStopped(QVL_CHANNEL_HANDLE handle) {
  return qvl::ChannelHandles::GetInstance().IsStopped(handle);
}

// The result is 0 even for a handle with no channel, because Suspend reports nothing back.
QVL_API uint32_t QVL_SuspendChannel(QVL_CHANNEL_HANDLE handle) {
  qvl::ChannelHandles::GetInstance().Suspend(handle);
  return 0;
}

QVL_API uint32_t QVL_ResumeChannel(QVL_CHANNEL_HANDLE handle) {
  qvl::ChannelHandles::GetInstance().Resume(handle);
  return 0;
}

QVL_API QVL_CHANNEL_HANDLE QVL_GetChannelHandle(uint64_t channel_id, uint64_t root_channel_id) {
  return qvl::ChannelHandles::GetInstance().GetChannelHandle(channel_id, root_channel_id);
}
