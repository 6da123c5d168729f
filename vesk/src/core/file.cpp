/*
 * Removes a path recursively under one process-wide mutex, and logs a failed removal instead of
 * throwing it.
 */
#include "core/file.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include "core/logger.h"

namespace vesk {

bool File::Delete(const std::filesystem::path& path) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing
  // and gets removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
  std::filesystem::remove_all(path, error);
  if (!error) return true;
  std::string shown = path.string();
  std::replace(shown.begin(), shown.end(), '\\', '/');
  VLOG_ERROR_T("cache") << "System Error Code: " << error.value() << " (path: " << shown << ")";
  return false;
}

}  // namespace vesk
