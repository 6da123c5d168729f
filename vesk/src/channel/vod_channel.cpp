/*
 * Turns a metadata document into segment contexts and tracks completed segments until the whole
 * content is there. Host and cached metadata both go through ProcessMetadata, which checks the
 * full document before it changes any state. Segment bytes from the cache or the storage service
 * go to the segment generator, and OnSegmentCompleted compares the completed indexes with the
 * announced count. That count and the completed set share one lock, which is released before other
 * components are called.
 */
#include "channel/vod_channel.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/channel_args.h"
#include "channel/channel_config_reader.h"
#include "core/logger.h"

namespace vesk {
namespace {

using nlohmann::json;

// One segment's row, collected from the same position of the document's six parallel arrays.
struct MetadataEntry {
  std::string name;
  std::string origin;
  uint32_t size = 0;
  std::string checksum;
  uint32_t duration = 0;
  bool server_download_only = false;
};

// Every element the count promises, or nothing: a document with a missing key, a
// value of another type or a short array is refused whole.
std::optional<std::vector<MetadataEntry>> ReadMetadata(const json& document, uint32_t& count) {
  if (!document.is_object()) return std::nullopt;
  auto count_value = document.find("segment_count");
  if (count_value == document.end()) return std::nullopt;
  const std::optional<uint32_t> segment_count = ReadNumberRule(*count_value);
  if (!segment_count) return std::nullopt;
  // Written before the arrays are checked, so the caller may rely on it only when entries are
  // returned.
  count = *segment_count;
  // The order matters: the loop below reads these arrays by position, 0 for name up to 5 for
  // server_download_only.
  const char* keys[] = {"name", "origin", "size", "checksum", "duration", "server_download_only"};
  std::vector<const json*> arrays;
  for (const char* key : keys) {
    auto found = document.find(key);
    // A longer array passes and its surplus is ignored: with segment_count 2, a third name is
    // never read. The check also ties count to real array lengths before memory is reserved for
    // it.
    if (found == document.end() || !found->is_array() || found->size() < count) return std::nullopt;
    // Points into `document`, which must stay unchanged while the entries are read.
    arrays.push_back(&*found);
  }
  std::vector<MetadataEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const json& name = (*arrays[0])[i];
    const json& origin = (*arrays[1])[i];
    const std::optional<uint32_t> size = ReadNumberRule((*arrays[2])[i]);
    const json& checksum = (*arrays[3])[i];
    const std::optional<uint32_t> duration = ReadNumberRule((*arrays[4])[i]);
    const json& only = (*arrays[5])[i];
    if (!name.is_string() || !origin.is_string() || !size || !checksum.is_string() || !duration ||
        !only.is_boolean())
      return std::nullopt;
    entries.push_back({name.get<std::string>(), origin.get<std::string>(), *size, checksum.get<std::string>(),
                       *duration, only.get<bool>()});
  }
  return entries;
}

}  // namespace

VODChannel::VODChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
                       ChannelEnvironment environment)
    : Channel(observer, service, channel_id, std::move(environment)) {
  // Within a constructor this call runs this class's own version. The defaults go in first, so
  // that the service type set next is not overwritten by them.
  SetDefaultConfig();
  config().service_type = ServiceType::kVod;
  record_.service_type = static_cast<uint32_t>(ServiceType::kVod);
  segment_manager_ = std::make_unique<SegmentManager>(this->channel_id(), this, &config().segment_manager,
                                                      memory_pool_.get(), /*keep_all=*/true,
                                                      &config().memory_pool.size);
  peer_manager_ = std::make_unique<PeerManager>(this, &config().peer_manager, &record_, this->environment().identity);
}

// Release is called here, while the overrides and members of this class still exist; from the base
// destructor, virtual calls would no longer reach them.
VODChannel::~VODChannel() { Release(); }

void VODChannel::SetDefaultConfig() { SetVodDefaultConfig(config()); }

bool VODChannel::Initialize(std::string_view location) {
  if (!Channel::Initialize(location)) return false;
  if (location.empty()) PostCacheNotice(kCacheMetadataRequest, {MessageValue(config().service_id)});
  return true;
}

void VODChannel::AddMetadata(std::string_view metadata, bool forward) {
  ProcessMetadata(metadata, true);
  if (forward)
    PostCacheNotice(kCacheMetadata, {MessageValue(std::string(metadata)), MessageValue(config().service_id)});
}

bool VODChannel::ProcessPeerMessage(Message& /*message*/) { return false; }

bool VODChannel::ProcessMetadata(std::string_view metadata, bool prepare) {
  if (metadata.empty()) return false;
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  const json document = json::parse(metadata.begin(), metadata.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    VLOG_ERROR_C("channel", channel_id()) << "JSON parsing error: " << metadata;
    return false;
  }
  uint32_t count = 0;
  std::optional<std::vector<MetadataEntry>> entries = ReadMetadata(document, count);
  if (!entries) {
    VLOG_ERROR_C("channel", channel_id()) << "metadata document incomplete or mistyped; nothing added";
    return false;
  }
  {
    // The count is set before the contexts are added, so a segment that completes during the loop
    // is compared with the new total.
    std::lock_guard guard(lock_);
    segment_count_ = count;
  }
  // Taken once, so all contexts of a document carry the same time, or 0 when the environment has
  // no server clock.
  const int64_t now = environment().scheduler.server_now_us ? environment().scheduler.server_now_us() : 0;
  uint64_t content_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    MetadataEntry& entry = (*entries)[i];
    // Summed in 64 bits because the sizes are 32-bit: two segments of 3,000,000,000 bytes already
    // exceed a uint32_t.
    content_bytes += entry.size;
    // The position in the arrays becomes the segment index. The strings are moved out, so the
    // entry's text must not be used after this.
    auto context = std::make_shared<SegmentContext>(i, entry.size, entry.duration, entry.server_download_only, now,
                                                    SegmentSource::Local, 1, std::move(entry.name),
                                                    std::move(entry.checksum), std::move(entry.origin));
    AddContext(std::move(context), prepare);
  }
  // Each document describes the whole content, so a repeated one counts its segments once.
  config().content_bytes.store(content_bytes);
  return true;
}

void VODChannel::ProcessCacheMessage(Message& message) {
  if (message.id == 2) {
    const uint32_t* index = ArgFromEnd<uint32_t>(message, 0);
    const Bytes* data = ArgFromEnd<Bytes>(message, 1);
    if (index == nullptr || data == nullptr || data->empty()) return;
    const uint32_t length = static_cast<uint32_t>(data->size());
    if (SegmentContexts* contexts = segment_contexts()) contexts->SetSize(*index, length);
    SegmentGenerator* generator = segment_generator();
    // Only data the generator accepts is counted as downloaded.
    if (generator != nullptr && generator->AddData(*index, data->data(), length)) {
      if (StatisticAggregator* statistics = statistic_aggregator()) statistics->AddDownloadSize(*index, 2, length);
    }
  } else if (message.id == 3) {
    const std::string* text = ArgFromEnd<std::string>(message, 0);
    if (text == nullptr) return;
    // Cached metadata is added with prepare false, whereas AddMetadata passes true.
    ProcessMetadata(*text, false);
  }
}

// Unlike the cached segment above, this path sets no context size and adds nothing to the download
// statistics.
void VODChannel::ProcessStorageMessage(Message& message) {
  if (message.id != kWholeSegment) return;
  const uint32_t* index = ArgFromEnd<uint32_t>(message, 0);
  const Bytes* data = ArgFromEnd<Bytes>(message, 1);
  if (index == nullptr || data == nullptr) return;
  if (SegmentGenerator* generator = segment_generator())
    generator->AddData(*index, data->data(), static_cast<uint32_t>(data->size()));
}

void VODChannel::OnSegmentCompleted(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  // Read before the move below, which leaves `segment` empty.
  const uint32_t index = segment->index;
  Channel::OnSegmentCompleted(std::move(segment));
  bool complete = false;
  {
    std::lock_guard guard(lock_);
    // A repeated completion inserts nothing and so cannot report the content again. With three
    // segments completing as 0, 2, 2, 1, the set grows 1, 2, 2, 3 and only the last call finds it
    // complete.
    const bool inserted = completed_.insert(index).second;
    complete = inserted && completed_.size() == segment_count_;
  }
  // Called after the lock is released: the mutex is not recursive, so a call back into
  // segment_count() or completed_count() under it would deadlock.
  if (complete) OnContentCompleted();
}

void VODChannel::OnContentCompleted() {
  VLOG_INFO << "\tChannel::OnContentCompleted\t ";
  if (StatisticAggregator* statistics = statistic_aggregator()) statistics->content().Complete();
  PostCacheNotice(kCacheContentCompleted, {});
}

uint32_t VODChannel::segment_count() const {
  std::lock_guard guard(lock_);
  return segment_count_;
}

// Counts distinct indexes, so a segment completed twice adds one.
size_t VODChannel::completed_count() const {
  std::lock_guard guard(lock_);
  return completed_.size();
}

}  // namespace vesk
