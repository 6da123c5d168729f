/*
 * Starts a verified updater and, unless the manager is to restart, waits for it and deletes its
 * file. RunUpdater accepts only the path the job recorded, hashes the file once more, spawns it
 * and then polls both the time limit and the job's stop flag. Its result tells whether the updater
 * was started, not how it ended.
 */
#include "update/updater_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "host/file_signature.h"
#include "host/kr_log.h"
#include "platform/clock.h"
#include "platform/process_launch.h"
#include "update/update_job.h"
#include "wex/strings.h"

namespace {

constexpr uint32_t kWaitTimeout = 258;

}  // namespace

int32_t UpdateTimeoutOf(bool idle) { return idle ? 30 : 15; }

int32_t RunUpdater(UpdateJob& job, const std::wstring& file, const std::wstring& address, bool restart) {
  const std::string path = wex::WideToUtf8(file);
  std::string digest;
  {
    std::lock_guard guard(job.mutex);
    // An empty name is refused by itself, as it would equal a `downloaded` that is still empty.
    // The digest is copied under the same lock, so it belongs to this file.
    if (file.empty() || file != job.downloaded) return -1;
    digest = job.digest;
  }
  // Checked again right before it runs: nothing may have changed it since.
  const std::optional<std::string> actual = Sha256OfFile(path);
  if (!actual || *actual != digest) {
    KRLOGA(1, "error[%d]:corrupted file(%s)", 4, path.c_str());
    ::unlink(path.c_str());
    return -1;
  }
  int error = 0;
  std::unique_ptr<platform::LaunchedProcess> updater;
  // A file just closed for writing may briefly be held open by a child another thread
  // is starting; exec then fails with ETXTBSY.
  for (int attempt = 0; attempt < 50; ++attempt) {
    updater = platform::LaunchedProcess::Spawn(path, {"update=" + wex::WideToUtf8(address)}, &error);
    // Only ETXTBSY is worth another try; 50 tries with pauses of 20 ms give up after about a
    // second.
    if (updater || error != ETXTBSY) break;
    platform::SleepMilliseconds(20);
  }
  if (!updater) {
    KRLOGA(1, "error[%d]:execute(%s)", error, path.c_str());
    return -1;
  }
  if (restart) {
    KRLOGA(3, "update and restart");
    return 0;
  }
  // The idle state is read once, so a change during the wait does not move the limit.
  const uint64_t limit = static_cast<uint64_t>(UpdateTimeoutOf(job.IsIdle())) * 1000;
  const uint64_t start = platform::TickCount64();
  uint32_t wait_result = kWaitTimeout;
  for (;;) {
    const uint64_t elapsed = platform::TickCount64() - start;
    if (elapsed >= limit || job.stop.load()) break;
    // Short waits let a stop be noticed within about 100 ms. The last one is cut to the rest, 50
    // ms at 29950 of 30000, and the check above keeps the subtraction from going below zero.
    if (updater->Wait(std::chrono::milliseconds(std::min<uint64_t>(100, limit - elapsed)))) {
      wait_result = kWaitObject0;
      break;
    }
  }
  KRLOGA(3, "wait for %s(%u)", path.c_str(), wait_result);
  // Reached after a timeout or a stop too; a process still running keeps its unlinked file until
  // it ends.
  const int removed = ::unlink(path.c_str()) == 0 ? 1 : 0;
  KRLOGA(3, "delete %s(%d,%d)", path.c_str(), removed, removed ? 0 : errno);
  return 0;
}
