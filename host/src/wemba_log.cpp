/*
 * Builds an app launch event for one agent kind and queues it as JSON with CWebLog.
 * SendAppLaunchFor drives the sequence: GetInstance refills the one shared event through Init,
 * then SendAppLaunch adds the time and action, serialises it and pushes the text. Init has to come
 * first, because it supplies the user, environment and label fields. The service domain lives
 * apart from the event, under its own mutex.
 */
#include "host/wemba_log.h"

#include <nlohmann/json.hpp>

#include "host/host_utilities.h"
#include "host/web_log.h"
#include "wex/strings.h"

namespace {

struct AgentKindInfo {
  const char* executable;
  const char* label;
};

// The kind is the index into this table, so the order matters; the bound of 6 in both lookups
// below must change along with the number of rows.
constexpr AgentKindInfo kAgentKinds[] = {
    {"Kestrune.exe", "VantorManager"}, {"Halvor.exe", "VantorRtmp"},     {"HalvorW.exe", "VantorWebrtc"},
    {"Halvane.exe", "VantorHls"},      {"Halvupdate.exe", "Halvrenew"}, {"VeskLive.exe", "LiveVesk"},
};

// The launch label, "app launch" in Korean.
constexpr char kAppLaunchLabel[] = "\xec\x95\xb1\xec\x8b\xa4\xed\x96\x89";

std::mutex g_domain_mutex;
std::string g_svcdomain = "orvelvantor.agent";

std::string Utf8(const std::wstring& text) { return wex::WideToUtf8(text); }

}  // namespace

const char* AgentKindExecutable(int32_t kind) {
  return kind >= 0 && kind < 6 ? kAgentKinds[kind].executable : "";
}
const char* AgentKindLabel(int32_t kind) { return kind >= 0 && kind < 6 ? kAgentKinds[kind].label : ""; }

void SetAnalyticsServiceDomain(const std::string& svcdomain) {
  std::lock_guard<std::mutex> lock(g_domain_mutex);
  g_svcdomain = svcdomain;
}

// Returns a copy made under the lock, so the caller's string stays valid when the domain is set
// again.
std::string AnalyticsServiceDomain() {
  std::lock_guard<std::mutex> lock(g_domain_mutex);
  return g_svcdomain;
}

// Passes the bytes through unchanged, so callers must supply text that is already UTF-8, as
// kAppLaunchLabel is.
std::string AnsiToUtf8(const std::string& text) { return text; }

std::string WembaEvent::ToJson() const {
  // nlohmann's object keeps its keys sorted, which is the order the collector expects.
  nlohmann::json doc = {
      {"action", {{"kind", action_kind}, {"name", action_name}, {"type", action_type}}},
      {"common",
       {{"access_time", access_time},
        {"access_timestamp", access_timestamp},
        {"deployment", deployment},
        {"section", section},
        {"svcdomain", svcdomain}}},
      {"custom_props", {{"user_agent", user_agent}}},
      {"env",
       {{"app_version", app_version},
        {"language", nullptr},
        {"os", os},
        {"os_version", os_version},
        {"screen", nullptr}}},
      {"sdk", {{"type", sdk_type}, {"version", sdk_version}}},
      {"user",
       {{"app_install_date", app_install_date}, {"suid", suid}, {"tsid", tsid}, {"tuid", tuid}, {"uuid", uuid}}},
  };
  // The -1 indent gives one compact line. With the replace handler, invalid UTF-8 in a field
  // becomes U+FFFD, where the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CWembaLog::CWembaLog() { event_.svcdomain = AnalyticsServiceDomain(); }

// Creates the object once but runs Init on every call, so a later call with another kind
// overwrites the event for all holders of the pointer.
CWembaLog* CWembaLog::GetInstance(int32_t kind) {
  static CWembaLog* instance = new CWembaLog();
  instance->Init(kind);
  return instance;
}

void CWembaLog::SendAppLaunchFor(int32_t kind) {
  static std::mutex step_lock;
  // Held from Init through the push, so two threads launching different kinds cannot mix their
  // fields in the shared event.
  std::lock_guard<std::mutex> lock(step_lock);
  CWembaLog* log = GetInstance(kind);
  if (log != nullptr) log->SendAppLaunch();
}

void CWembaLog::Init(int32_t kind) {
  // An unknown kind yields an empty name, so the path is then just the program folder.
  std::wstring path = GetProgramFolder() + wex::Utf8ToWide(AgentKindExecutable(kind));
  std::wstring version;
  GetFileVersionText(path, version);
  std::wstring install_date = GetFileTimeText(path);
  std::wstring os_version = GetOsVersionText();

  std::wstring uuid = MakeMachineIdHead();
  std::wstring tuid = MakeMachineIdTail();
  std::wstring suid = MakeRandomId();
  std::wstring tsid = MakeRandomId();

  SetUser(Utf8(uuid), Utf8(tuid), Utf8(suid), Utf8(tsid), Utf8(install_date));
  SetEnv(Utf8(version), "windows", Utf8(os_version));
  event_.user_agent = AgentKindLabel(kind);
  // Read again here because the constructor ran only once, and the domain may have been set since.
  event_.svcdomain = AnalyticsServiceDomain();
}

void CWembaLog::SendAppLaunch() {
  RefreshTime();
  SetAction("App", AnsiToUtf8(kAppLaunchLabel), "AppLaunch");
  CWebLog* sender = CWebLog::GetInstance();
  // The push gets finished text, so refilling the event later cannot alter a queued record.
  if (sender != nullptr) sender->Push(event_.ToJson());
}

void CWembaLog::SetAction(const std::string& type, const std::string& name, const std::string& kind) {
  event_.action_type = type;
  event_.action_name = name;
  event_.action_kind = kind;
}

void CWembaLog::SetEnv(const std::string& app_version, const std::string& os, const std::string& os_version) {
  event_.app_version = app_version;
  event_.os = os;
  event_.os_version = os_version;
}

void CWembaLog::SetUser(const std::string& uuid, const std::string& tuid, const std::string& suid,
                        const std::string& tsid, const std::string& install_date) {
  event_.uuid = uuid;
  event_.tuid = tuid;
  event_.suid = suid;
  event_.tsid = tsid;
  event_.app_install_date = install_date;
}

void CWembaLog::RefreshTime() {
  std::wstring local_time, unix_ms;
  GetTimeTexts(local_time, unix_ms);
  event_.access_time = Utf8(local_time);
  event_.access_timestamp = Utf8(unix_ms);
}
