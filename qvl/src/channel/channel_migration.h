// Moving viewer channels to another channel server: migration (the server named a new
// one, or the program API says where the program went) and restore (the channel lost
// its server and asks the program API which station serves the program now). Both are
// jobs of one queue, at most one per channel, run one at a time on one job thread; the
// move itself is a switch of the host's handle.
//
// The program API is plain HTTP with JSON replies. What comes back is a claim: station
// addresses are taken only as numeric literals, ports only in 1-65535, bodies only up to
// kMaxProgramReplyBytes, and a reply that does not read changes nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "qvl/peloqvl.h"

namespace qvl {

inline constexpr uint32_t kJobMigrate = 1;
inline constexpr uint32_t kJobRestore = 2;
// The switch flags the jobs switch with: from the old queue's newest unit, from its read
// position.
inline constexpr uint32_t kJobSwitchMigrate = 2;
inline constexpr uint32_t kJobSwitchRestore = 4;

struct ChannelJob {
  uint32_t type = 0;
  uint64_t chID = 0;
  uint64_t pchID = 0;
  uint64_t rchID = ~0ull;  // all ones for a migration
  std::u16string ip;       // the migration target; empty for a restore
  std::u16string ipv6;
  uint16_t port = 0;
  uint64_t targetID = ~0ull;  // all ones for a restore
  uint32_t code = 0;          // a restore's alert code
};

// One element of a program API reply.
struct ProgramStationInfo {
  std::string stationip;
  std::string stationipv6;
  int32_t port = 0;
  uint64_t prgmid = 0;
  uint64_t pprgmid = 0;
  uint64_t rprgmid = 0;
  std::string uniqid;
  bool operator==(const ProgramStationInfo&) const = default;
};

inline constexpr size_t kMaxProgramReplyBytes = 64 * 1024;
inline constexpr size_t kMaxProgramStations = 256;

// A reply read: 0, or -1 when it is no reply (not JSON, no members, "data" neither array
// nor object, too long). An element whose station address is not a numeric literal of
// its family loses that address; one whose port is outside 1-65535 gets port 0; elements
// past kMaxProgramStations are dropped. `status` gets the reply's "status" (0 without).
int32_t ParseProgramReply(std::string_view text, std::vector<ProgramStationInfo>& out, int32_t* status);
// The migration reply: the status is only logged.
int32_t parseMigrateInfo(std::string_view text, std::vector<ProgramStationInfo>& out);
// The accessible-station reply: a status outside 200-299 is the answer once the whole
// reply is read (its elements are still collected).
int32_t parseChannelInfo(std::string_view text, std::vector<ProgramStationInfo>& out);
// Whether an element names a station one can switch to: an address and a port.
bool IsSwitchTarget(const ProgramStationInfo& station);

enum class ProgramQuery { kMigrate, kAccessible };

// The request target of a query: the path for the version (store API paths when
// `store_api`) and the ids, every value URL-encoded.
std::string ProgramQueryTarget(ProgramQuery query, int version, bool store_api, uint64_t chid, uint64_t pchid,
                               uint64_t rchid, uint32_t profile_id);

// One GET of the program API with a 5-second time-out: 0 for status 200 (the body, when
// not empty and not longer than kMaxProgramReplyBytes, in `out`), the status otherwise,
// -1 when the request failed or no host is configured.
int32_t getMigrateInfo(CQVLSettings& settings, int version, uint32_t profile_id, uint64_t chid, uint64_t pchid,
                       uint64_t rchid, std::string& out);
int32_t getChannelInfo(CQVLSettings& settings, int version, uint32_t profile_id, uint64_t chid, uint64_t pchid,
                       uint64_t rchid, std::string& out);

// Why getRestoreInfo found no station.
class channel_info_error : public std::runtime_error {
 public:
  channel_info_error(const char* message, uint32_t code) : std::runtime_error(message), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// The station that serves `channel`'s program now, asked with `version` (1, 2 or 3).
// Raises channel_info_error.
ProgramStationInfo getRestoreInfo(CQVLChannel& channel, int version, CQVLSettings& settings,
                                  const std::function<uint32_t()>& random);

// What the jobs need of the handle table and the switch. A held channel stays alive
// until released, whatever the host releases meanwhile.
class ChannelJobHost {
 public:
  virtual ~ChannelJobHost() = default;
  // The channel listed under `chid` with a reference taken, or null (none, or stopped).
  virtual CQVLChannel* acquireJobChannel(uint64_t chid) = 0;
  virtual void releaseJobChannel(CQVLChannel* channel) = 0;
  // The host's handle of the channel listed under `chid`, or null.
  virtual QVL_CHANNEL_HANDLE findJobChannelHandle(uint64_t chid) = 0;
  // The switch without host events; 0 on success.
  virtual uint32_t SwitchChannel(QVL_CHANNEL_HANDLE handle, const std::u16string& ipv4, const std::u16string& ipv6,
                                 uint16_t port, uint64_t chid, uint32_t mode) = 0;
};

// The queue of jobs and its thread. The queue is filled by the channels' threads (Alert,
// Migrate) and emptied by the job thread alone; the job lock is never held during a job.
class CQVLChannelJobs final : public ChannelListJobs {
 public:
  struct Options {
    CQVLSettings* settings = nullptr;      // the process's when null
    const CQVLSysParam* params = nullptr;  // the process's when null
    std::chrono::milliseconds tick{1000};         // between two jobs
    std::chrono::milliseconds retry_pause{1000};  // between two restore passes
    int restore_passes = 15;
    std::function<uint32_t()> random;  // the station choice; std::random_device when empty
  };

  CQVLChannelJobs(ChannelJobHost& host, Options options);
  ~CQVLChannelJobs() override;
  CQVLChannelJobs(const CQVLChannelJobs&) = delete;
  CQVLChannelJobs& operator=(const CQVLChannelJobs&) = delete;

  // ChannelListJobs: false when a job for `chid` (of either type) is queued. The first
  // job queued starts the thread.
  bool Restore(uint64_t chid, uint64_t pchid, uint64_t rchid, uint32_t code) override;
  bool Migrate(uint64_t chid, uint64_t pchid, const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port,
               uint64_t new_chid) override;

  void Start();
  // Ends the thread after the job it runs; queued jobs stay for the next Start.
  void Stop();
  size_t Pending();
  // Jobs run to their end so far.
  size_t Done();
  // Waits until `count` jobs have run or the time is up.
  bool WaitForDone(size_t count, std::chrono::milliseconds timeout);

  void doMigrate(const ChannelJob& job);
  void doRestore(const ChannelJob& job);

 private:
  bool Queue(ChannelJob job);
  void Run();
  // False once stopped.
  bool Pause(std::chrono::milliseconds pause);
  uint32_t Choose(size_t count);
  CQVLSettings& settings() const { return *settings_; }
  const CQVLSysParam& params() const { return *params_; }

  ChannelJobHost& host_;
  CQVLSettings* const settings_;
  const CQVLSysParam* const params_;
  const Options options_;

  std::mutex jobLock_;
  std::condition_variable changed_;
  std::deque<ChannelJob> jobs_;
  size_t done_ = 0;
  bool stop_ = false;
  std::mutex threadLock_;  // around starting and joining the thread
  std::thread thread_;
};

}  // namespace qvl
