/*
 * Holds the queue of one sub-stream between whoever delivers units and the gathering thread,
 * together with its parent's identity, the peers to avoid and the measured quality. AddData checks
 * each unit for order, sub-stream, CRC and continuity before queuing it; PeekFront and PopFront
 * serve the consumer. Notifications form a second queue, whose event stays set while codes are
 * waiting. Units, notifications, parent, previous parents and last peers each have a lock of their
 * own.
 */
#include "channel/in_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "result_codes.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace qvl {

namespace {

constexpr uint64_t kReadyMs = 250;
constexpr uint64_t kPrevParentKeepMs = 30000;  // a parent left is not taken again for this long

}  // namespace

// The samplings are given the member clock_, since the parameter has been moved from by then.
CQVLInStream::CQVLInStream(InStreamChannel* channel, int index, wex::SteadyClock clock)
    : channel_(channel),
      index_(index),
      clock_(std::move(clock)),
      last_add_tick_(Now()),
      reset_tick_(Now()),
      in_order_sampling_(clock_),
      out_of_order_sampling_(clock_) {}

CQVLInStream::~CQVLInStream() {
  {
    std::lock_guard<std::mutex> hold(unit_lock_);
    units_.clear();
  }
  WEX_LOG_INFO("queue released");
  ClearLastPeerList();
  WEX_LOG_INFO("last_peer_list released");
  {
    std::lock_guard<std::mutex> hold(prev_parent_lock_);
    prev_parents_.clear();
  }
  WEX_LOG_INFO("prev_parent_list released");
  ClearSampling();
  WEX_LOG_INFO("sampled data released");
}

// With kResultOk the unit has been taken over, either queued or deleted as late. With any other
// result it is neither queued nor deleted here.
uint32_t CQVLInStream::AddData(CQVLStreamData* unit, bool from_server) {
  if (unit == nullptr) {
    WEX_LOG_ERROR("error:invalid pointer");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  // Records arrival, not acceptance: units refused further down count too.
  last_add_tick_.store(Now(), std::memory_order_relaxed);
  const int64_t s = unit->sequence();
  const int64_t n = channel_->SubStreamCount();
  std::lock_guard<std::mutex> hold(unit_lock_);
  // The first unit skips the order and continuity checks, not the sub-stream and CRC
  // checks: a foreign or corrupted first unit would reach the host and every child.
  const bool first = units_.empty() && final_sequence_ <= 0;
  if (!first) {
    // Catches duplicates, late units and those overtaken by MoveFinalSequenceAhead. The first of a
    // row only switches to the out-of-order sampling; the following ones are added to it as
    // samples.
    if (s <= final_sequence_) {
      WEX_LOG_ERROR("error:seq is not in order(<===%s)(cur=%lld,final=%lld)", Parent().description.c_str(),
                    static_cast<long long>(s), static_cast<long long>(final_sequence_));
      if (in_order_) {
        in_order_ = false;
        out_of_order_sampling_.Restart();
        in_order_sampling_.Clear();
      } else {
        out_of_order_sampling_.AddSample(*unit);
      }
      delete unit;
      return kResultOk;
    }
    if (!in_order_) {
      in_order_ = true;
      out_of_order_sampling_.Clear();
    }
  }
  // A negative sequence belongs to no sub-stream (the receiver refuses them too).
  if (n <= 0 || s < 0 || s % n != index_) {
    WEX_LOG_ERROR("error:not my data(<===%s)(cur=%lld,idx=%u)", Parent().description.c_str(),
                  static_cast<long long>(s), static_cast<unsigned>(index_));
    return kResultNoData;
  }
  const uint32_t p2p_mode = channel_->P2PMode();
  // Once the sub-stream has carried the source's CRCs, a peer cannot opt a unit out of
  // the check: a cleared trailer or the exemption bit from a peer would let any bytes in.
  const bool exemptions = !crc_seen_ || from_server;
  if (!unit->CrcHolds(p2p_mode, exemptions)) {
    const uint32_t computed = unit->ComputedCrc().value_or(0);
    WEX_LOG_ERROR("error:corrupted data(attr=%x)(0x%08X,0x%08X)", unit->attributes(), unit->crc(), computed);
    SendCrcLine(unit->crc(), computed);
    return kResultNoData;
  }
  const bool checked = !exemptions || (unit->attributes() & kMediaNoCrcCheck) == 0;
  // Set only after a real comparison: the mode asks for CRCs, the unit carries one and no
  // exemption applied.
  if ((p2p_mode & kP2PModeMediaCrc) != 0 && unit->crc() != 0 && checked) crc_seen_ = true;
  // Neighbouring units of a sub-stream are n apart: with n = 4, 105 follows 101. Another step is a
  // gap, accepted from the server as it is but from a peer only if the channel finds the sequence
  // possible; otherwise one bogus high number would make all later genuine units look late.
  if (!first && s != final_sequence_ + n) {
    if (!from_server && !channel_->IsPossibleSequence(s)) {
      WEX_LOG_ERROR("error:corrupted seq(<===%s)(cur=%lld,final=%lld)", Parent().description.c_str(),
                    static_cast<long long>(s), static_cast<long long>(final_sequence_));
      SendCorruptSequenceLine(s, final_sequence_);
      return kResultNoData;
    }
    WEX_LOG_ERROR("error:seq is discontinuous(<===%s)(cur=%lld,final=%lld)", Parent().description.c_str(),
                  static_cast<long long>(s), static_cast<long long>(final_sequence_));
    // Quality is then measured on the units after the gap alone.
    ClearSampling();
  }
  units_.emplace_back(unit);
  final_sequence_ = s;
  // Called with unit_lock_ held, so the channel must not call back into a method that takes this
  // lock.
  channel_->OnUnitQueued();
  hop_count_ = unit->hop_count();
  // The first unit after a wait marks the moment of readiness and starts the sampling; later ones
  // are samples.
  if (units_.size() == 1 && waiting_first_) {
    ready_since_tick_ = Now();
    waiting_first_ = false;
    in_order_sampling_.Restart();
  } else {
    in_order_sampling_.AddSample(*unit);
  }
  return kResultOk;
}

// NetDelay carries the refused sequence, AVDelay the last good one. AddData calls this under
// unit_lock_, so the final sequence comes as an argument; final_sequence() would lock the same
// mutex again.
void CQVLInStream::SendCorruptSequenceLine(int64_t sequence, int64_t final_sequence) {
  ParentIdentity parent = Parent();
  std::string address = AddressText(channel_->SelectAddress(parent.ipv4, parent.ipv6));
  char line[512];
  snprintf(line, sizeof line, "Type=I&ChID=%lld&NetDelay=%lld&AVDelay=%lld&ConnectIP=%s&Gap=%u&Index=%lld&DnBw=%d",
           static_cast<long long>(parent.channel_id), static_cast<long long>(sequence),
           static_cast<long long>(final_sequence), address.c_str(), 0u, static_cast<long long>(parent.session_id),
           channel_->DownloadBandwidthKbps());
  channel_->SendLogLine(UTF8ToWide(line));
}

// Here NetDelay carries the CRC found in the unit and AVDelay the computed one.
void CQVLInStream::SendCrcLine(uint32_t field, uint32_t computed) {
  ParentIdentity parent = Parent();
  std::string address = AddressText(channel_->SelectAddress(parent.ipv4, parent.ipv6));
  char line[512];
  snprintf(line, sizeof line, "Type=C&ChID=%lld&NetDelay=%u&AVDelay=%u&ConnectIP=%s&Gap=%u&Index=%lld&DnBw=%d",
           static_cast<long long>(parent.channel_id), field, computed, address.c_str(), 0u,
           static_cast<long long>(parent.session_id), 0);
  channel_->SendLogLine(UTF8ToWide(line));
}

void CQVLInStream::Notify(int code) {
  std::lock_guard<std::mutex> hold(notification_lock_);
  notifications_.push_back(code);
  // Set under the same lock as the push, so the event cannot disagree with the list.
  notification_event_.Set();
}

void CQVLInStream::NotifyFromPeer(const CQVLPeer* /*peer*/, int event) {
  WEX_LOG_INFO("start");
  // Events 0 to 6 become codes 1 to 7; others are ignored.
  if (event >= 0 && event <= 6) Notify(event + 1);
  WEX_LOG_INFO("end");
}

void CQVLInStream::Stop() {
  WEX_LOG_INFO("start");
  // Only queues the code, behind those already waiting; whoever takes the notifications acts on
  // it.
  Notify(kNotifyStop);
  WEX_LOG_INFO("end");
}

void CQVLInStream::RemoveNotifications(int code) {
  std::lock_guard<std::mutex> hold(notification_lock_);
  // Removes every copy of the code, as Notify does not filter duplicates.
  std::erase(notifications_, code);
  if (notifications_.empty()) notification_event_.Reset();
}

bool CQVLInStream::HasRestorePending() {
  std::lock_guard<std::mutex> hold(notification_lock_);
  for (int code : notifications_) {
    if (code == kNotifyRestore) return true;
  }
  return false;
}

// Hands out codes in the order they were queued. When there is none, the event is reset and the
// output stays untouched.
bool CQVLInStream::TakeNotification(int* code) {
  std::lock_guard<std::mutex> hold(notification_lock_);
  if (notifications_.empty()) {
    notification_event_.Reset();
    return false;
  }
  *code = notifications_.front();
  notifications_.pop_front();
  if (notifications_.empty()) notification_event_.Reset();
  return true;
}

void CQVLInStream::SetParent(const CQVLPeer& parent) {
  CQVLPeer copy(parent);
  // The text is built before the lock is taken, so readers wait only for the move.
  ParentIdentity identity{copy.ipv4, copy.ipv6, copy.port, copy.channelId, copy.peerId, copy.ToString()};
  std::lock_guard<std::mutex> hold(parent_lock_);
  parent_ = std::move(identity);
}

CQVLInStream::ParentIdentity CQVLInStream::Parent() {
  std::lock_guard<std::mutex> hold(parent_lock_);
  // A copy, which stays valid when the parent changes afterwards.
  return parent_;
}

void CQVLInStream::AddPrevParent(const CQVLPeer& peer) {
  std::lock_guard<std::mutex> hold(prev_parent_lock_);
  for (const auto& entry : prev_parents_) {
    // A peer already listed keeps its first tick: added at 0 and again at 20000, it still expires
    // once 30000 ms have passed since 0.
    if (entry->IsSamePeer(peer)) return;
  }
  auto copy = std::make_unique<CQVLPeer>(peer, clock_);
  copy->createdTick = copy->Now();
  prev_parents_.push_back(std::move(copy));
}

size_t CQVLInStream::PrevParentCount() {
  std::lock_guard<std::mutex> hold(prev_parent_lock_);
  return prev_parents_.size();
}

void CQVLInStream::PrunePrevParents() {
  const uint64_t now = Now();
  std::lock_guard<std::mutex> hold(prev_parent_lock_);
  std::erase_if(prev_parents_, [now](const auto& entry) {
    // The first test also keeps the unsigned subtraction from wrapping for an entry stamped after
    // now was read.
    return entry->createdTick > now || now - entry->createdTick > kPrevParentKeepMs;
  });
}

bool CQVLInStream::HasPrevParent(const CQVLPeer& peer) {
  std::lock_guard<std::mutex> hold(prev_parent_lock_);
  return std::any_of(prev_parents_.begin(), prev_parents_.end(),
                     [&](const auto& entry) { return entry->IsSamePeer(peer); });
}

void CQVLInStream::ClearLastPeerList() {
  std::lock_guard<std::mutex> hold(last_peer_lock_);
  last_peers_.clear();
}

void CQVLInStream::AddLastPeer(const CQVLPeer& peer) {
  std::lock_guard<std::mutex> hold(last_peer_lock_);
  last_peers_.push_back(std::make_unique<CQVLPeer>(peer, clock_));
}

// Returns copies the caller owns. The two lists are locked one after the other, never together, so
// no lock order arises.
std::vector<std::unique_ptr<CQVLPeer>> CQVLInStream::ExcludedPeers(bool with_last) {
  std::vector<std::unique_ptr<CQVLPeer>> excluded;
  {
    std::lock_guard<std::mutex> hold(prev_parent_lock_);
    for (const auto& entry : prev_parents_) excluded.push_back(std::make_unique<CQVLPeer>(*entry));
  }
  if (with_last) {
    std::lock_guard<std::mutex> hold(last_peer_lock_);
    for (const auto& entry : last_peers_) excluded.push_back(std::make_unique<CQVLPeer>(*entry));
  }
  return excluded;
}

void CQVLInStream::ClearSampling() {
  // GetCurQuality answers not ready for a short time after this tick, while new samples gather.
  reset_tick_.store(Now(), std::memory_order_relaxed);
  in_order_sampling_.Clear();
  out_of_order_sampling_.Clear();
}

void CQVLInStream::SetQualitySamplingTime(int32_t seconds) {
  in_order_sampling_.SetQualitySamplingTime(seconds);
  out_of_order_sampling_.SetQualitySamplingTime(seconds);
}

// Asks the in-order sampling first and turns to the out-of-order one only when that has too few
// samples. With readiness at 1000, a call at 1200 gets kResultNotReady and one at 1250 goes on.
// Takes unit_lock_ through ready_since_tick, so it must not be called with that lock held.
uint32_t CQVLInStream::GetCurQuality(double* nominal_kbps, double* arrival_kbps) {
  uint32_t rc = in_order_sampling_.GetCurQuality(nominal_kbps, arrival_kbps);
  if (rc != kResultTooFewSamples) return rc;
  uint64_t ready = ready_since_tick();
  uint64_t now = Now();
  if (ready == 0 || now - ready < kReadyMs) {
    WEX_LOG_INFO("too short to be ready");
    return kResultNotReady;
  }
  rc = out_of_order_sampling_.GetCurQuality(nominal_kbps, arrival_kbps);
  if (rc != kResultTooFewSamples) {
    WEX_LOG_INFO("now checking skipping quality...");
    return rc;
  }
  if (now - reset_tick_.load(std::memory_order_relaxed) < kReadyMs) {
    WEX_LOG_INFO("just reset");
    return kResultNotReady;
  }
  return kResultTooFewSamples;
}

bool CQVLInStream::PeekFront(FrontInfo* info) {
  std::lock_guard<std::mutex> hold(unit_lock_);
  if (units_.empty()) return false;
  const CQVLStreamData& unit = *units_.front();
  *info = FrontInfo{unit.sequence(), unit.record_attributes(), unit.stream_type()};
  return true;
}

// Passes ownership to the caller, or null when nothing is queued.
std::unique_ptr<CQVLStreamData> CQVLInStream::PopFront() {
  std::lock_guard<std::mutex> hold(unit_lock_);
  if (units_.empty()) return nullptr;
  std::unique_ptr<CQVLStreamData> unit = std::move(units_.front());
  units_.pop_front();
  return unit;
}

int64_t CQVLInStream::final_sequence() {
  std::lock_guard<std::mutex> hold(unit_lock_);
  return final_sequence_;
}

size_t CQVLInStream::waiting_count() {
  std::lock_guard<std::mutex> hold(unit_lock_);
  return units_.size();
}

// Skips the sub-stream forward unless it has already reached the threshold; the old value is
// reported either way. With final 1200, threshold 1404 and wanted 1504 the final becomes 1504, and
// a later 1204 is discarded by AddData as out of order. Units already queued stay.
bool CQVLInStream::MoveFinalSequenceAhead(int64_t threshold, int64_t wanted, int64_t* previous) {
  std::lock_guard<std::mutex> hold(unit_lock_);
  *previous = final_sequence_;
  if (final_sequence_ >= threshold) return false;
  final_sequence_ = wanted;
  return true;
}

uint8_t CQVLInStream::hop_count() {
  std::lock_guard<std::mutex> hold(unit_lock_);
  return hop_count_;
}

uint64_t CQVLInStream::ready_since_tick() {
  std::lock_guard<std::mutex> hold(unit_lock_);
  return ready_since_tick_;
}

}  // namespace qvl
