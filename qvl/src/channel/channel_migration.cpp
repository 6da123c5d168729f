/*
 * Moves running channels to another server on a background thread. Restore and Migrate each fill a
 * job and queue it, which starts the thread when none runs; a channel id has at most one job in
 * the queue. The thread runs the front job after each tick: it uses the address in the job or asks
 * the program API over HTTP, parses the JSON reply, draws one station and has the host switch the
 * channel. A migration is tried once, while a restore asks repeatedly and alerts the channel when
 * it gives up. jobLock_ guards the queue, the done count and the stop flag; threadLock_ guards
 * starting and joining the thread and is taken before jobLock_ where both are held.
 */
#include "channel/channel_migration.h"

#include <cJSON.h>

#include <random>

#include "channel/channel_list.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/http_client.h"
#include "wex/url_escape.h"
#include "wire/peer_list.h"

namespace qvl {
namespace {

constexpr int kProgramApiTimeoutSeconds = 5;
constexpr int kProgramQueryVersion = 64;  // what the program API is told, whatever the path
constexpr int32_t kStatusNotFound = 404;

// A version without a path of its own falls back to v1: a migrate query knows 3 and 1, so version
// 2 gives its v1 path, while the accessible query has 1, 2 and 3.
const char* ProgramPath(ProgramQuery query, int version, bool store_api) {
  if (query == ProgramQuery::kMigrate) {
    if (version == 3) {
      return store_api ? "/program/store/v1/translating/v3" : "/svc/wexplayer/api/lumbra/program/translating/v3";
    }
    return store_api ? "/program/store/v1/translating/v1" : "/svc/wexplayer/api/lumbra/program/translating/v1";
  }
  if (version == 3) return store_api ? "/program/store/v1/accessible/v3" : "/svc/wexplayer/api/lumbra/program/accessible/v3";
  if (version == 2) return store_api ? "/program/store/v1/accessible/v2" : "/svc/wexplayer/api/lumbra/program/accessible/v2";
  return store_api ? "/program/store/v1/accessible/v1" : "/svc/wexplayer/api/lumbra/program/accessible/v1";
}

// Ids are unsigned but are written as signed numbers, so an id of all one bits is sent as -1.
std::string Encoded(long long value) {
  return wex::UrlEscape(std::to_string(value), wex::UrlEscapeStyle::kParameter);
}

// A member of another type gives an empty text, which the callers treat like a missing one; the
// rest of the reply still counts.
std::string TextMember(const cJSON* item, const char* name) {
  if (cJSON_IsString(item) && item->valuestring != nullptr) return item->valuestring;
  // The low byte of a cJSON type is the kind of value; the bits above it are flags about
  // ownership, so they are masked off.
  WEX_LOG_ERROR("invalid type(%s,%d)", name, item == nullptr ? 0 : item->type & 0xFF);
  return {};
}

// Keys may come in any order, unknown ones are skipped, and a repeated key overwrites the earlier
// value. A missing key leaves the field at its default.
ProgramStationInfo StationOf(const cJSON* object) {
  ProgramStationInfo station;
  for (const cJSON* member = object->child; member != nullptr; member = member->next) {
    if (member->string == nullptr) continue;
    const std::string_view key(member->string);
    if (key == "stationip") {
      station.stationip = TextMember(member, "stationip");
    } else if (key == "stationipv6") {
      station.stationipv6 = TextMember(member, "stationipv6");
    } else if (key == "uniqid") {
      station.uniqid = TextMember(member, "uniqid");
    } else if (key == "port") {
      station.port = static_cast<int32_t>(GetJSONValueInt64(member, "port").value_or(0));
    } else if (key == "prgmid") {
      // Ids are read as signed 64-bit values and cast back without losing a bit, so the text "-1"
      // becomes the id of all one bits, which IsSwitchTarget refuses. An unreadable id becomes 0
      // and is refused too.
      station.prgmid = static_cast<uint64_t>(GetJSONValueInt64(member, "prgmid").value_or(0));
    } else if (key == "pprgmid") {
      station.pprgmid = static_cast<uint64_t>(GetJSONValueInt64(member, "pprgmid").value_or(0));
    } else if (key == "rprgmid") {
      station.rprgmid = static_cast<uint64_t>(GetJSONValueInt64(member, "rprgmid").value_or(0));
    }
  }
  // The reply chooses where channels go: only numeric addresses and real ports count.
  if (!station.stationip.empty() && !IsNumericAddress(station.stationip, 4)) station.stationip.clear();
  // Each address is cleared on its own, so a station with one bad address stays usable through the
  // other.
  if (!station.stationipv6.empty() && !IsNumericAddress(station.stationipv6, 6)) station.stationipv6.clear();
  // Port 0 stands for "no usable port" from here on. IsSwitchTarget refuses it, which is why the
  // later casts to 16 bits lose nothing.
  if (station.port < 1 || station.port > 65535) station.port = 0;
  WEX_LOG_INFO("[%s(%lld/%lld/%lld)]@[%s(%s)]:%d", station.uniqid.c_str(), static_cast<long long>(station.prgmid),
               static_cast<long long>(station.pprgmid), static_cast<long long>(station.rprgmid),
               station.stationip.c_str(), station.stationipv6.c_str(), station.port);
  return station;
}

// Deleting the root frees the whole tree, so whatever is needed after the parse has to be copied
// out first, as StationOf does with its strings.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Answers the HTTP client's result, or -1 without a host or for a reply over the size limit. `out`
// is written only for a successful, non-empty reply, so callers that start with an empty string
// can tell a failure by its still being empty.
int32_t ProgramQueryRun(CQVLSettings& settings, ProgramQuery query, int version, uint32_t profile_id, uint64_t chid,
                        uint64_t pchid, uint64_t rchid, std::string& out) {
  WEX_LOG_INFO("start");
  const bool store_api = settings.HasOpMode(kOpModeStoreApi);
  // The store mode selects the host here and the path in the target; both must come from the same
  // flag, or the path would be asked of the wrong server.
  const std::string host = settings.GetNameUtf8(store_api ? CQVLSettings::Server::kLumbra : CQVLSettings::Server::kApi);
  const std::string target = ProgramQueryTarget(query, version, store_api, chid, pchid, rchid, profile_id);
  WEX_LOG_INFO("query=%s", target.c_str());
  int32_t result = -1;
  if (host.empty()) {
    WEX_LOG_ERROR("error:no program api host");
  } else {
    CWexHTTPClient client;
    client.SetTimeout(kProgramApiTimeoutSeconds);
    result = client.Get(host.c_str(), target.c_str());
    // An oversized reply counts as a failed query, so `out` stays untouched and nothing reaches
    // the parser.
    if (result == 0 && client.ResponseText().size() > kMaxProgramReplyBytes) {
      WEX_LOG_ERROR("error:reply too long(%zu)", client.ResponseText().size());
      result = -1;
    }
    if (result != 0) {
      WEX_LOG_ERROR(query == ProgramQuery::kMigrate ? "error[%d]:get migrate info" : "error[%d]:get channel list",
                    result);
    } else {
      WEX_LOG_INFO("query done");
      if (!client.ResponseText().empty()) {
        out = client.ResponseText();
        WEX_LOG_INFO("content=%s", out.c_str());
      }
    }
  }
  WEX_LOG_INFO("end[%d]", result);
  return result;
}

uint32_t ProfileIdOf(CQVLChannel& channel) {
  return channel.Info().WithRecord([](const QVL_CHANNEL_INFO& record) { return record.profileID; });
}

}  // namespace

// Stations are collected in a local list and appended to `out` at the end, so a failed parse adds
// none. `status` is reset first: 0 means that the reply carried no readable status.
int32_t ParseProgramReply(std::string_view text, std::vector<ProgramStationInfo>& out, int32_t* status) {
  if (status != nullptr) *status = 0;
  if (text.size() > kMaxProgramReplyBytes) {
    WEX_LOG_ERROR("invalid param");
    return -1;
  }
  // The length is passed along because a string_view need not end in a zero byte.
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!root) {
    WEX_LOG_ERROR("invalid json");
    return -1;
  }
  // An empty object fails as well, since it holds neither a status nor data.
  if (!cJSON_IsObject(root.get()) || root->child == nullptr) {
    WEX_LOG_ERROR("no child");
    return -1;
  }
  std::vector<ProgramStationInfo> stations;
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (member->string == nullptr) continue;
    const std::string_view key(member->string);
    if (key == "status") {
      // The status may be a number or a text: 404 and "404" both give 404.
      const int32_t value = static_cast<int32_t>(GetJSONValueInt64(member, "status").value_or(0));
      WEX_LOG_INFO("%s=%d", "status", value);
      if (status != nullptr) *status = value;
    } else if (key == "data") {
      // A single object is one station, and an array gives one for each object in it.
      if (cJSON_IsObject(member)) {
        stations.push_back(StationOf(member));
      } else if (cJSON_IsArray(member)) {
        for (const cJSON* element = member->child; element != nullptr; element = element->next) {
          // Elements that are not objects are skipped and do not count towards the station limit.
          if (!cJSON_IsObject(element)) continue;
          // Leaves the array but not the reply: members after it, such as a status, are still
          // read.
          if (stations.size() >= kMaxProgramStations) break;
          stations.push_back(StationOf(element));
        }
      } else {
        // Any other type, JSON null included, fails the whole reply, and the stations read so far
        // go with the local list.
        WEX_LOG_ERROR("unknown type(%s,%d,%s)", "data", member->type & 0xFF, "");
        return -1;
      }
    }
  }
  out.insert(out.end(), stations.begin(), stations.end());
  return 0;
}

// The status member is not asked for, so a migrate reply is judged by its form and its stations
// alone.
int32_t parseMigrateInfo(std::string_view text, std::vector<ProgramStationInfo>& out) {
  return ParseProgramReply(text, out, nullptr);
}

// Stations may already be in `out` when this answers a bad status, so callers must look at the
// result before using them.
int32_t parseChannelInfo(std::string_view text, std::vector<ProgramStationInfo>& out) {
  int32_t status = 0;
  const int32_t result = ParseProgramReply(text, out, &status);
  if (result != 0) return result;
  // No status or one from 200 to 299 answers 0. Any other is handed back as it is, which is how a
  // 404 reaches doRestore, while a reply that did not parse gives -1.
  return status != 0 && (status < 200 || status > 299) ? status : 0;
}

// One address of either family is enough. StationOf has already emptied bad addresses and zeroed
// bad ports, so testing for empty and 0 suffices here.
bool IsSwitchTarget(const ProgramStationInfo& station) {
  // Id 0 is no program: it is what a reply without a readable id leaves.
  return station.port != 0 && (!station.stationip.empty() || !station.stationipv6.empty()) && station.prgmid != 0 &&
         station.prgmid != ~0ull;
}

// `version` selects only the path; the version parameter stays fixed. An accessible query for the
// ids 5, 6 and 7 with profile 2 ends in "?ver=64&prgmid=5&pprgmid=6&rprgmid=7&profileid=2".
std::string ProgramQueryTarget(ProgramQuery query, int version, bool store_api, uint64_t chid, uint64_t pchid,
                               uint64_t rchid, uint32_t profile_id) {
  std::string target = ProgramPath(query, version, store_api);
  target += query == ProgramQuery::kMigrate ? "?version=" : "?ver=";
  target += Encoded(kProgramQueryVersion);
  target += "&prgmid=" + Encoded(static_cast<long long>(chid));
  target += "&pprgmid=" + Encoded(static_cast<long long>(pchid));
  target += "&rprgmid=" + Encoded(static_cast<long long>(rchid));
  target += "&profileid=" + Encoded(static_cast<int32_t>(profile_id));
  return target;
}

int32_t getMigrateInfo(CQVLSettings& settings, int version, uint32_t profile_id, uint64_t chid, uint64_t pchid,
                       uint64_t rchid, std::string& out) {
  return ProgramQueryRun(settings, ProgramQuery::kMigrate, version, profile_id, chid, pchid, rchid, out);
}

int32_t getChannelInfo(CQVLSettings& settings, int version, uint32_t profile_id, uint64_t chid, uint64_t pchid,
                       uint64_t rchid, std::string& out) {
  return ProgramQueryRun(settings, ProgramQuery::kAccessible, version, profile_id, chid, pchid, rchid, out);
}

// Reports failures by exception, unlike the job functions below, which log and carry on. The
// query's result is not needed, because a failed query leaves `reply` empty.
ProgramStationInfo getRestoreInfo(CQVLChannel& channel, int version, CQVLSettings& settings,
                                  const std::function<uint32_t()>& random) {
  std::string reply;
  getChannelInfo(settings, version, ProfileIdOf(channel), channel.GetChID(), channel.GetPChID(), channel.GetRChID(),
                 reply);
  if (reply.empty()) throw channel_info_error("get channel info", kResultInvalidLength);
  std::vector<ProgramStationInfo> stations;
  if (const int32_t result = parseChannelInfo(reply, stations); result != 0) {
    // The code is either -1, which becomes 0xFFFFFFFF here, or the reply's own status, such as
    // 404.
    throw channel_info_error("parse channel info", static_cast<uint32_t>(result));
  }
  if (stations.empty()) throw channel_info_error("no channel info", kResultAlreadyStopped);
  // `random` is called only when there is a choice, so it may be empty for a single station. With
  // three stations a draw of 7 picks index 1.
  const ProgramStationInfo& chosen = stations.size() == 1 ? stations.front() : stations[random() % stations.size()];
  WEX_LOG_INFO("chInfo=%lld@[%s(%s)]:%d", static_cast<long long>(chosen.prgmid), chosen.stationip.c_str(),
               chosen.stationipv6.c_str(), chosen.port);
  return chosen;
}

// Null settings or parameters select the process-wide instances. The host is kept by reference and
// must outlive the worker thread.
CQVLChannelJobs::CQVLChannelJobs(ChannelJobHost& host, Options options)
    : host_(host),
      settings_(options.settings != nullptr ? options.settings : &CQVLSettings::GetInstance()),
      params_(options.params != nullptr ? options.params : &CQVLSysParam::GetInstance()),
      options_(std::move(options)) {}

// The thread must be joined before its members go: destroying a joinable std::thread ends the
// process.
CQVLChannelJobs::~CQVLChannelJobs() { Stop(); }

// Only the channel id is compared, so a restore is refused while a migration for the same channel
// is waiting or running, and the other way round. False means that the job was dropped.
bool CQVLChannelJobs::Queue(ChannelJob job) {
  {
    std::lock_guard hold(jobLock_);
    for (const ChannelJob& queued : jobs_) {
      if (queued.chID != job.chID) continue;
      if (job.type == kJobMigrate) {
        WEX_LOG_INFO("already:chID=%lld,pchID=%lld", static_cast<long long>(job.chID),
                     static_cast<long long>(job.pchID));
      } else {
        WEX_LOG_INFO("already:chID=%lld,pchID=%lld,rchID=%lld", static_cast<long long>(job.chID),
                     static_cast<long long>(job.pchID), static_cast<long long>(job.rchID));
      }
      return false;
    }
    if (job.type == kJobMigrate) {
      WEX_LOG_INFO("add:chID=%lld,pchID=%lld => %lld@[%s(%s)]:%d", static_cast<long long>(job.chID),
                   static_cast<long long>(job.pchID), static_cast<long long>(job.targetID),
                   WideToUTF8(job.ip).c_str(), WideToUTF8(job.ipv6).c_str(), job.port);
    } else {
      WEX_LOG_INFO("add:chID=%lld,pchID=%lld,rchID=%lld", static_cast<long long>(job.chID),
                   static_cast<long long>(job.pchID), static_cast<long long>(job.rchID));
    }
    // Moved only after the log lines above have read its fields.
    jobs_.push_back(std::move(job));
  }
  // Called after jobLock_ is released: Start takes threadLock_ and then jobLock_, so calling it
  // from inside the block would lock the same mutex twice and turn the lock order round.
  Start();
  return true;
}

bool CQVLChannelJobs::Restore(uint64_t chid, uint64_t pchid, uint64_t rchid, uint32_t code) {
  ChannelJob job;
  job.type = kJobRestore;
  job.chID = chid;
  job.pchID = pchid;
  job.rchID = rchid;
  job.code = code;
  return Queue(std::move(job));
}

bool CQVLChannelJobs::Migrate(uint64_t chid, uint64_t pchid, const std::u16string& ipv4, const std::u16string& ipv6,
                              uint16_t port, uint64_t new_chid) {
  ChannelJob job;
  job.type = kJobMigrate;
  job.chID = chid;
  job.pchID = pchid;
  job.ip = ipv4;
  job.ipv6 = ipv6;
  job.port = port;
  job.targetID = new_chid;
  return Queue(std::move(job));
}

void CQVLChannelJobs::Start() {
  std::lock_guard hold(threadLock_);
  // The flag is cleared only when no thread exists, so a late job cannot cancel a stop. After Stop
  // has joined the thread, the next queued job starts a new one, which also finds the jobs left
  // over.
  if (thread_.joinable()) return;
  {
    std::lock_guard jobs(jobLock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

// Must not be called on the worker thread, which cannot join itself. Calling it twice is harmless,
// since the second call finds nothing to join.
void CQVLChannelJobs::Stop() {
  std::lock_guard hold(threadLock_);
  WEX_LOG_INFO("start");
  {
    std::lock_guard jobs(jobLock_);
    stop_ = true;
  }
  // Ends a pause at once, be it the tick or the wait between two restore passes. A query or switch
  // already running is finished first, and the join waits for it.
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  WEX_LOG_INFO("end");
}

// The running job is included, since it leaves the queue only when it has ended.
size_t CQVLChannelJobs::Pending() {
  std::lock_guard hold(jobLock_);
  return jobs_.size();
}

// Counts jobs that ended, whatever came of them, including migrations skipped because the setting
// is off.
size_t CQVLChannelJobs::Done() {
  std::lock_guard hold(jobLock_);
  return done_;
}

// `count` is a total since construction, not a number of further jobs: with two done, waiting for
// one more means passing 3. Answers false when the time runs out first.
bool CQVLChannelJobs::WaitForDone(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock hold(jobLock_);
  return changed_.wait_for(hold, timeout, [&] { return done_ >= count; });
}

// True when the full time has passed, false once a stop is asked for, at once if it already was.
// The predicate keeps the wait going through the wake-ups sent for finished jobs.
bool CQVLChannelJobs::Pause(std::chrono::milliseconds pause) {
  std::unique_lock hold(jobLock_);
  return !changed_.wait_for(hold, pause, [this] { return stop_; });
}

// Answers an index below `count`, but also 0 for an empty list, so callers must not index with it
// before checking that there is something to choose.
uint32_t CQVLChannelJobs::Choose(size_t count) {
  if (count <= 1) return 0;
  if (options_.random) return static_cast<uint32_t>(options_.random() % count);
  std::random_device device;
  return static_cast<uint32_t>(device() % count);
}

void CQVLChannelJobs::Run() {
  WEX_LOG_INFO("start");
  // The tick comes before each job, also when several wait, so they run at most one per tick and a
  // stop is noticed between them.
  while (Pause(options_.tick)) {
    ChannelJob job;
    {
      std::lock_guard hold(jobLock_);
      if (jobs_.empty()) continue;
      // The job stays queued while it runs, so that no second job for the channel comes in.
      job = jobs_.front();
    }
    WEX_LOG_INFO("job:start");
    if (job.type == kJobMigrate) {
      WEX_LOG_INFO("job:migrate");
      // With migration turned off the job is still taken off the queue and counted as done.
      if (params().Get(SysParam::QVL_MIGRATE_ENABLE) != 0) doMigrate(job);
    } else if (job.type == kJobRestore) {
      WEX_LOG_INFO("job:restore self");
      doRestore(job);
    }
    WEX_LOG_INFO("job:end");
    {
      std::lock_guard hold(jobLock_);
      // The front is still the job just run: Queue adds at the back, and nothing else removes
      // jobs.
      jobs_.pop_front();
      ++done_;
    }
    changed_.notify_all();
  }
  WEX_LOG_INFO("stop:i got it");
  WEX_LOG_INFO("end[0x%08X]", kResultOk);
}

// Prefers the target named in the redirection and asks the program API only without a usable one,
// each as its own setting allows. There is one attempt and no alert: if it fails, the channel
// stays where it is.
void CQVLChannelJobs::doMigrate(const ChannelJob& job) {
  WEX_LOG_INFO("start");
  QVL_CHANNEL_HANDLE handle = host_.findJobChannelHandle(job.chID);
  if (handle == nullptr) {
    WEX_LOG_ERROR("error:no valid channel container for job(chID=%lld)", static_cast<long long>(job.chID));
    return;
  }
  // The IPv4 broadcast address and the IPv6 "::" count as no address, just like empty texts. One
  // usable address of either family is enough.
  const bool has_address = (!job.ip.empty() && job.ip != u"255.255.255.255") || (!job.ipv6.empty() && job.ipv6 != u"::");
  if (params().Get(SysParam::QVL_MIGRATE_USE_REDIR_INFO) == 1 && has_address && job.port != 0 &&
      job.targetID != ~0ull && job.targetID != 0) {
    host_.SwitchChannel(handle, job.ip, job.ipv6, job.port, job.targetID, kJobSwitchMigrate);
    WEX_LOG_INFO("end");
    return;
  }
  WEX_LOG_INFO("job:no valid redirection info");
  if (params().Get(SysParam::QVL_MIGRATE_USE_XML_INFO) == 1) {
    // Held across the query because the ids and the profile are read from the channel. Each path
    // after a successful acquire has to reach the release below.
    CQVLChannel* channel = host_.acquireJobChannel(job.chID);
    if (channel == nullptr) {
      WEX_LOG_ERROR("error:no valid channel for job(chID=%lld)", static_cast<long long>(job.chID));
      WEX_LOG_INFO("end");
      return;
    }
    std::string reply;
    // A migration chooses between versions 3 and 1; the cast-retry version 2 exists for restores
    // alone.
    const int version = settings().HasOpMode(kOpModeRelay) ? 3 : 1;
    getMigrateInfo(settings(), version, ProfileIdOf(*channel), channel->GetChID(), channel->GetPChID(),
                   channel->GetRChID(), reply);
    std::vector<ProgramStationInfo> stations;
    int32_t parsed = 0;
    if (reply.empty()) {
      WEX_LOG_ERROR("error:get migrate info(chID=%lld)", static_cast<long long>(job.chID));
    } else if ((parsed = parseMigrateInfo(reply, stations)) != 0 || stations.empty()) {
      WEX_LOG_ERROR("error[0x%08X]:parse migrate info(chID=%lld)", static_cast<uint32_t>(parsed),
                    static_cast<long long>(job.chID));
    } else {
      const ProgramStationInfo& station = stations[Choose(stations.size())];
      if (IsSwitchTarget(station)) {
        host_.SwitchChannel(handle, UTF8ToWide(station.stationip), UTF8ToWide(station.stationipv6),
                            static_cast<uint16_t>(station.port), station.prgmid, kJobSwitchMigrate);
      } else {
        WEX_LOG_ERROR("error:no station to migrate to(chID=%lld)", static_cast<long long>(job.chID));
      }
    }
    host_.releaseJobChannel(channel);
  }
  WEX_LOG_INFO("end");
}

// Each pass ends in one of three ways: a successful switch returns, a final step leaves the loop
// for the alert, and anything else pauses and asks again until restore_passes are used up.
void CQVLChannelJobs::doRestore(const ChannelJob& job) {
  WEX_LOG_INFO("start");
  const uint64_t chid = job.chID;
  for (int retry = 1; retry <= options_.restore_passes; ++retry) {
    // Acquired anew in each pass, so the channel is not held during the pause and one closed
    // meanwhile is noticed here.
    CQVLChannel* channel = host_.acquireJobChannel(chid);
    if (channel == nullptr) {
      WEX_LOG_ERROR("error:no valid channel for job(chID=%lld)", static_cast<long long>(chid));
      break;
    }
    int version = 1;
    // Relay mode wins over the job's code: a failed cast retry on a relay asks version 3, not 2.
    if (settings().HasOpMode(kOpModeRelay)) {
      version = 3;
    } else if (job.code == kResultCastRetryFailed) {
      version = 2;
    }
    std::string reply;
    getChannelInfo(settings(), version, ProfileIdOf(*channel), channel->GetChID(), channel->GetPChID(),
                   channel->GetRChID(), reply);
    bool final_step = false;
    if (reply.empty()) {
      WEX_LOG_ERROR("error:get channel info(chID=%lld)", static_cast<long long>(chid));
    } else {
      std::vector<ProgramStationInfo> stations;
      const int32_t parsed = parseChannelInfo(reply, stations);
      const ProgramStationInfo* station = stations.empty() ? nullptr : &stations[Choose(stations.size())];
      // Both tests are needed, because a reply with a bad status may list stations all the same.
      if (parsed != 0 || station == nullptr) {
        WEX_LOG_ERROR("error:parse channel info[%d](chID=%lld)", parsed, static_cast<long long>(chid));
        // A program the API does not know will not come back by asking again, so the remaining
        // passes are skipped.
        if (parsed == kStatusNotFound) {
          WEX_LOG_ERROR("error:maybe already terminated(chID=%lld)", static_cast<long long>(chid));
          final_step = true;
        }
      } else if (!IsSwitchTarget(*station)) {
        // A station with no address or port one may connect to: asked again, as for a
        // reply that did not read.
        WEX_LOG_ERROR("error:parse channel info[%d](chID=%lld)", -1, static_cast<long long>(chid));
      } else {
        WEX_LOG_INFO("chInfo=%lld@[%s(%s)]:%d", static_cast<long long>(station->prgmid), station->stationip.c_str(),
                     station->stationipv6.c_str(), station->port);
        // Looked up after the query, which may have taken seconds; a channel that has lost its
        // handle by then is not switched.
        QVL_CHANNEL_HANDLE handle = host_.findJobChannelHandle(chid);
        uint32_t result = kResultInvalidArgument;
        if (handle == nullptr) {
          WEX_LOG_ERROR("error:no valid channel for job(chID=%lld)", static_cast<long long>(chid));
        } else {
          result = host_.SwitchChannel(handle, UTF8ToWide(station->stationip), UTF8ToWide(station->stationipv6),
                                       static_cast<uint16_t>(station->port), station->prgmid, kJobSwitchRestore);
          if (result == 0) {
            WEX_LOG_INFO("switch succeeded(chID=%lld)", static_cast<long long>(chid));
            // The cell holds the new channel now; this reference is the old one's last.
            host_.releaseJobChannel(channel);
            WEX_LOG_INFO("end");
            return;
          }
          WEX_LOG_ERROR("error[%08X]:switch channel(chID=%lld)", result, static_cast<long long>(chid));
        }
        // Reached when the handle was gone or the host refused the switch. Neither is tried again;
        // the channel is alerted instead.
        final_step = true;
      }
    }
    host_.releaseJobChannel(channel);
    if (final_step) break;
    WEX_LOG_INFO("try again(chID=%lld,retry=%d)", static_cast<long long>(chid), retry);
    // The pause follows the last pass too: with two passes the order is query, pause, query,
    // pause, alert.
    if (!Pause(options_.retry_pause)) {
      // Stopping: the channel is left as it is; the engine's shutdown deals with it.
      WEX_LOG_INFO("end");
      return;
    }
  }
  // The loop has given its reference back on each way here, so the channel is acquired once more;
  // if it is gone, nobody is left to alert. The alert carries the code that caused the restore,
  // not that of the failed attempt.
  if (CQVLChannel* channel = host_.acquireJobChannel(chid)) {
    channel->Alert(job.code, true);
    host_.releaseJobChannel(channel);
  }
  WEX_LOG_INFO("end");
}

}  // namespace qvl
