// AMVantor: what the web API's routes need of the agent launcher. The launcher starts
// the agent programs by type, hands a running agent the page's query and keeps the last
// status report; the routes run against this interface (tests give a fake).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

enum AgentType : int32_t {
  kAgentPickedBySettings = 0,  // the old agent or the old streamer, by KRN_STM_USE_RTMP
  kAgentOld = 1,
  kAgentOldStreamer = 2,
  kAgentWebRtc = 3,
  kAgentHls = 4,
  kAgentDash = 5,
  kAgentVesk = 6,
};

// Launch results.
enum LaunchResult : int32_t {
  kLaunchFailed = -1,
  kLaunchRunning = 0,       // running already, or started without an update check
  kLaunchChecked = 1,       // started after an update check
  kLaunchUpdating = 2,      // not started: an update runs, the caller retries
  kLaunchNeedsInstall = 3,  // not started: a newer major version is published
};

class AMVantor {
 public:
  virtual ~AMVantor() = default;

  virtual int32_t Launch(int32_t type) = 0;
  virtual int16_t GetReceivePort(bool probe) = 0;
  // Hands `text` (the part after its first "?") to the running agent of `type`; false
  // when no window of that agent took it, or the agent refused it (a non-zero answer).
  virtual bool SendData(int32_t type, const char* text) = 0;
  // Whether the connection from `address`:`port` to our `server_port` is one that an
  // agent this launcher started opened (LoopbackPeerBelongsTo over its agents): status
  // reports count as an agent's sign of life only from there.
  virtual bool IsLaunchedAgentPeer(const std::string& address, uint16_t port, uint16_t server_port) = 0;

  // Stores an agent's report; a null text leaves its stored text, an empty one empties it.
  virtual void SetStatusEx(int32_t code, const char* text, const char* text2) {
    statusCode = code;
    if (text) statusText = text;
    if (text2) statusText2 = text2;
    lastHeardTime = std::time(nullptr);
  }

  std::string host = "127.0.0.1";  // the old agent's status address
  int16_t statusPort = 7488;
  // The report, written and read under the web API's status page lock.
  int32_t statusCode = 0;
  std::string statusText;   // network report
  std::string statusText2;  // child report
  time_t lastHeardTime = std::time(nullptr);
  std::atomic<bool> monitorOn{false};  // the agents' peer-monitor reporting
};
