#include "interface/log_name.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace vesk {

std::string ReadLogName(const std::filesystem::path& user_json) {
  std::ifstream in(user_json, std::ios::binary);
  if (!in) return kDefaultLogName;
  const nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return kDefaultLogName;
  const auto user = settings.find("user");
  if (user == settings.end() || !user->is_string()) return kDefaultLogName;
  std::string name = user->get<std::string>();
  return name.empty() ? kDefaultLogName : name;
}

}  // namespace vesk
