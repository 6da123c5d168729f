// Exports of the overlay channels and of quality switching: the adaptive option, a
// channel's family, the self check of its parents and the state reports; and the
// engine start-up's and shutdown's part for the overlay manager.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "api/host_channels.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "settings/text_codec.h"
#include "tree/overlay_manager.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {

// Both hooks go in before Start, so the manager's thread finds them in place from its first turn.
void StartOverlayManager() {
  CQVLOverlayManager& manager = CQVLOverlayManager::GetInstance();
  manager.SetHostChannels(&HandleTableChannels::GetInstance());
  manager.SetSwitchHook([](QVL_CHANNEL_HANDLE handle, const std::u16string& ipv4, const std::u16string& ipv6,
                           uint16_t port, uint64_t channel_id, bool notify, uint32_t flags) {
    // An empty IPv6 text is handed on as null, whereas an empty IPv4 text stays an empty string.
    // The pointers refer to the caller's strings and hold for this call.
    return SwitchChannel(handle, ipv4.c_str(), ipv6.empty() ? nullptr : ipv6.c_str(), port, channel_id, notify, flags);
  });
  manager.Start();
}

void StopOverlayManager() {
  // Asks for an existing manager so that a shutdown does not create one just to stop it.
  CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance();
  if (manager == nullptr) return;
  // The thread first, so that no channel it opens outlives the removal.
  manager->Stop();
  manager->RemoveAll();
}

}  // namespace qvl

namespace {

using qvl::CQVLChannel;
using qvl::CQVLOverlayManager;

// Runs the work on the handle's channel inside the table's guard, and gives `invalid` when the
// target is not a channel. The result type is deduced from `invalid` too, hence int32_t{0} at a
// call whose work returns int32_t.
template <typename Result, typename Work>
Result WithChannel(QVL_CHANNEL_HANDLE handle, Result invalid, Work&& work) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, invalid, [&](qvl::HandleTarget& target) -> Result {
    auto* channel = dynamic_cast<CQVLChannel*>(&target);
    if (channel == nullptr) return invalid;
    return work(*channel);
  });
}

// The text up to its terminator, at most `source_size` units and one less than the field
// holds; the rest of the field zero-filled.
template <typename Char, size_t N>
void CopyField(Char (&field)[N], const Char* source, size_t source_size) {
  // The size is tested before the character, so an unterminated source is not read past its end.
  // With a field of 4 and a source of "abcdef", the limit is min(6, 3) = 3: "abc" is copied and
  // the last unit becomes the terminator.
  size_t length = 0;
  while (length < std::min(source_size, N - 1) && source[length] != Char{}) ++length;
  std::fill(std::copy_n(source, length, field), field + N, Char{});
}

template <size_t N>
void CopyWide(char16_t (&field)[N], const std::string& narrow) {
  const std::u16string wide = qvl::UTF8ToWide(narrow);
  CopyField(field, wide.c_str(), wide.size());
}

qvl::ListedChannel ListedOf(CQVLChannel& channel, const qvl::OwnChannelRecord& record) {
  qvl::ListedChannel own;
  own.ipv4 = qvl::WideToUTF8(record.ipv4);
  own.ipv6 = qvl::WideToUTF8(record.ipv6);
  own.port = record.port;
  own.chid = record.chid;
  own.pchid = record.pchid;
  own.rchid = record.rchid;
  channel.Info().WithRecord([&](const QVL_CHANNEL_INFO& info) {
    // The list is positional, so its order must follow the fields of the settings type.
    own.settings = {info.resH, info.resV, info.qV, info.fps, info.sound, info.freq, info.qA};
    return 0;
  });
  return own;
}

void WriteEntry(QVL_CHANNEL_LIST_ENTRY& out, const qvl::ListedChannel& listed, CQVLChannel& own) {
  // Clears whatever the host's memory held. Entries that return early below therefore show zeroes
  // in the fields filled for the host's own channel alone.
  std::memset(&out, 0, sizeof out);
  CopyWide(out.server, listed.ipv4);
  CopyWide(out.serverIPv6, listed.ipv6);
  out.port = listed.port;
  out.chid = listed.chid;
  out.pchid = listed.pchid;
  out.rchid = listed.rchid;
  out.resH = listed.settings.resH;
  out.resV = listed.settings.resV;
  out.qV = listed.settings.qV;
  out.fps = listed.settings.fps;
  out.sound = listed.settings.sound;
  out.freq = listed.settings.freq;
  out.qA = listed.settings.qA;
  // The texts, bropt and the password come from the channel at hand, so they may go just into the
  // entry that carries its id; another family member's entry ends here.
  if (listed.chid != own.GetChID()) return;
  own.Info().WithRecord([&](const QVL_CHANNEL_INFO& info) {
    // Each text read no further than its own field.
    CopyField(out.uniqid, info.uniqid, sizeof info.uniqid);
    CopyField(out.svctype, info.svctype, sizeof info.svctype);
    out.bropt = info.bropt;
    return 0;
  });
  const std::string password = own.Password();
  // Copies at most the field's size and adds no terminator. A shorter password is followed by the
  // zeroes set above, but one that fills the field has none, so readers must bound the read by the
  // field size.
  std::copy_n(password.data(), std::min(password.size(), sizeof out.pwd), out.pwd);
}

}  // namespace

// Reaches just two of the option's values. With no manager yet, the request is dropped rather than
// remembered, so it has to come after the engine start that creates one.
void QVL_EnableAdaptive(bool enable) {
  if (CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance()) {
    manager->SetAdaptiveOption(enable ? CQVLOverlayManager::kAdaptiveSelf : CQVLOverlayManager::kAdaptiveOff);
  }
}

void QVL_SetAdaptiveOption(int32_t option) {
  WEX_LOG_INFO("opt=%d", option);
  if (CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance()) manager->SetAdaptiveOption(option);
}

// Returns how many entries there are, not how many were written, so a host can pass null entries
// to learn the size. Each call queries the family again, so the count may differ between that call
// and the next.
int32_t QVL_GetChannelList(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_LIST_ENTRY* entries, int32_t max_count) {
  return WithChannel(handle, int32_t{0}, [&](CQVLChannel& channel) -> int32_t {
    WEX_LOG_INFO("start");
    CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance();
    // Without an rchid there is no family to ask for, so this returns before the exchange that
    // could hold up the host's thread.
    if (manager == nullptr || channel.GetRChID() == qvl::kUnsetId) return 0;
    const qvl::OwnChannelRecord record = qvl::RecordOf(channel);
    std::vector<qvl::ListedChannel> family;
    // On the host's thread: only the exchange's own time-outs end it.
    qvl::GetList(record, family, qvl::kFamilyForSwitching);
    const std::vector<qvl::ListedChannel> merged = qvl::MergeByVerticalResolution(ListedOf(channel, record), family);
    const auto count = static_cast<int32_t>(merged.size());
    if (entries != nullptr) {
      // With 5 merged entries and a max_count of 3, entries 0 to 2 are written and 5 is returned.
      // A zero or negative max_count writes nothing.
      for (int32_t i = 0; i < std::min(count, max_count); ++i) WriteEntry(entries[i], merged[i], channel);
    }
    WEX_LOG_INFO("end[0x%08X]", static_cast<unsigned>(count));
    return count;
  });
}

// Returns 0 whatever happens, so a host cannot tell a finished check from a bad handle, a channel
// without parents or parents already stopped.
uint32_t QVL_DoSelfCheck(QVL_CHANNEL_HANDLE handle) {
  WithChannel(handle, 0, [](CQVLChannel& channel) {
    qvl::CQVLPeerParents* parents = channel.Parents();
    if (parents != nullptr && !parents->IsAlreadyStopped()) parents->MonitorPeerParents();
    return 0;
  });
  return 0;
}

// Also the callback that engine start-up installs for informing peers. It passes false to
// SelfNotify, unlike the port-change callback, which passes true to make each channel tell its
// server regardless of when it last did. The listed channels go first, then the manager if there
// is one.
uint32_t QVL_InformPeerInfo(void) {
  qvl::ChannelHandles::GetInstance().ForEachListed([](qvl::HandleTarget& target) {
    if (auto* channel = dynamic_cast<CQVLChannel*>(&target)) channel->SelfNotify(false);
  });
  if (CQVLOverlayManager* manager = CQVLOverlayManager::ExistingInstance()) manager->Notify();
  return 0;
}
