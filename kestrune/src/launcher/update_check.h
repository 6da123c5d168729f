// What the launcher and the main window need of the self-update: the check before a
// launch and on the update timer, and the restart an update may ask for.
#pragma once

#include <cstdint>

enum UpdateCheckResult : int32_t {
  kUpdateNothing = 1,   // nothing to install, or an update finished or was given up
  kUpdateRunning = 2,   // an update runs now
  kUpdateNewMajor = 3,  // a newer major version is published
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  virtual int32_t CheckUpdate() = 0;
  // Whether a verified updater waits for the manager to end so that it can replace it.
  virtual bool RestartRequested() { return false; }
  // Starts that updater without waiting for it; false when none was started.
  virtual bool StartUpdaterForRestart() { return false; }
};

// Until the self-update is wired in: never anything to install.
class NoUpdateCheck : public UpdateCheck {
 public:
  int32_t CheckUpdate() override { return kUpdateNothing; }
};
