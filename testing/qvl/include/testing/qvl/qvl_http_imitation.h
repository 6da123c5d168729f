// The plain-HTTP services of the QVL engine in one loopback server: the parameter files,
// the service parameters and profiles, the program API and the log lines. Every GET or POST
// is recorded; a test sets the answer per path (without the query), other paths get 404.
#pragma once

#include <map>
#include <string>

#include "testing/operator/https_imitation.h"

namespace testsupport::qvl {

inline constexpr char kParamPath[] = "/vantor/param/qvl.param";
inline constexpr char kMobileParamPath[] = "/vantor/param/qvl_m.param";
inline constexpr char kSystemAllPath[] = "/svc/wexplayer/api/lumbra/system/all";
inline constexpr char kStoreSystemAllPath[] = "/meta/store/v1/system/all";
inline constexpr char kProfilePath[] = "/svc/wexplayer/api/lumbra/profile/info";
inline constexpr char kLogPath[] = "/svc/wexplayer/log/info";

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

class QvlHttpImitation : public imitation::HttpsImitation {
 public:
  ~QvlHttpImitation() override { Stop(); }

  // Listens over plain HTTP on `address` (127.0.0.0/8) and `port` (0: any free port).
  bool Start(const std::string& address = "127.0.0.1", unsigned short port = 0) {
    return StartPlain(address, port);
  }
  const char* name() const override { return "qvl-http"; }
  // "address:port", the form the engine's host settings take.
  std::string host() const { return address() + ":" + std::to_string(port()); }

  void SetReply(const std::string& path, HttpReply reply);
  void ClearReply(const std::string& path);

 protected:
  // Every request is recorded under the route "get" or "post".
  void AddRoutes() override;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);

  std::mutex replies_mutex_;
  std::map<std::string, HttpReply> replies_;
};

}  // namespace testsupport::qvl
