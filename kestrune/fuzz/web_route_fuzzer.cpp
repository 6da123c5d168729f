// Requests through the web API's route table as the server hands them over: the raw
// target and a body (split at the first zero byte), to every handler with its query and
// report parsing and the status page built from what was stored.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "param/sys_param.h"
#include "routes/agent_launcher.h"
#include "web/web_api_server.h"

namespace {

class QuietLauncher : public AMVantor {
 public:
  int32_t Launch(int32_t type) override { return type % 4 == 2 ? kLaunchFailed : kLaunchRunning; }
  int16_t GetReceivePort(bool) override { return 9182; }
  bool SendData(int32_t, const char*) override { return true; }
  bool IsLaunchedAgentPeer(const std::string&, uint16_t, uint16_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietLauncher launcher;
  static AMSysParam params;
  static RouteContext context;
  static const std::vector<WebRoute> routes = [] {
    context.launcher = &launcher;
    context.params = &params;
    context.allowed_origins = {"http://page"};
    context.stylesheet_server = "http://style";
    context.on_vesk_launch = [] {};
    return AMWebServerW::Routes(context);
  }();

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string target = input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : input.substr(split + 1);
  WebConnection connection;
  connection.body = body.empty() ? nullptr : body.c_str();
  connection.body_length = body.size();
  connection.remote_address = "127.0.0.1";
  connection.origin = "http://page";
  static const std::unique_ptr<uint8_t[]> reply(new uint8_t[kWebReplyCapacity]);
  WebRequest request;
  request.connection = &connection;
  request.replyBuffer = reply.get();
  const int32_t result = EmbeddedWebServer::Dispatch(routes, target, &request);
  if (result == kWebAnswered && (request.replyLength < 0 || static_cast<size_t>(request.replyLength) > kWebReplyCapacity)) {
    __builtin_trap();
  }
  return 0;
}
