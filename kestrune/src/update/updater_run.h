// The run of a downloaded and verified updater, with "update=" and the description's
// address, and how long an update may take.
#pragma once

#include <cstdint>
#include <string>

struct UpdateJob;

// The wait's answer, as the log shows it, when the updater ended in time.
inline constexpr uint32_t kWaitObject0 = 0;

// Seconds: 30, or 15 while an agent launch waits.
int32_t UpdateTimeoutOf(bool idle);
// Runs `file` only when it is the job's verified updater; one changed since its check is
// removed instead. Beside the running manager it is waited for (up to the update
// time limit, or until the run is stopped) and removed; for a restart it is left running
// for the manager's end. 0 when it was started, else -1.
int32_t RunUpdater(UpdateJob& job, const std::wstring& file, const std::wstring& address, bool restart);
