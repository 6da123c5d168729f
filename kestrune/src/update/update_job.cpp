/*
 * Takes one update from download to handover on its own thread and lets the owner cut it short.
 * The mutex in the shared record guards the results, the end mark and the owner's callbacks. The
 * verified path is stored before a restart is posted, because the main thread reads it from the
 * record.
 */
#include "update/update_job.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/kr_log.h"
#include "net/bounded_get.h"
#include "update/updater_download.h"
#include "update/updater_run.h"
#include "wex/strings.h"

namespace {

constexpr uint64_t kStopWaitMs = 1000;

}  // namespace

// The callback runs with the mutex held, so once StopUpdateJob has closed the calls, none is
// running and none can begin. A closed run counts as idle.
bool UpdateJob::IsIdle() {
  std::lock_guard guard(mutex);
  return calls_closed || !is_idle || is_idle();
}

void UpdateJob::PostRestart() {
  std::lock_guard guard(mutex);
  if (!calls_closed && post_restart) post_restart();
}

bool UpdateJob::Ended() {
  std::lock_guard guard(mutex);
  return ended;
}

void RunUpdateJob(std::shared_ptr<UpdateJob> job) {
  KRLOGA(3, "start");
  const std::string address = job->server + job->updater_path;
  std::string path;
  if (!PreparePrivateFolder(job->folder)) {
    KRLOGA(1, "error[%d]:create file", errno);
  } else {
    path = DownloadUpdater(*job, address);
  }
  if (!path.empty()) {
    // While this is set, CheckUpdate keeps moving the start tick forward.
    job->verifying = true;
    std::string digest;
    const int32_t verified = VerifyUpdater(*job, path, digest);
    job->verifying = false;
    if (verified != 0) {
      KRLOGA(1, "error[%d]:corrupted file(%s)", verified, path.c_str());
      ::unlink(path.c_str());
    } else {
      {
        std::lock_guard guard(job->mutex);
        job->downloaded = wex::Utf8ToWide(path);
        job->digest = digest;
      }
      if (job->restart) job->PostRestart();
      else RunUpdater(*job, wex::Utf8ToWide(path), job->description_address, false);
    }
  }
  KRLOGA(3, "end");
  std::lock_guard guard(job->mutex);
  job->ended = true;
  job->changed.notify_all();
}

void StopUpdateJob(UpdateJob& job) {
  job.stop = true;
  std::unique_lock guard(job.mutex);
  job.calls_closed = true;
  if (job.download) job.download->Stop();
  // Waiting releases the mutex, which the thread needs to mark its end.
  if (!job.changed.wait_for(guard, std::chrono::milliseconds(kStopWaitMs), [&] { return job.ended; })) {
    // It ends at its next step on its own, with its own record; nothing of ours is used.
    KRLOGA(1, "time out");
  }
}
