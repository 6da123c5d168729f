#include "segment/segment_builder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "memory/memory_pool.h"
#include "segment/proven_peers.h"
#include "util/hex.h"

namespace vesk {

namespace {

constexpr uint32_t kWholeSegmentEnd = 0xFFFFFFFF;

// Where a spot check looks: a peer cannot know it in advance.
uint64_t RandomOffset(uint64_t last_start) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, last_start)(generator);
}

const RangePairs kWholeSegment = {{0, kWholeSegmentEnd}};

// Whether every range of `wanted` lies inside one range of `answered`.
bool Covers(const RangePairs& answered, const RangePairs& wanted) {
  for (const auto& range : wanted) {
    const bool inside = std::any_of(answered.begin(), answered.end(), [&range](const auto& got) {
      return got.first <= range.first && range.second <= got.second;
    });
    if (!inside) return false;
  }
  return true;
}

void AddOnce(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

RangePairs SpotCheckRanges(uint32_t size, const std::function<uint64_t(uint64_t)>& random) {
  if (size == 0) return {};
  const uint64_t wanted = std::max<uint64_t>(kSpotCheckBytes, uint64_t{size} / kSpotCheckShare);
  if (wanted >= size) return {{0, size - 1}};
  // One range in each stretch; the last stretch takes what the division leaves.
  const uint64_t stretch = uint64_t{size} / kSpotCheckRanges;
  const uint64_t length = std::max<uint64_t>(1, wanted / kSpotCheckRanges);
  RangePairs ranges;
  for (uint32_t i = 0; i < kSpotCheckRanges; ++i) {
    const uint64_t begin = i * stretch;
    const uint64_t end = i + 1 == kSpotCheckRanges ? size : begin + stretch;  // exclusive
    const uint64_t count = std::min(length, end - begin);
    const uint64_t first = begin + random(end - begin - count);
    ranges.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(first + count - 1));
  }
  return ranges;
}

SegmentBuilder::SegmentBuilder(std::shared_ptr<SegmentContext> context, MemoryPool* pool, uint32_t budget,
                               wex::SteadyClock clock, ProvenPeers* proven)
    : context_(std::move(context)), proven_(proven), pool_(pool), budget_(budget), clock_(std::move(clock)) {
  segment_ = FreshSegment();
  last_activity_ = Now();
}

SegmentBuilder::~SegmentBuilder() { EndTrial(nullptr); }

std::unique_ptr<Segment> SegmentBuilder::FreshSegment() const {
  return std::make_unique<Segment>(context_->index, context_->duration, pool_);
}

bool SegmentBuilder::Initialize(uint32_t piece_count, uint32_t piece_size, uint32_t delay_ms) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (state_ == BuilderState::Empty) {
    pieces_.emplace(piece_count);
    senders_.assign(piece_count, {});
    piece_size_ = piece_size;
    return true;
  }
  if (state_ == BuilderState::Completed && !settling_ && IdleFor(delay_ms)) {
    segment_ = FreshSegment();
    pieces_.emplace(piece_count);
    senders_.assign(piece_count, {});
    piece_size_ = piece_size;
    state_ = BuilderState::Empty;
    origin_requested_ = false;
    return true;
  }
  return false;
}

bool SegmentBuilder::AllocateIfEmpty() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  return AllocateLocked();
}

bool SegmentBuilder::AllocateLocked() {
  if (state_ != BuilderState::Empty) return true;
  if (!segment_ || pool_ == nullptr) return false;
  uint32_t size = context_->size.load();
  uint8_t* data = pool_->Allocate(size);
  if (data == nullptr) return false;
  segment_->data = data;
  segment_->size = size;
  state_ = BuilderState::Allocated;
  return true;
}

std::unique_ptr<Segment> SegmentBuilder::TakeSegment() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  return std::move(segment_);
}

bool SegmentBuilder::BeginWrite(BuildResult& result) {
  last_activity_ = Now();
  switch (state_) {
    case BuilderState::Completed:
      result.completed = true;
      result.finished = true;
      return false;
    case BuilderState::Failed:
      result.finished = true;
      return false;
    case BuilderState::Checking:
      return false;
    case BuilderState::Allocated:
    case BuilderState::Receiving:
      return segment_ != nullptr && segment_->data != nullptr;
    case BuilderState::Empty:
      break;
  }
  return false;
}

void SegmentBuilder::FinishWrite(BuildResult& result, bool all_present) {
  result.accepted = true;
  state_ = BuilderState::Receiving;
  if (!all_present) return;
  switch (Verify(result)) {
    case Verdict::kFail:
      KeepSuspects();
      result.finished = true;
      state_ = BuilderState::Failed;
      return;
    case Verdict::kCheck:
      BeginSpotCheck(result);
      return;
    case Verdict::kPass:
      JudgeSuspects(result, segment_->data, segment_->size);
      if (proven_ != nullptr && context_->checksum_trust() == Trust::Trusted) proven_->Prove(Senders());
      result.finished = true;
      state_ = BuilderState::Completed;
      result.completed = true;
      result.segment = std::move(segment_);
      return;
  }
}

std::vector<std::string> SegmentBuilder::Senders() const {
  std::vector<std::string> senders;
  for (const std::string& sender : senders_) AddOnce(senders, sender);
  return senders;
}

RangePairs SegmentBuilder::PlanCheck() {
  const std::vector<std::string> senders = Senders();
  if (proven_ == nullptr || proven_->AllProven(senders)) return SpotCheckRanges(segment_->size, RandomOffset);
  // Others wait for a trial only where the origin can be asked: the host located it.
  if (context_->located() && proven_->StartTrial(senders)) {
    trial_ = senders;
    return kWholeSegment;
  }
  // The reader waits no longer than the origin's answer.
  if (origin_requested_) return kWholeSegment;
  return {};
}

void SegmentBuilder::OnOriginRequested() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  origin_requested_ = true;
  if (state_ == BuilderState::Checking && spot_.empty()) spot_ = PlanCheck();
}

void SegmentBuilder::EndTrial(BuildResult* result) {
  if (trial_.empty()) return;
  if (proven_ != nullptr) proven_->EndTrial(trial_);
  trial_.clear();
  if (result != nullptr) result->trial_ended = true;
}

void SegmentBuilder::BeginSpotCheck(BuildResult& result) {
  spot_ = PlanCheck();
  state_ = BuilderState::Checking;
  result.accepted = true;
  if (!spot_.empty()) result.spot_check = spot_;
}

std::optional<RangePairs> SegmentBuilder::Replan() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (state_ != BuilderState::Checking || !spot_.empty()) return std::nullopt;
  spot_ = PlanCheck();
  if (spot_.empty()) return std::nullopt;
  return spot_;
}

void SegmentBuilder::PassSpotCheck(BuildResult& result, bool whole) {
  if (whole) {
    // Every byte is the origin's: the checksum is proven, and so are the senders, and the
    // bytes can judge the pieces of an earlier failure.
    result.liars = context_->Settle(checked_checksum_, segment_->size);
    if (proven_ != nullptr) proven_->Prove(Senders());
    JudgeSuspects(result, segment_->data, segment_->size);
  } else {
    context_->SetChecked(checked_checksum_, segment_->size);
  }
  EndTrial(&result);
  state_ = BuilderState::Completed;
  result.accepted = true;
  result.finished = true;
  result.completed = true;
  result.segment = std::move(segment_);
}

void SegmentBuilder::FinishSpotCheck(BuildResult& result, const uint8_t* data, const RangePairs& ranges,
                                     uint64_t total) {
  const uint64_t size = segment_->size;
  const RangePairs all = {{0, static_cast<uint32_t>(size - 1)}};
  // Nothing was asked yet (the check waits): an answer to an older request counts only
  // when it holds all of the segment, as a whole comparison.
  if (spot_.empty() && !Covers(ranges, all)) return;
  const bool whole = spot_.empty() || spot_ == kWholeSegment;
  // An answer that leaves out part of what was asked proves nothing either way.
  if (total == size && !Covers(ranges, whole ? all : spot_)) return;
  bool same = !ranges.empty() && data != nullptr;
  uint64_t offset = 0;
  for (const auto& [first, last] : ranges) {
    if (!same) break;
    const uint64_t count = uint64_t{last} - first + 1;
    same = first <= last && last < size && std::memcmp(segment_->data + first, data + offset, count) == 0;
    offset += count;
  }
  if (same && total == size) {
    PassSpotCheck(result, whole);
    return;
  }
  // Bytes or size not the origin's: those who announced them lied, and the segment
  // comes whole from the origin, at the size the origin gave. An answer without a total
  // blames nobody yet; the origin's copy will tell.
  if (!same || total != 0) result.liars = context_->ClaimantsOf(checked_checksum_);
  context_->disputed = true;
  context_->ForgetChecksum();
  if (total != 0 && total <= kWholeSegmentEnd) {
    context_->size = static_cast<uint32_t>(total);
    context_->size_trust = Trust::Trusted;
  }
  KeepSuspects();
  EndTrial(&result);
  DropBytes();
  result.accepted = true;
  result.origin_copy_needed = true;
}

void SegmentBuilder::KeepSuspects() {
  if (!pieces_ || !segment_ || segment_->data == nullptr) return;
  // Two rounds of pieces at most: enough to name the senders of a bad segment and of
  // its retry.
  const size_t bound = 2 * size_t{pieces_->count()};
  for (uint32_t piece = 0; piece < senders_.size() && suspects_.size() < bound; ++piece) {
    if (senders_[piece].empty() || !pieces_->Has(piece)) continue;
    const uint32_t length = PieceLength(piece);
    if (length == 0) continue;
    suspects_.push_back(
        {piece, senders_[piece], HexDigest("md5", segment_->data + uint64_t{piece} * piece_size_, length)});
  }
}

void SegmentBuilder::JudgeSuspects(BuildResult& result, const uint8_t* data, uint64_t size) {
  std::vector<std::string> liars;
  for (const Suspect& suspect : suspects_) {
    const uint64_t offset = uint64_t{suspect.piece} * piece_size_;
    if (data == nullptr || piece_size_ == 0 || offset >= size) continue;
    const uint64_t length = std::min<uint64_t>(piece_size_, size - offset);
    if (HexDigest("md5", data + offset, length) != suspect.digest) AddOnce(liars, suspect.sender);
  }
  suspects_.clear();
  if (proven_ != nullptr) proven_->Forget(liars);
  for (std::string& liar : liars) AddOnce(result.liars, std::move(liar));
}

void SegmentBuilder::DropBytes() {
  segment_ = FreshSegment();
  pieces_.reset();
  senders_.clear();
  state_ = BuilderState::Empty;
  peer_bytes_ = false;
  checked_checksum_.clear();
}

bool SegmentBuilder::ResetForOrigin() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (state_ == BuilderState::Completed) {
    if (context_->checksum_trust() != Trust::Checked) return false;
    settling_ = true;
    return true;
  }
  if (state_ == BuilderState::Checking) KeepSuspects();
  EndTrial(nullptr);
  DropBytes();
  return true;
}

bool SegmentBuilder::WaitsForOrigin() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return (state_ == BuilderState::Checking && !spot_.empty()) || settling_ ||
         (context_->disputed.load() && state_ != BuilderState::Completed);
}

void SegmentBuilder::Settle(BuildResult& result, const uint8_t* data, uint32_t length) {
  settling_ = false;
  result.accepted = true;
  const std::string digest = HexDigest("md5", data, length);
  const std::string went_out = context_->checksum();
  if (digest.empty()) return;
  // Whoever announced other bytes than the origin's lied: those who disputed the segment
  // that went out, or those who announced it when it was not the origin's.
  result.liars = context_->Settle(digest, length);
  if (digest == went_out) return;
  // The origin's copy takes the place of the segment that went out.
  std::unique_ptr<Segment> replacement = FreshSegment();
  uint8_t* copy = pool_ != nullptr ? pool_->Allocate(length) : nullptr;
  if (copy == nullptr && length != 0) return;
  if (length != 0) std::memcpy(copy, data, length);
  replacement->data = copy;
  replacement->size = length;
  result.segment = std::move(replacement);
  result.corrected = true;
  result.completed = true;
  result.finished = true;
}

uint32_t SegmentBuilder::PieceLength(uint32_t piece) const {
  uint64_t offset = uint64_t{piece} * piece_size_;
  uint64_t size = segment_->size;
  if (offset >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(piece_size_, size - offset));
}

BuildResult SegmentBuilder::AddPiece(uint32_t piece, const uint8_t* data, uint32_t length, const std::string& sender) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  BuildResult result;
  if (context_->disputed.load() || !BeginWrite(result)) return result;
  if (!pieces_ || piece >= pieces_->count() || piece_size_ == 0 || data == nullptr) return result;
  // The first copy of a piece stays: a second one would write over bytes another sender
  // is answerable for.
  if (pieces_->Has(piece)) return result;
  uint32_t expected = PieceLength(piece);
  if (expected == 0 || length != expected) return result;
  std::memcpy(segment_->data + uint64_t{piece} * piece_size_, data, length);
  pieces_->Set(piece);
  if (piece < senders_.size()) senders_[piece] = sender;
  peer_bytes_ = true;
  FinishWrite(result, pieces_->Complete());
  return result;
}

BuildResult SegmentBuilder::AddRanges(const uint8_t* data, uint32_t length, const RangePairs& ranges,
                                      uint64_t total) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  BuildResult result;
  uint64_t covered_bytes = 0;
  for (const auto& [first, last] : ranges) {
    if (first > last) return result;
    covered_bytes += uint64_t{last} - first + 1;
  }
  if (ranges.empty() || covered_bytes > length || data == nullptr) return result;
  if (state_ == BuilderState::Checking) {
    last_activity_ = Now();
    FinishSpotCheck(result, data, ranges, total);
    return result;
  }
  if (!BeginWrite(result)) return result;
  const uint64_t size = segment_->size;
  for (const auto& range : ranges) {
    if (range.second >= size) return result;
  }

  uint64_t offset = 0;
  for (const auto& [first, last] : ranges) {
    uint64_t count = uint64_t{last} - first + 1;
    std::memcpy(segment_->data + first, data + offset, count);
    offset += count;
  }
  // The origin wrote over these bytes: no sender answers for a piece they touch.
  if (piece_size_ != 0)
    for (const auto& [first, last] : ranges)
      for (uint64_t piece = first / piece_size_; piece <= last / piece_size_ && piece < senders_.size(); ++piece)
        senders_[piece].clear();

  // What the ranges cover together, so that pieces split across neighbouring ranges count.
  RangePairs covered(ranges);
  std::sort(covered.begin(), covered.end());
  RangePairs merged;
  for (const auto& range : covered) {
    if (!merged.empty() && uint64_t{range.first} <= uint64_t{merged.back().second} + 1) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }

  bool all_present = false;
  if (pieces_ && piece_size_ != 0) {
    for (const auto& [first, last] : merged) {
      for (uint64_t piece = (uint64_t{first} + piece_size_ - 1) / piece_size_; piece < pieces_->count(); ++piece) {
        uint64_t piece_end = std::min<uint64_t>((piece + 1) * piece_size_, size);  // exclusive
        if (piece_end == 0 || piece_end - 1 > last) break;
        pieces_->Set(static_cast<uint32_t>(piece));
      }
    }
    all_present = pieces_->Complete();
  } else {
    // No piece map yet: only a full cover completes the segment.
    all_present = merged.size() == 1 && merged.front().first == 0 && uint64_t{merged.front().second} + 1 == size;
  }
  FinishWrite(result, all_present);
  return result;
}

BuildResult SegmentBuilder::AddData(const uint8_t* data, uint32_t length) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  BuildResult result;
  if (data == nullptr && length != 0) return result;
  if (state_ == BuilderState::Completed && settling_) {
    last_activity_ = Now();
    Settle(result, data, length);
    return result;
  }
  if (state_ == BuilderState::Checking) {
    last_activity_ = Now();
    if (length == segment_->size && (length == 0 || std::memcmp(segment_->data, data, length) == 0)) {
      PassSpotCheck(result, true);
      return result;
    }
    result.liars = context_->ClaimantsOf(checked_checksum_);
    context_->disputed = true;
    context_->ForgetChecksum();
    KeepSuspects();
    EndTrial(&result);
    DropBytes();
  } else if (state_ == BuilderState::Failed) {
    DropBytes();  // the origin's copy is the way out of a failed build
  }
  // The origin's size is the segment's: a buffer laid out for a size a peer announced
  // makes way for one of the origin's.
  if (state_ != BuilderState::Completed && segment_ && segment_->data != nullptr && length != segment_->size &&
      length == context_->size.load()) {
    DropBytes();
  }
  if (!AllocateLocked() || !BeginWrite(result)) return result;
  // A shorter block would leave part of the buffer unwritten yet counted as present.
  if (length != segment_->size) return result;
  if (length != 0) std::memcpy(segment_->data, data, length);
  if (pieces_) pieces_->SetAll();
  senders_.assign(senders_.size(), {});
  peer_bytes_ = false;
  std::vector<std::string> earlier = std::move(result.liars);
  FinishWrite(result, true);
  for (std::string& peer : earlier)
    if (std::find(result.liars.begin(), result.liars.end(), peer) == result.liars.end())
      result.liars.push_back(std::move(peer));
  return result;
}

SegmentBuilder::Verdict SegmentBuilder::Verify(BuildResult& result) {
  std::string digest = HexDigest("md5", segment_->data, segment_->size);
  if (digest.empty()) return Verdict::kFail;
  const std::string expected = context_->checksum();
  const Trust trust = context_->checksum_trust();
  if (!peer_bytes_) {
    if (trust == Trust::Trusted) return expected == digest ? Verdict::kPass : Verdict::kFail;
    // The origin's own bytes: what peers announced gives way, and those who said
    // otherwise are named.
    result.liars = context_->Settle(digest, segment_->size);
    return Verdict::kPass;
  }
  if (trust == Trust::Trusted) return expected == digest ? Verdict::kPass : Verdict::kFail;
  // Peer bytes against a checksum that peers gave, or none at all: they agree with each
  // other, which a lying peer arranges easily. The origin has the last word.
  if (!expected.empty() && expected != digest) return Verdict::kFail;
  checked_checksum_ = digest;
  return Verdict::kCheck;
}

bool SegmentBuilder::Reinitialize() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (budget_ == 0) return false;
  --budget_;
  state_ = BuilderState::Empty;
  segment_ = FreshSegment();
  if (pieces_) pieces_->Clear();
  senders_.assign(senders_.size(), {});
  peer_bytes_ = false;
  return true;
}

RangePairs SegmentBuilder::MissingRanges() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  if (state_ == BuilderState::Checking) return spot_;
  if (settling_ || !pieces_) return kWholeSegment;
  if (state_ == BuilderState::Completed) return {};
  const uint32_t count = pieces_->count();
  std::vector<uint32_t> missing;
  for (uint32_t piece = 0; piece < count; ++piece) {
    if (state_ == BuilderState::Failed || !pieces_->Has(piece)) missing.push_back(piece);
  }
  if (missing.empty()) return {};
  if (missing.size() == count) return {{0, kWholeSegmentEnd}};

  const uint64_t size = context_->size.load();
  RangePairs ranges;
  size_t i = 0;
  while (i < missing.size()) {
    size_t j = i;
    while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
    uint64_t first = uint64_t{missing[i]} * piece_size_;
    uint64_t last = (uint64_t{missing[j]} + 1) * piece_size_ - 1;
    if (missing[j] == count - 1 && size > 0) last = size - 1;
    ranges.emplace_back(static_cast<uint32_t>(std::min<uint64_t>(first, kWholeSegmentEnd)),
                        static_cast<uint32_t>(std::min<uint64_t>(last, kWholeSegmentEnd)));
    i = j + 1;
  }
  return ranges;
}

bool SegmentBuilder::IsAlive(uint32_t timeout_ms) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return !IdleFor(timeout_ms);
}

void SegmentBuilder::Touch() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  last_activity_ = Now();
}

BuilderState SegmentBuilder::state() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return state_;
}

uint32_t SegmentBuilder::budget() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return budget_;
}

}  // namespace vesk
