/*
 * Answers GET and POST requests on any path from a table of canned replies that a test can change
 * while the server runs. A path without an entry gets a plain 404. One mutex guards the table, and
 * both methods share one handler.
 */
#include "testing/qvl/qvl_http_imitation.h"

namespace testsupport::qvl {

void QvlHttpImitation::SetReply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(replies_mutex_);
  replies_[path] = std::move(reply);
}

void QvlHttpImitation::ClearReply(const std::string& path) {
  std::lock_guard lock(replies_mutex_);
  replies_.erase(path);
}

void QvlHttpImitation::AddRoutes() {
  Route(Method::kGet, "/.*", "get", [this](const auto& req, auto& res) { Answer(req, res); });
  Route(Method::kPost, "/.*", "post", [this](const auto& req, auto& res) { Answer(req, res); });
}

void QvlHttpImitation::Answer(const httplib::Request& req, httplib::Response& res) {
  HttpReply reply{404, "not found", "text/plain"};
  {
    std::lock_guard lock(replies_mutex_);
    // Copied under the lock, so a reply replaced or cleared meanwhile cannot change this answer.
    if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace testsupport::qvl
