/*
 * Keeps received media units in a deque addressed by absolute node numbers, so the three reader
 * cursors stay meaningful while the front is trimmed. An append trims first if a limit is reached,
 * then checks the sequence against the newest unit and stores the unit. A read locates the next
 * matching node, copies its payload with that node pinned and the lock released, and then moves
 * the cursor. Whatever removes nodes from the front must repair cursors left below base_, or stop
 * before reaching one. Supply picks the start position for the copy operations, which hand out new
 * units and leave this queue's own nodes and cursors alone.
 */
#include "channel/media_queue.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "wex/file_log.h"

namespace qvl {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // media times are in 100 ns
constexpr int64_t kTicksPerMs = 10'000;
constexpr size_t kSparePlaceholders = 16;
// The capacity is reserved in the constructor, so up to this many simultaneous pins cause no
// reallocation.
constexpr size_t kReservedPins = 8;  // reads copying at once; more only grow the lists

// Scoped lock. The lock is re-entrant, so a method holding it can call another that takes it too,
// as AddData does with GetFinalSeq.
class Hold {
 public:
  explicit Hold(CWexCritSec& lock) : lock_(lock) { lock_.Lock(); }
  ~Hold() { lock_.Unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CWexCritSec& lock_;
};

// Lets the lock go for the scope; with a caller that holds the lock itself it stays held.
class Release {
 public:
  explicit Release(CWexCritSec& lock) : lock_(lock) { lock_.Unlock(); }
  ~Release() { lock_.Lock(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  CWexCritSec& lock_;
};

// Media times and numbers come from peers: differences saturate instead of overflowing.
int64_t Minus(int64_t a, int64_t b) {
  // For example, 1 minus the smallest int64_t does not fit and gives the largest int64_t, so a
  // comparison against a limit still goes the right way.
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return d;
}

// Clamps to the int32_t range, because a rate computed from extreme numbers or a tiny time span
// can be far larger than the field that stores it.
int32_t ToInt32(__int128 v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t TimeLimitFloor(uint32_t op_mode) { return (op_mode & kOpModeRelay) != 0 ? 30 : 60; }

// Anything but video yields "audio", so callers that may hold kMediaAny test for it first.
const char* KindName(uint32_t type) { return type == kMediaVideo ? "video" : "audio"; }

}  // namespace

CQVLMediaQueue::CQVLMediaQueue(uint32_t op_mode) : op_mode_(op_mode), time_limit_(TimeLimitFloor(op_mode)) {
  pins_.reserve(kReservedPins);
  removed_pinned_.reserve(kReservedPins);
}

// A unit is owned by exactly one of these three lists. The pointers in pins_ own nothing, so they
// are not deleted here.
CQVLMediaQueue::~CQVLMediaQueue() {
  for (CQVLStreamData* unit : units_) delete unit;
  for (CQVLStreamData* unit : spare_placeholders_) delete unit;
  for (CQVLStreamData* unit : removed_pinned_) delete unit;
}

bool CQVLMediaQueue::Pinned(const CQVLStreamData* unit) const {
  return std::find(pins_.begin(), pins_.end(), unit) != pins_.end();
}

// The unit must be in pins_, since the result of find is erased unchecked. One entry goes per
// call, so with two reads copying the same unit the first to finish leaves it alive and the second
// deletes it if it has left the queue.
void CQVLMediaQueue::Unpin(CQVLStreamData* unit) {
  pins_.erase(std::find(pins_.begin(), pins_.end(), unit));
  if (Pinned(unit)) return;
  auto removed = std::find(removed_pinned_.begin(), removed_pinned_.end(), unit);
  if (removed == removed_pinned_.end()) return;
  removed_pinned_.erase(removed);
  delete unit;
}

// Keeps the cursor on an existing node. With nodes 10 to 12, stepping past 12 appends a
// placeholder as node 13 and sets the cursor to 13; the next real unit becomes 14 and is found by
// scanning on. A second reader stepping past 12 shares node 13, since 12 is no longer the newest.
bool CQVLMediaQueue::StepPast(Reader& r, int64_t pos) {
  // A reader past the newest node stands on a placeholder, which the next append follows.
  if (pos == end() - 1) {
    CQVLStreamData* placeholder = NewPlaceholder();
    // On failure neither the queue nor the cursor has changed, so the same unit can be read again.
    if (placeholder == nullptr) {
      WEX_LOG_ERROR("error:memory allocation(%d)", 0);
      return false;
    }
    units_.push_back(placeholder);
  }
  r.cursor = pos + 1;
  return true;
}

// Takes a placeholder that PopFront set aside before allocating a new one. The result is null only
// when the spare list is empty and the allocation fails.
CQVLStreamData* CQVLMediaQueue::NewPlaceholder() {
  if (spare_placeholders_.empty()) return new (std::nothrow) CQVLStreamData(kMediaPlaceholder, 0);
  CQVLStreamData* placeholder = spare_placeholders_.back();
  spare_placeholders_.pop_back();
  return placeholder;
}

// Every kind other than video and audio selects the any-type reader, so public methods that must
// refuse bad types check them before coming here.
CQVLMediaQueue::Reader& CQVLMediaQueue::reader(uint32_t kind) {
  return kind == kMediaVideo ? video_ : kind == kMediaAudio ? audio_ : any_;
}

bool CQVLMediaQueue::Matches(const CQVLStreamData* unit, uint32_t kind) {
  return kind == kMediaAny ? !unit->is_placeholder() : unit->stream_type() == kind;
}

// Narrower than Matches: side units are left out, so their record times do not enter spans, rates
// or time-based positioning.
bool CQVLMediaQueue::IsTimed(const CQVLStreamData* unit, uint32_t type) {
  return Matches(unit, type) && !IsSideUnit(unit->record_attributes());
}

// Raising pos to base_ lets callers pass a position already trimmed away; the search then starts
// at the oldest node. The scan is linear, and kUnset means nothing matched.
int64_t CQVLMediaQueue::FirstFrom(int64_t pos, uint32_t kind, bool timed) const {
  for (int64_t p = std::max(pos, base_); p < end(); ++p) {
    if (timed ? IsTimed(at(p), kind) : Matches(at(p), kind)) return p;
  }
  return kUnset;
}

int64_t CQVLMediaQueue::LastOf(uint32_t kind, bool timed) const {
  for (int64_t p = end() - 1; p >= base_; --p) {
    if (timed ? IsTimed(at(p), kind) : Matches(at(p), kind)) return p;
  }
  return kUnset;
}

// The limits are tested before the append, so the queue may exceed its byte limit by the unit just
// added. One call removes at most one real unit, not as many as it would take to get back under
// the limit.
uint32_t CQVLMediaQueue::AddData(CQVLStreamData* unit) {
  if (unit == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kResultInvalidArgument;
  }
  Hold hold(lock_);
  int64_t first = 0;
  int64_t final = 0;
  // A byte limit of 0 switches this test off; the time limit still applies.
  bool over = byte_limit_ > 0 && byte_count_ >= byte_limit_;
  // The span is cut to whole seconds: with a limit of 60, a span of 59.9 s passes and 60.0 s
  // trims. If there is no timed video the call fails and only the byte limit counts. A successful
  // call also refreshes the two rates.
  if (_GetTimeInfo(kMediaVideo, &first, nullptr, &final) == 0 && Minus(final, first) / kTicksPerSecond >= time_limit_) {
    over = true;
  }
  if (over) _RemoveFront();

  int64_t q = 0;
  // Fails when the queue is empty or holds only placeholders; the unit is then accepted whatever
  // its sequence.
  if (GetFinalSeq(&q) == 0) {
    int64_t c = unit->record_sequence();
    // With newest sequence 100, a unit numbered 100 or lower is deleted here, while 103 is logged
    // as a gap and still appended. Sequences in the queue therefore strictly increase. The trim
    // above has already happened even when the unit is dropped.
    if (c <= q) {
      WEX_LOG_ERROR("error:sequence number is not in order(type=%d,q=%lld,c=%lld)", static_cast<int>(unit->stream_type()),
                    static_cast<long long>(q), static_cast<long long>(c));
      delete unit;
      return kMediaUnitDropped;
    }
    if (c != q + 1) {
      WEX_LOG_ERROR("error:sequence number is discontinuous(type=%d,q=%lld,c=%lld)",
                    static_cast<int>(unit->stream_type()), static_cast<long long>(q), static_cast<long long>(c));
    }
  }
  units_.push_back(unit);
  byte_count_ += unit->record_payload_length();
  return kResultOk;
}

// Requires a non-empty queue and does not touch the cursors; callers either run FixCursors
// afterwards or never go past a cursor. Raising base_ together with the pop keeps the numbers of
// the remaining nodes unchanged.
bool CQVLMediaQueue::PopFront() {
  CQVLStreamData* unit = units_.front();
  units_.pop_front();
  ++base_;
  byte_count_ = std::max<int64_t>(0, byte_count_ - unit->record_payload_length());
  bool placeholder = unit->is_placeholder();
  if (placeholder && spare_placeholders_.size() < kSparePlaceholders) {
    spare_placeholders_.push_back(unit);
  } else if (Pinned(unit)) {
    // Deleting it now would free the payload that a read is copying without the lock.
    removed_pinned_.push_back(unit);  // the reader copying it deletes it
  } else {
    delete unit;
  }
  return placeholder;
}

bool CQVLMediaQueue::FixCursors() {
  bool moved_media = false;
  const uint32_t kinds[] = {kMediaVideo, kMediaAudio, kMediaAny};
  for (uint32_t kind : kinds) {
    Reader& r = reader(kind);
    // The kUnset test is needed because -1 is also below base_: a reader that has not started must
    // stay unset rather than be treated as one that lost its node.
    if (r.cursor == kUnset || r.cursor >= base_) continue;
    int64_t found = FirstFrom(base_, kind, false);
    if (found != kUnset) {
      WEX_LOG_INFO("found new first data[%u](%zu,0x%08X)", kind, units_.size(), static_cast<uint32_t>(found));
      r.cursor = found;
    } else {
      WEX_LOG_WARN("error:not found new first data[%u](%zu)", kind, units_.size());
      // With no matching unit left the reader waits at the oldest node, from where later appends
      // are still found. In an empty queue there is no node to stand on, so it becomes unset.
      r.cursor = units_.empty() ? kUnset : base_;
    }
    if (kind != kMediaAny) moved_media = true;
  }
  return moved_media;
}

// Logs first whether a reader stands on the oldest node, since the positions change once the pops
// begin.
void CQVLMediaQueue::_RemoveFront() {
  if (units_.empty()) return;
  if (video_.cursor == base_ || audio_.cursor == base_ || any_.cursor == base_) {
    WEX_LOG_WARN("warning:queue overflow and head data gone(0x%08X)", static_cast<uint32_t>(base_));
  }
  for (;;) {
    int64_t removed = base_;
    bool placeholder = PopFront();
    bool under_cursor = video_.cursor == removed || audio_.cursor == removed || any_.cursor == removed;
    // Placeholders are removed along with the real unit behind them, except one a reader stands
    // on. If the front is such a placeholder followed by unit V, the loop stops before V, so the
    // reader that had caught up does not lose the unit it would read next.
    if (!placeholder || under_cursor || units_.empty()) break;
  }
  // When the video or audio reader lost its node, both are placed about 5 seconds into the queue,
  // so that the following trims do not overtake them at once. If no such position is found they
  // keep what FixCursors gave them.
  if (FixCursors()) _SetTimeBase(5000);
}

namespace {

// 0, or the refusal of a read's arguments.
uint32_t CheckRead(uint32_t type, const QVL_MEDIA_DATA_EX* out) {
  if (out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kResultInvalidArgument;
  }
  if (type != kMediaVideo && type != kMediaAudio && type != kMediaAny) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return kResultInvalidArgument;
  }
  return kResultOk;
}

}  // namespace

uint32_t CQVLMediaQueue::GetData(uint32_t type, QVL_MEDIA_DATA_EX* out) {
  if (uint32_t refused = CheckRead(type, out)) return refused;
  return Read(type, true, out);
}

// Holds no lock of its own: the caller's lock must cover the whole call, because the match is a
// position that another thread's trim could remove.
uint32_t CQVLMediaQueue::_GetData(uint32_t type, QVL_MEDIA_DATA_EX* out) {
  if (uint32_t refused = CheckRead(type, out)) return refused;
  uint32_t rc = kResultOk;
  const int64_t match = Locate(type, true, &rc);
  if (match == kUnset) return rc;
  return FinishRead(type, true, match, at(match)->ToMediaDataEx(out), out);
}

// A peek leaves cursor, floor and last-read values as they are, so repeating it gives the same
// unit while the queue is unchanged.
uint32_t CQVLMediaQueue::PeekVideoData(QVL_MEDIA_DATA_EX* out) { return out ? Read(kMediaVideo, false, out) : kResultInvalidArgument; }
uint32_t CQVLMediaQueue::PeekAudioData(QVL_MEDIA_DATA_EX* out) { return out ? Read(kMediaAudio, false, out) : kResultInvalidArgument; }
uint32_t CQVLMediaQueue::PeekAnyData(QVL_MEDIA_DATA_EX* out) { return out ? Read(kMediaAny, false, out) : kResultInvalidArgument; }

// The lock must be held, and the result is good only while it stays held. An unset or trimmed
// cursor starts from the oldest node.
int64_t CQVLMediaQueue::Locate(uint32_t kind, bool consume, uint32_t* rc) {
  *rc = kResultOk;
  if (units_.empty()) {
    WEX_LOG_WARN("error:media queue empty");
    *rc = kResultQueueEmpty;
    return kUnset;
  }
  Reader& r = reader(kind);
  int64_t match = FirstFrom(valid(r.cursor) ? r.cursor : base_, kind, false);
  // Passes over units at or below the floor set by ContinueAfter. With floor 120 and units 119,
  // 120 and 121, the result is 121. A consuming read moves its cursor along, a peek only moves its
  // local position, and the floor itself stays until FinishRead has delivered a unit.
  while (match != kUnset && r.floor != kUnset && at(match)->sequence() <= r.floor) {
    if (consume && !StepPast(r, match)) {
      *rc = kResultNoMemory;
      return kUnset;
    }
    match = FirstFrom(match + 1, kind, false);
  }
  if (match == kUnset) {
    WEX_LOG_DEBUG("error:no valid %s data", kind == kMediaAny ? "any" : KindName(kind));
    // Nothing up to the newest node matched, so the next read starts there instead of scanning the
    // same nodes again.
    if (consume) r.cursor = end() - 1;
    *rc = kResultQueueEmpty;
  }
  return match;
}

uint32_t CQVLMediaQueue::Read(uint32_t kind, bool consume, QVL_MEDIA_DATA_EX* out) {
  Hold hold(lock_);
  uint32_t rc = kResultOk;
  int64_t match = Locate(kind, consume, &rc);
  if (match == kUnset) return rc;
  CQVLStreamData* unit = at(match);
  // The payload is copied without the lock, so that appends go on meanwhile; the pin
  // keeps the unit alive if it leaves the queue during the copy.
  pins_.push_back(unit);
  {
    // Undoes one level of locking. Another thread may append, trim or read from here to the end of
    // the block, so positions found earlier must be checked again.
    Release release(lock_);
    rc = unit->ToMediaDataEx(out);
  }
  // Runs after the block has taken the lock back, and for failed copies too; otherwise the pin
  // would stay and a removed unit would never be deleted.
  Unpin(unit);
  // A peek returns the copy as it was taken, with no second look, because it changes no reader.
  if (rc == 0 && consume) {
    // The read counts as made now: if the reader moved meanwhile (another read of the
    // same type, a new time base, a trim), the unit it stands before now is read again
    // with the lock held.
    int64_t now = Locate(kind, consume, &rc);
    // Comparing positions is enough: nodes join only at the back and base_ only rises, so a number
    // is never given to a second node.
    if (now != match) {
      // The first payload is released before the second copy overwrites the record, or it would
      // leak. If nothing is left to read, the code from Locate is returned.
      QVL_FreeMediaDataEx(out);
      if (now == kUnset) return rc;
      match = now;
      rc = at(match)->ToMediaDataEx(out);
    }
  }
  return FinishRead(kind, consume, match, rc, out);
}

uint32_t CQVLMediaQueue::FinishRead(uint32_t kind, bool consume, int64_t match, uint32_t rc, QVL_MEDIA_DATA_EX* out) {
  // The record is written before the cursor moves, so a failed payload copy leaves the
  // unit for the next read.
  if (rc != 0) {
    WEX_LOG_ERROR("error[0x%08X]:set %s data", rc, kind == kMediaAny ? "any" : KindName(kind));
    return rc;
  }
  if (!consume) return kResultOk;
  const CQVLStreamData* unit = at(match);
  Reader& r = reader(kind);
  // Without a placeholder the reader cannot move, so the finished record is freed and the call
  // fails. Returning it would deliver the same unit again on the next read.
  if (!StepPast(r, match)) {
    QVL_FreeMediaDataEx(out);
    return kResultNoMemory;
  }
  r.last_number = unit->number();
  r.last_sequence = unit->sequence();
  // The unit taken lies above the floor and later ones have higher sequences, so the floor has
  // done its work.
  r.floor = kUnset;
  return kResultOk;
}

// Results are gathered in locals and written only once everything asked for was found. Callers
// rely on this: after a failure their variables still hold the values they were initialised with.
uint32_t CQVLMediaQueue::_GetTimeInfo(uint32_t type, int64_t* first, int64_t* current, int64_t* final) {
  if (type != kMediaVideo && type != kMediaAudio) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return kResultInvalidArgument;
  }
  Hold hold(lock_);
  if (units_.empty()) {
    WEX_LOG_WARN("error:media queue empty");
    return kResultQueueEmpty;
  }
  int64_t first_time = 0, first_number = 0, first_sequence = 0;
  if (first != nullptr) {
    int64_t p = FirstFrom(base_, type, true);
    if (p == kUnset) {
      WEX_LOG_WARN("error:[initial]not %s data", KindName(type));
      return kResultNoData;
    }
    first_time = at(p)->record_time1();
    first_number = at(p)->record_number();
    first_sequence = at(p)->sequence();
  }
  int64_t current_time = 0;
  if (current != nullptr) {
    // A video or audio reader that has no valid position falls back to the any-type reader's.
    int64_t cursor = valid(reader(type).cursor) ? reader(type).cursor : any_.cursor;
    if (!valid(cursor)) {
      WEX_LOG_ERROR("error:[current]no valid data");
      return kResultNoData;
    }
    int64_t p = cursor;
    // If the cursor stands on another type or a placeholder, the walk goes back to the nearest
    // earlier timed unit, so the time reported is that of media already passed, not of media to
    // come.
    if (!Matches(at(p), type)) {
      while (p >= base_ && !IsTimed(at(p), type)) --p;
    }
    if (p < base_) {
      WEX_LOG_ERROR("error:[current]not %s data", KindName(type));
      return kResultNoData;
    }
    current_time = at(p)->record_time1();
  }
  int64_t final_time = 0, final_number = 0, final_sequence = 0;
  if (final != nullptr) {
    int64_t p = LastOf(type, true);
    if (p == kUnset) {
      WEX_LOG_ERROR("error:[final]not %s data", KindName(type));
      return kResultNoData;
    }
    final_time = at(p)->record_time1();
    final_number = at(p)->record_number();
    final_sequence = at(p)->sequence();
  }
  if (first != nullptr) *first = first_time;
  if (current != nullptr) *current = current_time;
  if (final != nullptr) *final = final_time;
  // Needs a positive span, which also prevents a division by zero. A call that asks only for the
  // current time leaves both values 0 and the rates unchanged.
  if (final_time > first_time) {
    __int128 span = static_cast<__int128>(final_time) - first_time;
    // Numbers 100 to 250 over 50,000,000 ticks (5 s) give 150 * 10,000,000 / 50,000,000 = 30 per
    // second. The product is formed in 128 bits because it can exceed 64.
    frame_rate_.store(ToInt32((static_cast<__int128>(final_number) - first_number) * kTicksPerSecond / span),
                      std::memory_order_relaxed);
    sequence_rate_.store(ToInt32((static_cast<__int128>(final_sequence) - first_sequence) * kTicksPerSecond / span),
                         std::memory_order_relaxed);
  }
  return kResultOk;
}

// Moves only the video and audio cursors; the any-type reader stays where it is. When an error is
// returned, no cursor has moved.
uint32_t CQVLMediaQueue::_SetTimeBase(int32_t ms) {
  if (ms < 0) {
    WEX_LOG_ERROR("error:invalid argument(%d)", ms);
    return kResultInvalidArgument;
  }
  Hold hold(lock_);
  if (units_.empty()) {
    WEX_LOG_WARN("error:media queue empty");
    return kResultQueueEmpty;
  }
  int64_t first = 0;
  int64_t final = 0;
  // The result can be ignored: on failure both times stay 0, so the total is 0 and the
  // displacement is cut to 0 below.
  _GetTimeInfo(kMediaVideo, &first, nullptr, &final);
  double total = static_cast<double>(Minus(final, first)) / kTicksPerMs;
  WEX_LOG_INFO("total time=%f[ms],required time displacement=%f[ms]", total, static_cast<double>(ms));
  // A displacement longer than the queue is cut to its length, so 5000 ms asked of 3200.5 ms
  // becomes 3200 and the newest video unit can still satisfy it.
  if (ms > total) {
    WEX_LOG_INFO("time displacement rearrange(%f[ms]===>%f[ms])", static_cast<double>(ms), total);
    ms = total > 0 ? static_cast<int32_t>(total) : 0;
  }

  int64_t reference = kUnset;
  int64_t target = kUnset;
  for (int64_t p = base_; p < end(); ++p) {
    if (!IsTimed(at(p), kMediaVideo)) continue;
    // The first timed video unit is only the reference, never the target, so at least two are
    // needed. With units at 0, 2000 and 5040 ms and a displacement of 5000, the target is the
    // third.
    if (reference == kUnset) {
      reference = p;
    } else if (Minus(at(p)->record_time1(), at(reference)->record_time1()) / kTicksPerMs >= ms) {
      target = p;
      break;
    }
  }
  if (target == kUnset) {
    WEX_LOG_WARN("not found(0x%08x)", static_cast<uint32_t>(ms));
    return kResultTimeBaseNotFound;
  }
  auto is_key = [this](int64_t p) {
    return at(p)->stream_type() == kMediaVideo && (at(p)->record_attributes() & kMediaKeyFrame) != 0;
  };
  int64_t key = kUnset;
  // Searches backwards first, so the reader starts at or before the requested time if a key frame
  // is there. Only when none is held that far back does the search go forward.
  for (int64_t p = target; p >= base_; --p) {
    if (is_key(p)) {
      key = p;
      break;
    }
  }
  if (key == kUnset) {
    WEX_LOG_DEBUG("retry to find key frame from 0x%08x", static_cast<uint32_t>(target));
    for (int64_t p = target + 1; p < end(); ++p) {
      if (is_key(p)) {
        key = p;
        break;
      }
    }
  }
  // This position stands if the queue holds no key frame at all.
  video_.cursor = audio_.cursor = target;
  if (key != kUnset) {
    WEX_LOG_DEBUG("key frame found at 0x%08x", static_cast<uint32_t>(key));
    video_.cursor = key;
    // Audio starts at the first audio unit from the key frame on, to stay beside the video. If
    // there is none yet, it waits at the key frame's node.
    int64_t audio = FirstFrom(key, kMediaAudio, false);
    audio_.cursor = audio != kUnset ? audio : key;
  }
  return kResultOk;
}

// Without kOpModeNoFloors a request below 60 s, or 30 s in relay mode, is raised to that floor.
// Raising the limit just stores it; lowering it trims at once.
void CQVLMediaQueue::SetTimeLimit(int32_t seconds) {
  if ((op_mode_ & kOpModeNoFloors) == 0) seconds = std::max(seconds, TimeLimitFloor(op_mode_));
  seconds = std::min(seconds, kMediaTimeLimitCeiling);
  Hold hold(lock_);
  if (seconds >= time_limit_) {
    time_limit_ = seconds;
    return;
  }
  int64_t first = 0;
  int64_t final = 0;
  if (_GetTimeInfo(kMediaVideo, &first, nullptr, &final) != 0) {
    time_limit_ = seconds;
    return;
  }
  int64_t span = Minus(final, first) / kTicksPerSecond;
  if (span > seconds) {
    // With a span of 100 s and a new limit of 60, the excess is 40. A video reader within the
    // first 40 s is moved to about 41 s, and the front is then trimmed up to the first timed video
    // unit at 39 s or later.
    int64_t excess = span - seconds;
    // A reader that has not started yet reads from the oldest unit.
    int64_t current = first;
    // A failure leaves current equal to first, which counts as standing at the very front, so the
    // readers are moved.
    _GetTimeInfo(kMediaVideo, nullptr, &current, nullptr);
    if (Minus(current, first) / kTicksPerSecond <= excess) {
      _SetTimeBase(static_cast<int32_t>(std::min<int64_t>((excess + 1) * 1000, std::numeric_limits<int32_t>::max())));
    }
    while (!units_.empty()) {
      const CQVLStreamData* oldest = at(base_);
      // Compares with the saved time of the former oldest unit, which may already have been
      // deleted by this loop.
      if (IsTimed(oldest, kMediaVideo) && Minus(oldest->record_time1(), first) / kTicksPerSecond >= excess - 1) break;
      PopFront();
    }
    // PopFront leaves cursors alone, so those still below the new front, such as one on an earlier
    // key frame, are repaired once here.
    FixCursors();
  }
  time_limit_ = seconds;
}

void CQVLMediaQueue::SetDataLimit(int64_t bytes) {
  if ((op_mode_ & kOpModeNoFloors) == 0) {
    // The floor is applied before the clamp. Only with kOpModeNoFloors can the limit reach 0, and
    // a negative request then becomes 0.
    bytes = std::max(bytes, (op_mode_ & kOpModeRelay) != 0 ? kMediaByteLimitRelayFloor : kMediaByteLimitFloor);
  }
  bytes = std::clamp<int64_t>(bytes, 0, kMediaByteLimitCeiling);
  Hold hold(lock_);
  // Trims through _RemoveFront, so a reader whose node goes is logged and moved on. Raising the
  // limit removes nothing.
  if (bytes < byte_limit_) {
    while (byte_count_ > bytes && !units_.empty()) _RemoveFront();
  }
  byte_limit_ = bytes;
}

void CQVLMediaQueue::ClearPast() {
  Hold hold(lock_);
  // Does nothing until both the video and the audio reader have a position, since one that has not
  // started would still read from the oldest node.
  if (units_.empty() || !valid(video_.cursor) || !valid(audio_.cursor)) return;
  int64_t stop = std::min(video_.cursor, audio_.cursor);
  // The any-type reader holds nodes back only once it has a position. Stopping at the lowest
  // cursor means none falls below base_, so FixCursors is not needed.
  if (valid(any_.cursor)) stop = std::min(stop, any_.cursor);
  while (base_ < stop) PopFront();
}

uint32_t CQVLMediaQueue::GetValidCount(uint32_t type) {
  if (type != kMediaVideo && type != kMediaAudio) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return 0;
  }
  Hold hold(lock_);
  if (units_.empty()) return 0;
  int64_t cursor = valid(reader(type).cursor) ? reader(type).cursor : any_.cursor;
  if (!valid(cursor)) return 0;
  int64_t from = FirstFrom(cursor, type, false);
  int64_t last = LastOf(type, false);
  if (from == kUnset || last == kUnset) {
    WEX_LOG_DEBUG("error:no valid data");
    return 0;
  }
  // This is a difference of record numbers, not a count of nodes: from 10 to 15 it gives 5, a
  // single remaining unit gives 0, and missing numbers are included. Unsigned arithmetic wraps
  // instead of overflowing.
  return static_cast<uint32_t>(static_cast<uint64_t>(at(last)->record_number()) -
                               static_cast<uint64_t>(at(from)->record_number()));
}

// Answers in 100 ns ticks how much timed media lies between the reader and the newest unit. A
// reader without a position is measured from the any-type reader, or else from the oldest node.
int64_t CQVLMediaQueue::GetQueueTimeGap(uint32_t type) {
  if (type != kMediaVideo && type != kMediaAudio) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return 0;
  }
  Hold hold(lock_);
  if (units_.empty()) return 0;
  int64_t start = valid(reader(type).cursor) ? reader(type).cursor : valid(any_.cursor) ? any_.cursor : base_;
  int64_t from = FirstFrom(start, type, true);
  int64_t last = LastOf(type, true);
  if (from == kUnset || last == kUnset) return 0;
  return Minus(at(last)->record_time1(), at(from)->record_time1());
}

uint32_t CQVLMediaQueue::GetFirstSeq(int64_t* sequence) {
  if (sequence == nullptr) return kResultInvalidArgument;
  Hold hold(lock_);
  if (units_.empty()) return kResultQueueEmpty;
  int64_t p = FirstFrom(base_, kMediaAny, false);
  // Reached when only placeholders are left, which is reported differently from an empty queue.
  if (p == kUnset) return kResultNoData;
  *sequence = at(p)->sequence();
  return kResultOk;
}

uint32_t CQVLMediaQueue::GetFinalSeq(int64_t* sequence) {
  if (sequence == nullptr) return kResultInvalidArgument;
  Hold hold(lock_);
  if (units_.empty()) return kResultQueueEmpty;
  int64_t p = LastOf(kMediaAny, false);
  if (p == kUnset) return kResultNoData;
  *sequence = at(p)->sequence();
  return kResultOk;
}

// Returns the unit's number and hands its sequence out through the pointer. On the paths that
// return 0 the sequence is left unwritten.
int64_t CQVLMediaQueue::GetCurSeq(uint32_t type, int64_t* sequence, uint32_t attribute_mask) {
  if (type != kMediaVideo && type != kMediaAudio && type != kMediaAny) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return 0;
  }
  Hold hold(lock_);
  int64_t cursor = valid(reader(type).cursor) ? reader(type).cursor : any_.cursor;
  if (!valid(cursor)) return 0;
  int64_t p = FirstFrom(cursor, type, false);
  if (p == kUnset) {
    WEX_LOG_ERROR("error:no available data");
    return 0;
  }
  int64_t result = at(p)->number();
  if (sequence != nullptr) *sequence = at(p)->sequence();
  if (attribute_mask != 0) {
    // A mask containing the key frame bit searches video units whatever type was asked for. If no
    // unit from the cursor on carries a wanted attribute, the answer stays the reader's next unit.
    uint32_t kind = (attribute_mask & kMediaKeyFrame) != 0 ? kMediaVideo : type;
    for (int64_t q = p; q < end(); ++q) {
      const CQVLStreamData* unit = at(q);
      if (IsTimed(unit, kind) && (unit->record_attributes() & attribute_mask) != 0) {
        WEX_LOG_INFO("I got it");
        result = unit->number();
        if (sequence != nullptr) *sequence = unit->sequence();
        break;
      }
    }
  }
  return result;
}

int64_t CQVLMediaQueue::GetCurTime(uint32_t type) {
  if (type != kMediaVideo && type != kMediaAny) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return 0;
  }
  Hold hold(lock_);
  int64_t cursor = type == kMediaVideo && valid(video_.cursor) ? video_.cursor : any_.cursor;
  if (!valid(cursor)) return 0;
  // Only a placeholder is skipped. Otherwise the time comes from the node under the cursor, even
  // if its type differs from the one asked for.
  int64_t p = at(cursor)->is_placeholder() ? FirstFrom(cursor, type, false) : cursor;
  return p == kUnset ? 0 : at(p)->record_time1();
}

int64_t CQVLMediaQueue::GetFinalTime(uint32_t type) {
  if (type != kMediaAudio && type != kMediaAny) {
    WEX_LOG_ERROR("error:invalid data type(0x%X)", type);
    return 0;
  }
  Hold hold(lock_);
  if (units_.empty()) return 0;
  int64_t p = LastOf(type, true);
  return p == kUnset ? 0 : at(p)->record_time1();
}

// Needs the lock held by the caller, as the position it gives is used afterwards. With sequences
// 100 to 200 held, a request for 50 starts at the oldest node, and 201 succeeds with kUnset,
// meaning there is nothing to copy yet.
bool CQVLMediaQueue::Supply(int64_t start_sequence, uint32_t stream_mask, bool from_key_frame, int64_t* start) {
  WEX_LOG_INFO("start:init=%lld,stream=0x%08X", static_cast<long long>(start_sequence), stream_mask);
  int64_t first = 0;
  int64_t final = 0;
  if (units_.empty() || GetFirstSeq(&first) != 0 || GetFinalSeq(&final) != 0) {
    WEX_LOG_ERROR("error:media queue empty");
    return false;
  }
  if (start_sequence < first) {
    WEX_LOG_INFO("maybe discontinuous(%lld===>%lld)", static_cast<long long>(first), static_cast<long long>(start_sequence));
    *start = base_;
    return true;
  }
  if (start_sequence > final) {
    WEX_LOG_INFO("maybe overlapped(%lld===>%lld)", static_cast<long long>(final), static_cast<long long>(start_sequence));
    *start = kUnset;
    return true;
  }
  // Moves the start back to the newest key frame at or before it: a request for 150 with key
  // frames at 140 and 180 starts at 140. Without one the requested start is kept.
  if (from_key_frame) {
    for (int64_t p = end() - 1; p >= base_; --p) {
      const CQVLStreamData* unit = at(p);
      if (unit->stream_type() == kMediaVideo && (unit->record_attributes() & kMediaKeyFrame) != 0 &&
          unit->sequence() <= start_sequence) {
        start_sequence = unit->sequence();
        break;
      }
    }
  }
  for (int64_t p = base_; p < end(); ++p) {
    // Uses "at least" rather than "equal", because gaps in the sequence are allowed and the exact
    // unit may not be held.
    if (!at(p)->is_placeholder() && at(p)->sequence() >= start_sequence) {
      *start = p;
      return true;
    }
  }
  return false;
}

// With 4 sub-streams, sequence 13 belongs to sub-stream 1 and passes if bit 1 of the mask is set.
// A count below 1 selects nothing, which also avoids dividing by zero.
bool CQVLMediaQueue::Selected(const CQVLStreamData* unit, uint32_t stream_mask, int32_t substreams) const {
  if (unit->is_placeholder() || substreams < 1) return false;
  // The full mask passes every sub-stream, including those numbered 32 and up that the mask has no
  // bit for.
  if (stream_mask == 0xFFFFFFFFu) return true;
  int64_t substream = unit->sequence() % substreams;
  return substream >= 0 && substream < 32 && ((stream_mask >> substream) & 1) != 0;
}

bool CQVLMediaQueue::AddHeadQueueList(int64_t start_sequence, uint32_t stream_mask, UnitDeque* destination,
                                      uint32_t maximum, int32_t substreams, bool from_key_frame) {
  if (destination == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return false;
  }
  Hold hold(lock_);
  int64_t start = kUnset;
  if (!Supply(start_sequence, stream_mask, from_key_frame, &start)) return false;
  // An unset start means the receiver is already up to date and counts as success, whereas a copy
  // that yields no unit returns false.
  return start == kUnset || _CopyQueueHead(destination, start, stream_mask, maximum, substreams);
}

bool CQVLMediaQueue::SupplementQueueEx(int64_t start_sequence, uint32_t stream_mask, UnitDeque* destination,
                                       uint32_t maximum, int32_t substreams, bool from_key_frame) {
  if (destination == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return false;
  }
  Hold hold(lock_);
  int64_t start = kUnset;
  if (!Supply(start_sequence, stream_mask, from_key_frame, &start)) return false;
  return start == kUnset || _CopyQueue(destination, start, stream_mask, maximum, substreams);
}

bool CQVLMediaQueue::SupplementMediaQueue(int64_t start_sequence, CQVLMediaQueue* destination, int32_t substreams) {
  // Copying into itself is refused, as the loop would be appending to the deque it walks.
  if (destination == nullptr || destination == this) {
    WEX_LOG_ERROR("error:invalid argument(%s)", destination == nullptr ? "null" : "self");
    return false;
  }
  // The source lock stays held while the destination takes its own inside size and AddData, so two
  // queues must never supply each other at the same time.
  Hold hold(lock_);
  int64_t start = kUnset;
  if (!Supply(start_sequence, 0xFFFFFFFFu, false, &start)) return false;
  return start == kUnset || _CopyMediaQueue(destination, start, substreams);
}

bool CQVLMediaQueue::_CopyQueue(UnitDeque* destination, int64_t start, uint32_t stream_mask, uint32_t maximum,
                                int32_t substreams) {
  if (destination == nullptr || !valid(start)) return false;
  uint32_t copied = 0;
  for (int64_t p = start; p < end(); ++p) {
    if (!Selected(at(p), stream_mask, substreams)) continue;
    // The maximum covers units already in the destination, not just those added by this call.
    if (destination->size() >= maximum) {
      WEX_LOG_WARN("error:queue overflow(%u)", maximum);
      break;
    }
    auto* copy = new (std::nothrow) CQVLStreamData(*at(p));
    // A unit that cannot be copied is skipped and the run goes on, so the destination may have
    // gaps. Whoever holds the destination owns the copies.
    if (copy == nullptr || !copy->valid()) {
      delete copy;
      continue;
    }
    destination->push_back(copy);
    ++copied;
  }
  WEX_LOG_INFO("end:cnt=%u", copied);
  return copied > 0;
}

bool CQVLMediaQueue::_CopyQueueHead(UnitDeque* destination, int64_t start, uint32_t stream_mask, uint32_t maximum,
                                    int32_t substreams) {
  if (destination == nullptr || !valid(start)) return false;
  // Copies are collected first and inserted in one go, which keeps queue order at the front;
  // pushing them to the front one by one would reverse them.
  std::vector<CQVLStreamData*> copies;
  for (int64_t p = start; p < end(); ++p) {
    if (!Selected(at(p), stream_mask, substreams)) continue;
    if (destination->size() + copies.size() >= maximum) {
      WEX_LOG_WARN("error:queue overflow(%u)", maximum);
      break;
    }
    auto* copy = new (std::nothrow) CQVLStreamData(*at(p));
    if (copy == nullptr || !copy->valid()) {
      delete copy;
      continue;
    }
    copies.push_back(copy);
  }
  destination->insert(destination->begin(), copies.begin(), copies.end());
  WEX_LOG_INFO("end:cnt=%zu", copies.size());
  return !copies.empty();
}

bool CQVLMediaQueue::_CopyMediaQueue(CQVLMediaQueue* destination, int64_t start, int32_t substreams) {
  if (destination == nullptr || destination == this || !valid(start)) return false;
  uint32_t copied = 0;
  for (int64_t p = start; p < end(); ++p) {
    if (!Selected(at(p), 0xFFFFFFFFu, substreams)) continue;
    // The bound counts nodes, so placeholders in the destination use it up too.
    if (destination->size() >= kMediaSupplyBound) {
      WEX_LOG_WARN("error:queue overflow(%u)", kMediaSupplyBound);
      break;
    }
    auto* copy = new (std::nothrow) CQVLStreamData(*at(p));
    if (copy == nullptr || !copy->valid()) {
      delete copy;
      continue;
    }
    // AddData takes the copy over in either case: it deletes one whose sequence is not above the
    // destination's newest. Such a copy must not be touched again and is not counted.
    if (destination->AddData(copy) == kResultOk) ++copied;
  }
  WEX_LOG_INFO("end:cnt=%u", copied);
  return copied > 0;
}

int32_t CQVLMediaQueue::time_limit() {
  Hold hold(lock_);
  return time_limit_;
}
int64_t CQVLMediaQueue::byte_limit() {
  Hold hold(lock_);
  return byte_limit_;
}
int64_t CQVLMediaQueue::byte_count() {
  Hold hold(lock_);
  return byte_count_;
}
size_t CQVLMediaQueue::size() {
  Hold hold(lock_);
  return units_.size();
}
// Stays 0 until the reader consumes a unit or ContinueAfter sets it.
int64_t CQVLMediaQueue::last_number(uint32_t type) {
  Hold hold(lock_);
  return reader(type).last_number;
}
int64_t CQVLMediaQueue::last_sequence(uint32_t type) {
  Hold hold(lock_);
  return reader(type).last_sequence;
}
// Leaves the cursor where it is; the floor takes effect in the next Locate. After a call with
// sequence 500 the reader passes over units up to 500 and delivers the first one above it.
void CQVLMediaQueue::ContinueAfter(uint32_t type, int64_t sequence, int64_t number) {
  Hold hold(lock_);
  Reader& r = reader(type);
  r.last_sequence = sequence;
  r.last_number = number;
  r.floor = sequence;
}

}  // namespace qvl
