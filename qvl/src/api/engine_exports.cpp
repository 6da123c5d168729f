// Exports of engine start-up and shutdown.
#include <string>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "channel/channel.h"
#include "channel/channel_migration.h"
#include "api/host_channels.h"
#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/http_log.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace {

// A host's terminated path, read no further than a path can be long.
std::string PathOf(const char16_t* path) {
  constexpr size_t kMaxPathChars = 4096;
  if (path == nullptr) return {};
  size_t length = 0;
  while (length < kMaxPathChars && path[length] != u'\0') ++length;
  return qvl::WideToUTF8({path, length});
}

// The tasks' view of the process's channel list.
qvl::EngineChannelQueries ListedChannels() {
  qvl::EngineChannelQueries queries;
  queries.open_count = [] {
    size_t count = 0;
    qvl::ChannelHandles::GetInstance().ForEachListed([&](qvl::HandleTarget&) { ++count; });
    return count;
  };
  queries.any_audio_only = [] {
    bool found = false;
    qvl::ChannelHandles::GetInstance().ForEachListed([&](qvl::HandleTarget& target) {
      auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
      found = found || (channel != nullptr && channel->IsAudioOnly());
    });
    return found;
  };
  return queries;
}

}  // namespace

uint32_t QVL_InitializeEx(int32_t log_level, const char16_t* log_path, uint32_t op_mode, bool start_services) {
  qvl::CQVLEngine& engine = qvl::CQVLEngine::GetInstance();
  const bool first = !engine.initialized();
  if (first) {
    engine.SetInformPeer([] { QVL_InformPeerInfo(); });
    engine.SetChannelQueries(ListedChannels());
    engine.SetMappedPortsChanged(
        [] {
          WEX_LOG_INFO("start");
          qvl::ChannelHandles::GetInstance().ForEachListed([](qvl::HandleTarget& target) {
            if (auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target)) channel->RestartListener();
          });
          WEX_LOG_INFO("end");
        },
        [] {
          // The ports changed: each channel tells its server now, whenever it last did.
          qvl::ChannelHandles::GetInstance().ForEachListed([](qvl::HandleTarget& target) {
            if (auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target)) channel->SelfNotify(true);
          });
        });
  }
  const uint32_t result = engine.Initialize(log_level, PathOf(log_path), op_mode, start_services);
  // Relay operation runs no overlay channels.
  if (first && start_services && (op_mode & qvl::kOpModeRelay) == 0) qvl::StartOverlayManager();
  return result;
}

uint32_t QVL_Initialize(int32_t log_level, uint32_t op_mode, bool start_services) {
  return QVL_InitializeEx(log_level, nullptr, op_mode, start_services);
}

uint32_t QVL_Finalize(void) {
  qvl::StopOverlayManager();
  qvl::CQVLEngine::GetInstance().Finalize();
  qvl::EngineChannelJobs().Stop();  // no job may hold a channel that the clearing deletes
  QVL_ClearChannelCollection();
  // Channels log until they are gone; then the sender ends for good.
  qvl::StopHttpLog();
  return 0;
}

void QVL_CheckUPnP(void) { qvl::CQVLEngine::GetInstance().CheckUPnP(); }
