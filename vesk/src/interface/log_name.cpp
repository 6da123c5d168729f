/*
 * Picks the log file's name, with a fixed fallback for an empty one.
 */
#include "interface/log_name.h"

#include "util/client_id.h"

namespace vesk {

std::string ReadLogName(const std::filesystem::path& user_json) {
  std::string name = UserNameOf(user_json);
  return name.empty() ? kDefaultLogName : name;
}

}  // namespace vesk
