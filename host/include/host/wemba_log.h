// The agents' app-launch analytics event, handed to the web-log sender. One process-
// wide instance (GetInstance), refreshed for an agent kind on every call; callers on
// several threads send through SendAppLaunchFor, which keeps the two steps together.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Agent kinds: 0 manager, 1 older streamer host, 2 WebRTC streamer host, 3 HLS streamer
// host, 4 updater, 5 new-generation agent.
const char* AgentKindExecutable(int32_t kind);  // "" for an unknown kind
const char* AgentKindLabel(int32_t kind);       // "" for an unknown kind

// The event's values, UTF-8.
struct WembaEvent {
  std::string sdk_type = "PC";
  std::string sdk_version = "1.0.0";
  std::string access_time;
  std::string access_timestamp;
  std::string svcdomain;
  std::string deployment = "production";
  std::string section = "-";
  std::string action_type;
  std::string action_name;
  std::string action_kind;
  std::string uuid;
  std::string tuid;
  std::string suid;
  std::string tsid;
  std::string app_install_date;
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string user_agent;

  // The compact JSON text, keys in ascending order at every level, UTF-8 unescaped.
  std::string ToJson() const;
};

// The analytics service's identifier for the agents' events (a setting).
void SetAnalyticsServiceDomain(const std::string& svcdomain);
std::string AnalyticsServiceDomain();

// On this system the ANSI code page is UTF-8: the text is returned as it is.
std::string AnsiToUtf8(const std::string& text);

class CWembaLog {
 public:
  virtual ~CWembaLog() = default;

  static CWembaLog* GetInstance(int32_t kind);
  // GetInstance(kind) and SendAppLaunch as one step under the process-wide lock.
  static void SendAppLaunchFor(int32_t kind);

  void Init(int32_t kind);
  void SendAppLaunch();
  void SetAction(const std::string& type, const std::string& name, const std::string& kind);
  void SetEnv(const std::string& app_version, const std::string& os, const std::string& os_version);
  void SetUser(const std::string& uuid, const std::string& tuid, const std::string& suid, const std::string& tsid,
               const std::string& install_date);
  void RefreshTime();

  const WembaEvent& event() const { return event_; }

 private:
  CWembaLog();
  WembaEvent event_;
};
