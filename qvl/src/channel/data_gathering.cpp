/*
 * Turns the sub-streams of a channel into one ordered flow, relying on sequence s travelling in
 * sub-stream s % n. The thread procedure registers its thread, then runs a Gathering, whose Run
 * repeats Step until the stop event is set or its wait fails. A Step takes at most one unit from
 * the current sub-stream, checks it against the last sequence, stores it in the media queue and
 * relays a copy to the children. Position, last sequence and hold live in the Gathering object,
 * which one thread uses without a lock. At the end the peer-list thread is joined before the
 * registry entry goes.
 */
#include "channel/data_gathering.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "channel/channel_statistics.h"
#include "channel/media_queue.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace qvl {

namespace {

// Together with the scan attempts this bounds the wait for the first units: 100 waits of 10 ms are
// about one second.
constexpr uint32_t kIdleWaitMs = 10;
// The unit event ends the wait for data; this only bounds it should a wake-up be missed.
constexpr uint32_t kUnitWaitMs = 1000;
constexpr int kScanAttempts = 100;
// Turns the queue's time gap into whole seconds: 25,000,000 ticks give 2.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr uint32_t kPeerListWaitMs = 1000;
constexpr uint32_t kPeerListGraceMs = 3000;

// Media times and the rate come from the wire: their products saturate instead of
// overflowing.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // An overflowing product has no zero factor, so the signs alone tell which limit it passed.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Only subtracting a positive value can pass the lower limit; otherwise the upper one was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The state of one run; it never goes back while the thread runs.
class Gathering {
 public:
  // The sub-stream count is read once, so the index arithmetic keeps the same divisor for the
  // whole run.
  explicit Gathering(GatheringChannel* channel) : channel_(channel), n_(channel->SubStreamCount()) {}

  uint32_t Run();

 private:
  void Step();
  // False when the step ends in the scan.
  bool Scan();
  void Next() { idx_ = idx_ + 1 >= n_ ? 0 : idx_ + 1; }
  // Waits on the stop event in place of a sleep, so that a stop is seen at once.
  void Idle() { channel_->StopEvent().Wait(kIdleWaitMs); }
  // In place of polling an empty sub-stream: returns once a unit came in or the channel stops.
  void AwaitUnit() { channel_->UnitEvent().Wait(kUnitWaitMs); }
  void OnLargeGap(CQVLInStream* stream, int64_t s, int64_t queue_seconds, int64_t rate);

  GatheringChannel* const channel_;
  const int n_;
  int idx_ = 0;
  // The last sequence accepted; 0 until the first unit, which is therefore taken without an order
  // check.
  int64_t last_ = 0;
  bool holding_ = false;
  // The sub-stream passed over while holding_ is set, or -1.
  int held_ = -1;
  bool scanned_ = false;
  // Counts waits over all scans of the run, not per sub-stream.
  int waits_ = 0;
  bool key_seen_ = false;
  bool first_pending_ = true;
};

uint32_t Gathering::Run() {
  if (n_ <= 0) return kResultInvalidArgument;
  int64_t initial = channel_->InitialRequestSequence();
  idx_ = static_cast<int>(initial % n_);
  // The remainder takes the sign of the dividend: with 4 sub-streams, -3 % 4 is -3, which becomes
  // index 1.
  if (idx_ < 0) idx_ += n_;
  WEX_LOG_INFO("start:init seq=%lld(%d)", static_cast<long long>(initial), idx_);
  for (;;) {
    // A zero timeout only polls the event; the real waiting happens inside Step.
    int answer = channel_->StopEvent().Wait(0);
    if (answer == kWexWaitAcquired) {
      WEX_LOG_INFO("stop:i got it");
      return kResultOk;
    }
    if (answer != kWexWaitTimedOut) {
      WEX_LOG_ERROR("error[%u]:wait for object", static_cast<unsigned>(errno));
      return kResultInvalidLength;
    }
    Step();
  }
}

// Looks for the lowest front sequence so that reading starts at the oldest unit. An empty
// sub-stream ends the attempt after a short wait and the next Step scans again from index 0. Once
// the attempts are used up, scanning stops and the index stays where Run put it.
bool Gathering::Scan() {
  int64_t min = std::numeric_limits<int64_t>::max();
  bool found = false;
  for (int i = 0; i < n_; ++i) {
    CQVLInStream* stream = channel_->InStream(i);
    if (stream == nullptr) {
      WEX_LOG_ERROR("error:no %d in_stream", i);
      scanned_ = true;
      continue;
    }
    CQVLInStream::FrontInfo front;
    if (!stream->PeekFront(&front) || front.sequence <= 0) {
      WEX_LOG_INFO("not yet(%d)", i);
      ++waits_;
      if (waits_ <= kScanAttempts) {
        Idle();
      } else {
        WEX_LOG_ERROR("too much time spent");
        scanned_ = true;
      }
      return false;
    }
    WEX_LOG_INFO("cur_min_seq=%lld(idx=%d),attr=0x%08X,type=%d", static_cast<long long>(front.sequence), i,
                 front.attributes, static_cast<int>(front.stream_type));
    if (front.sequence <= min) {
      min = front.sequence;
      found = true;
    }
  }
  // With no in-stream at all there is no minimum to start from.
  if (found) {
    // With 4 sub-streams whose fronts are 100, 101, 102 and 103, the minimum 100 gives index 0.
    idx_ = static_cast<int>(min % n_);
    WEX_LOG_INFO("new idx=%d(min_seq=%d)", idx_, static_cast<int>(min));
  }
  return true;
}

// Reports the jump, then moves sub-streams that are far behind towards s. In the line sent,
// NetDelay carries s, AVDelay the last sequence, and Index the excess over the allowed gap: for
// last 1000, s 1500, rate 50 and 2 queued seconds it is 1500 - 250 - 1000 = 250.
void Gathering::OnLargeGap(CQVLInStream* stream, int64_t s, int64_t queue_seconds, int64_t rate) {
  CQVLInStream::ParentIdentity parent = stream->Parent();
  WEX_LOG_INFO("too large seq gap:%lld,(%d[sec],%d) from %s", static_cast<long long>(s - last_),
               static_cast<int>(queue_seconds), static_cast<int>(rate), parent.description.c_str());
  std::string address = AddressText(channel_->SelectAddress(parent.ipv4, parent.ipv6));
  char line[512];
  snprintf(line, sizeof line, "Type=J&ChID=%lld&NetDelay=%lld&AVDelay=%lld&ConnectIP=%s&Gap=%u&Index=%lld&DnBw=%d",
           static_cast<long long>(channel_->GetChID()), static_cast<long long>(s), static_cast<long long>(last_),
           address.c_str(), static_cast<unsigned>(queue_seconds),
           static_cast<long long>(SaturatingSub(SaturatingSub(s, SaturatingMul(rate, queue_seconds + 3)), last_)),
           channel_->DownloadBandwidthKbps());
  channel_->SendLogLine(UTF8ToWide(line));

  if (channel_->CollectParentCount() == 1) {
    WEX_LOG_INFO("but it's ok because all streams are from just one parent");
    return;
  }
  for (int j = 0; j < n_; ++j) {
    if (j == idx_) continue;
    CQVLInStream* other = channel_->InStream(j);
    if (other == nullptr) continue;
    // Distance from s to the next sequence of sub-stream j: with n = 4, s = 101 in sub-stream 1
    // and j = 0 the offset is 3, and 104 % 4 is 0.
    int64_t offset = (n_ - idx_ + j) % n_;
    if (s > std::numeric_limits<int64_t>::max() - offset) continue;
    int64_t wanted = s + offset;
    // A sub-stream that lags by no more than the queue can play is left alone. For wanted 1504,
    // rate 50 and 2 seconds the threshold is 1404.
    int64_t threshold = SaturatingSub(wanted, SaturatingMul(rate, queue_seconds));
    int64_t current = 0;
    if (other->MoveFinalSequenceAhead(threshold, wanted, &current)) {
      // NotifyFromPeer adds one to the event it gets, so one is taken off here to arrive at
      // kNotifyRestore.
      other->NotifyFromPeer(nullptr, kNotifyRestore - 1);
      WEX_LOG_INFO("idx=%d,wantedSeq=%lld", j, static_cast<long long>(wanted));
    } else {
      WEX_LOG_INFO("idx=%d,curSeq=%lld", j, static_cast<long long>(current));
    }
  }
}

void Gathering::Step() {
  if (!scanned_) {
    if (channel_->InitialKeyFrameRequest() != 0 && !Scan()) return;
    scanned_ = true;
  }
  // Passes over the sub-stream that jumped while the others catch up. With n = 4 and last 100,
  // sub-stream 1 delivers 105 and is held; sub-stream 2 then has its 102 discarded, and its 106
  // continues the flow and ends the hold.
  if (holding_ && idx_ == held_) {
    WEX_LOG_INFO("holding this stream(%d,last_seq=%lld)", idx_, static_cast<long long>(last_));
    Next();
    return;
  }
  CQVLInStream* stream = channel_->InStream(idx_);
  if (stream == nullptr) {
    WEX_LOG_ERROR("error:no %d in_stream", idx_);
    Next();
    return;
  }
  std::unique_ptr<CQVLStreamData> unit = stream->PopFront();
  // The index stays put when nothing is queued, because the next unit in order is due from this
  // very sub-stream. Returning after the wait lets Run test the stop event.
  if (!unit) {
    WEX_LOG_DEBUG("error:maybe no data in %d stream", idx_);
    CQVLInStream::ParentIdentity parent = stream->Parent();
    channel_->SetHoldingParent(channel_->SelectAddress(parent.ipv4, parent.ipv6));
    AwaitUnit();
    return;
  }
  const int64_t s = unit->sequence();
  if (last_ > 0) {
    // Sequences are never negative, so the differences cannot overflow.
    if (s - last_ > 1) {
      channel_->Statistics().AddDiscontinue();
      WEX_LOG_INFO("(cur=%lld,last=%lld)seq jumped===>holding %d stream", static_cast<long long>(s),
                   static_cast<long long>(last_), idx_);
      holding_ = true;
      held_ = idx_;
      CQVLMediaQueue& queue = channel_->MediaQueue();
      int64_t queue_seconds = std::max<int64_t>(0, queue.GetQueueTimeGap(kMediaVideo) / kTicksPerSecond);
      int64_t rate = queue.sequence_rate();
      // The jump may span what the queue still holds plus three seconds: at rate 50 with 2 seconds
      // queued, more than 250 sequences count as large.
      if (s - last_ > SaturatingMul(rate, queue_seconds + 3)) OnLargeGap(stream, s, queue_seconds, rate);
    }
    if (s <= last_) {
      WEX_LOG_INFO("(cur=%lld,last=%lld)seq not in order===>discard %d stream", static_cast<long long>(s),
                   static_cast<long long>(last_), idx_);
      // Stays on this sub-stream, so its stale units are drained one per Step until a newer one
      // appears.
      return;
    }
    if (s - last_ == 1) {
      holding_ = false;
      held_ = -1;
    }
  }
  // Set before the key frame test, so that units skipped there still count for continuity.
  last_ = s;
  // Until the first key frame only video units are skipped; other types go through to the queue.
  if (channel_->KeyFrameStart() && !key_seen_ && unit->stream_type() == kMediaVideo) {
    if ((unit->record_attributes() & kMediaKeyFrame) == 0) {
      WEX_LOG_INFO("skip:not key frame(%lld)", static_cast<long long>(s));
      Next();
      return;
    }
    WEX_LOG_INFO("got it:key frame(%lld)", static_cast<long long>(s));
    key_seen_ = true;
  }
  // The queue owns the unit once it took it and may drop it at any time after; the
  // children get a copy made before.
  std::unique_ptr<CQVLStreamData> relay;
  if (channel_->HasChildren()) relay = std::make_unique<CQVLStreamData>(*unit);
  uint32_t rc = channel_->MediaQueue().AddData(unit.release());
  // A unit the queue dropped is not relayed to the children either.
  if (rc == kMediaUnitDropped) {
    Next();
    return;
  }
  if (rc != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:add data", rc);
    Next();
    return;
  }
  if (relay) {
    rc = channel_->BroadcastData(*relay);
    // The unit is already queued here, so a failed relay is logged and does not end the run.
    if (rc != kResultOk) {
      WEX_LOG_ERROR("error[0x%08X]:broadcast data", rc);
      Next();
      return;
    }
  }
  if (first_pending_) {
    WEX_LOG_INFO("first seq=%lld", static_cast<long long>(s));
    first_pending_ = false;
  }
  Next();
}

void EndPeerListThread(GatheringChannel* channel) {
  // Ownership comes with the call, so the thread object is destroyed on return.
  std::unique_ptr<CWexThreadW> thread = channel->TakePeerListThread();
  if (!thread) return;
  WEX_LOG_INFO("now waiting for get_peer_list thread termination...");
  if (thread->Wait(kPeerListWaitMs) == kWexWaitTimedOut) {
    // No forced stop here: the thread ends on the stop event; this gives it more time
    // to leave the registry and then marks it as terminated.
    WEX_LOG_INFO("terminating monitoring thread...");
    channel->ThreadManager().Kill(thread->thread_id(), kPeerListGraceMs);
  } else {
    WEX_LOG_INFO("waiting OK");
  }
}

}  // namespace

uint32_t _qvl_data_gathering_proc(void* argument) {
  auto* args = static_cast<WexThreadArgs*>(argument);
  if (args == nullptr || args->argument == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  auto* channel = static_cast<GatheringChannel*>(args->argument);
  CWexThreadW* self = args->thread;
  channel->ThreadManager().Add(self);
  uint32_t result = Gathering(channel).Run();
  EndPeerListThread(channel);
  // The stop event stays set: the channel's other threads end on it too, and a stopped
  // channel is never reopened.
  channel->ThreadManager().Remove(self);
  WEX_LOG_INFO("end[0x%08X]", result);
  // The registry entry is removed first because it refers to this object; nothing may use self
  // after the delete.
  if (self != nullptr && (self->flags() & kWexThreadSelfDelete) != 0) delete self;
  return result;
}

std::unique_ptr<CWexThreadW> StartDataGathering(GatheringChannel* channel, uint32_t* error) {
  auto thread = std::make_unique<CWexThreadW>();
  uint32_t rc = thread->Create(nullptr, 0, &_qvl_data_gathering_proc, channel, 0, kWexThreadArgBlock);
  if (rc != 0) {
    WEX_LOG_ERROR("error[%u]:create gathering thread", rc);
    // The system's own error code goes only to the log; the caller gets kResultThreadFailed.
    if (error != nullptr) *error = kResultThreadFailed;
    return nullptr;
  }
  if (error != nullptr) *error = kResultOk;
  return thread;
}

}  // namespace qvl
