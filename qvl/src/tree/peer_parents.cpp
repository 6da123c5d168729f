#include "tree/peer_parents.h"

#include "result_codes.h"
#include "wex/file_log.h"

namespace qvl {

uint32_t CQVLPeerParents::OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, const CQVLPeer& server,
                                      const std::vector<CQVLInStream*>& in_streams, int64_t initial_seq) {
  WEX_LOG_INFO("start:candidates=%d,streams=%d,seq=%lld", static_cast<int>(chosen.size()),
               static_cast<int>(in_streams.size()), static_cast<long long>(initial_seq));
  if (in_streams.empty()) return kResultInvalidArgument;
  auto link = std::make_unique<CQVLPeerParent>(server, channel_);
  for (CQVLInStream* in_stream : in_streams) {
    if (uint32_t result = link->AttachSubStream(in_stream); result != kResultOk) return result;
  }
  const uint64_t start = initial_seq > 0 ? static_cast<uint64_t>(initial_seq) : 0;
  link->reqSeq = start;
  if (uint32_t result = link->Start(start); result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:start server parent(%s)", result, link->ToString().c_str());
    return result;
  }
  std::lock_guard hold(lock_);
  links_.push_back(std::move(link));
  WEX_LOG_INFO("end");
  return kResultOk;
}

bool CQVLPeerParents::Carries(int index) {
  std::lock_guard hold(lock_);
  for (const auto& link : links_) {
    if (!link->stopped() && link->state() != CQVLPeerParent::kDead && ((link->GetStreamMask() >> index) & 1) != 0) {
      return true;
    }
  }
  return false;
}

size_t CQVLPeerParents::Count() {
  std::lock_guard hold(lock_);
  return links_.size();
}

void CQVLPeerParents::UpdateAllSubStream() {
  std::lock_guard hold(lock_);
  for (const auto& link : links_) {
    if (!link->stopped() && link->state() == CQVLPeerParent::kServing) link->UpdateAllSubStream();
  }
}

void CQVLPeerParents::Stop() {
  std::vector<std::unique_ptr<CQVLPeerParent>> stopping;
  {
    std::lock_guard hold(lock_);
    stopping.swap(links_);
  }
  for (auto& link : stopping) link->Stop(0);
  for (auto& link : stopping) link->Join();
}

}  // namespace qvl
