/*
 * Update and AddBytes fill a map of records keyed by segment index, and passes started by Report
 * or FinalPass empty it. A pass adds each finished segment to the sums, sends its own record if
 * the report flags select it, erases it, and ends with one summary. Writers and passes take the
 * lock exclusively, while the two const queries share it.
 */
#include "statistic/segment_statistic_handler.h"

#include <mutex>
#include <utility>

#include "core/logger.h"

namespace vesk {

namespace {
constexpr uint8_t kReportAll = 0x80;
constexpr uint8_t kReportOrigin = 0x01;
constexpr uint8_t kReportRestarted = 0x02;
constexpr uint32_t kMissesBeforeDrop = 3;
}  // namespace

SegmentStatisticHandler::SegmentStatisticHandler(StatisticAggregatorConfig::Segment* settings,
                                                 ChannelConfig* channel, StatisticClock clock)
    : StatisticHandler(kSegment, channel, std::move(clock), nlohmann::json::object()), settings_(settings) {}

// Creates the record on first use, so its start is the time of whichever event comes first, bytes
// included. The reference stays valid until the record is erased, hence the need to hold the lock
// while using it.
SegmentStatistic& SegmentStatisticHandler::Find(uint32_t index) {
  auto found = segments_.find(index);
  if (found != segments_.end()) return found->second;
  SegmentStatistic& made = segments_[index];
  made.start = clock_.steady();
  return made;
}

void SegmentStatisticHandler::Update(uint32_t index, uint32_t event, uint32_t value) {
  if (!settings_->aggregate_flag) return;
  std::unique_lock guard(lock_);
  SegmentStatistic& record = Find(index);
  switch (event) {
    case kDownloadStarted:
      if (record.state == 0) {
        ++record.count_download;
        record.state = 1;
      }
      break;
    case kRetried:
      ++record.count_retry;
      break;
    case kCompleted:
      ++record.count_complete;
      // Both ends begin as the same reading; later peer bytes move only real_end.
      record.end = record.real_end = clock_.steady();
      record.end_epoch = static_cast<uint64_t>(clock_.epoch_us());
      record.size = value;
      break;
    default:
      break;
  }
}

void SegmentStatisticHandler::AddBytes(uint32_t index, uint32_t source, uint32_t bytes) {
  if (!settings_->aggregate_flag) return;
  std::unique_lock guard(lock_);
  SegmentStatistic& record = Find(index);
  switch (source) {
    case kFromPeer:
      record.download_peer += bytes;
      // end stays put, so late bytes do not extend the timeout, which is counted from end.
      if (record.end) record.real_end = clock_.steady();
      break;
    case kFromOrigin:
      record.download_origin += bytes;
      break;
    case kFromCache:
      record.download_cache += bytes;
      break;
    default:
      break;
  }
}

bool SegmentStatisticHandler::HasOriginBytes(uint32_t index) const {
  std::shared_lock guard(lock_);
  // Uses find rather than Find, so a query creates no record and an unknown index answers false.
  auto found = segments_.find(index);
  return found != segments_.end() && found->second.download_origin != 0;
}

size_t SegmentStatisticHandler::record_count() const {
  std::shared_lock guard(lock_);
  return segments_.size();
}

void SegmentStatisticHandler::Report() {
  // While retention is on, records stay in the map and the tick count stands still.
  if (!settings_->aggregate_flag || settings_->retention_flag) return;
  // Interval 5 runs a pass on the fifth tick; 0 and 1 both run one on every tick.
  if (++ticks_ < settings_->report_interval) return;
  ticks_ = 0;
  Pass(false);
}

void SegmentStatisticHandler::FinalPass() {
  settings_->retention_flag = false;
  if (!settings_->aggregate_flag) return;
  ticks_ = 0;
  Pass(true);
}

void SegmentStatisticHandler::Pass(bool final_pass) {
  // Held for the whole pass, sends included, so updates wait and nothing called from here may come
  // back into this handler.
  std::unique_lock guard(lock_);
  const int64_t now = clock_.steady();
  const int64_t timeout = static_cast<int64_t>(settings_->timeout.load()) * wex::kNsPerMs;
  const uint8_t flag = settings_->report_flag;
  for (auto it = segments_.begin(); it != segments_.end();) {
    const uint32_t index = it->first;
    SegmentStatistic& record = it->second;
    if (!record.end) {
      // Misses go 1, 2, 3 over three passes and the third erases the record. Dropped segments
      // reach neither the sums nor a record of their own.
      if (++record.misses >= kMissesBeforeDrop) {
        VLOG_ERROR_C("channel", channel_->channel_id) << "vesk download failed : " << index;
        it = segments_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    // With a timeout of 2000 ms, a segment completed 1500 ms ago stays for a later pass without
    // counting as a miss.
    if (!final_pass && now - *record.end < timeout) {
      ++it;  // late peer bytes may still move the real end
      continue;
    }
    // A start at 0 ms, completion at 800 ms and last peer bytes at 950 ms give 800 and 950.
    record.elapsed = ElapsedMs(record.start, *record.end);
    record.real_elapsed = ElapsedMs(record.start, record.real_end);
    // Added before the flags are checked, so the summary also covers segments that get no record
    // of their own.
    sum_size_ += record.size;
    sum_peer_ += record.download_peer;
    sum_origin_ += record.download_origin;
    sum_cache_ += record.download_cache;
    ++sum_count_;
    // The 0x80 bit selects every finished segment; with just 0x01 set, one fed entirely by peers
    // or cache is not sent.
    const bool report = (flag & kReportAll) != 0 || ((flag & kReportOrigin) != 0 && record.download_origin != 0) ||
                        ((flag & kReportRestarted) != 0 && record.count_download > 1);
    if (report) {
      record_ = nlohmann::json::object();
      record_["channel"] = channel_->channel_id;
      record_["index"] = index;
      record_["size"] = record.size;
      record_["download_peer"] = record.download_peer;
      record_["download_origin"] = record.download_origin;
      record_["download_cache"] = record.download_cache;
      record_["count_download"] = record.count_download;
      record_["count_complete"] = record.count_complete;
      record_["count_retry"] = record.count_retry;
      record_["elapsed_time"] = record.elapsed;
      record_["real_elapsed_time"] = record.real_elapsed;
      record_["end_time"] = record.end_epoch;
      record_["epoch_time"] = record.end_epoch;
      Send();
    }
    // erase returns the next element, which keeps the loop valid.
    it = segments_.erase(it);
  }
  if (sum_count_ != 0) {
    record_ = nlohmann::json::object();
    record_["channel"] = channel_->channel_id;
    record_["size"] = sum_size_;
    record_["download_peer"] = sum_peer_;
    record_["download_origin"] = sum_origin_;
    record_["download_cache"] = sum_cache_;
    // The "count" key makes Send choose the summary id, so segment records must not use that name.
    record_["count"] = sum_count_;
    Send();
    // Cleared so that the next summary covers its own pass alone.
    sum_size_ = sum_peer_ = sum_origin_ = sum_cache_ = 0;
    sum_count_ = 0;
  }
}

}  // namespace vesk
