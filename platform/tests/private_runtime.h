// Gives a test its own runtime folder (locks, window sockets), removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "testing/process.h"

class PrivateRuntime {
 public:
  PrivateRuntime() : dir_("run") { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  ~PrivateRuntime() { unsetenv("XDG_RUNTIME_DIR"); }

 private:
  testsupport::TempDir dir_;
};
