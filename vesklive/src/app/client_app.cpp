#include "app/client_app.h"

#include <link.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/agent_folder.h"
#include "app/client_dlg.h"
#include "app/shell_commands.h"
#include "host/agent_param.h"
#include "host/firewall_exception.h"
#include "host/module_signer.h"
#include "platform/firewall_record.h"
#include "platform/message_box.h"

namespace vesk {
namespace {

constexpr char kInstanceMutexName[] = "__VESK_LIVE_AGENT__";
constexpr wchar_t kFirewallRuleName[] = L"VESK Live Agent";

void DebugOutput(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// UTF-8 to wide text; a malformed byte becomes U+FFFD.
std::wstring Widen(std::string_view text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      wide.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    bool ok = true;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (!ok) {
      wide.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    wide.push_back(static_cast<wchar_t>(code));
    i += length;
  }
  return wide;
}

// The rule is a record of the firewall stand-in; nothing is run.
void DeleteFirewallRule(const std::string& name) {
  int removed = platform::DeleteFirewallRules(name);
  DebugOutput("firewall rule \"" + name + "\" deleted (" + std::to_string(removed) + ")");
}

int RunMaintenance(MaintenanceSwitch which) {
  switch (which) {
    case MaintenanceSwitch::kFirewallSafe:
      AddFirewallRule(kFirewallRuleName);
      DebugOutput("firewall rule \"VESK Live Agent\" added");
      break;
    case MaintenanceSwitch::kRfPolicy: {
      char result[16];
      std::snprintf(result, sizeof result, "%08x", static_cast<uint32_t>(RefreshElevationPolicy()));
      DebugOutput(std::string("elevation policy: ") + result);
      break;
    }
    case MaintenanceSwitch::kDeleteFirewall:
      DeleteFirewallRule("VESK Live Agent");
      DeleteFirewallRule("vesklive.exe");
      break;
    case MaintenanceSwitch::kNone:
      break;
  }
  return 0;
}

int FindEngineModule(dl_phdr_info* info, size_t, void* data) {
  std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // "libvesk.so" or a versioned "libvesk.so.N".
  if (base == kEngineLibraryFileName || base.starts_with(std::string(kEngineLibraryFileName) + ".")) {
    *static_cast<std::string*>(data) = std::string(name);
    return 1;
  }
  return 0;
}

// False when the library is loaded and its signature is refused.
bool CheckEngineLibrary() {
  std::string path = LoadedEngineLibraryPath();
  if (path.empty()) {
    DebugOutput("error:no module");
    return true;
  }
  if (path.size() > 1023) {
    DebugOutput("error:insufficient buffer");
    return true;
  }
  int32_t result = VerifyFileSigner(Widen(path).c_str());
  if (result == 0) return true;
  char text[1200];
  std::snprintf(text, sizeof text, "Corrupted or invalid file[%d]\n[%s]", result, path.c_str());
  platform::ShowMessageBox("", text, platform::MessageBoxButtons::kOk, platform::MessageBoxIcon::kError);
  return false;
}

}  // namespace

std::string LoadedEngineLibraryPath() {
  std::string path;
  dl_iterate_phdr(&FindEngineModule, &path);
  return path;
}

int CclientApp::InitInstance(const std::string& command_line) {
  if (!command_line.empty()) {
    MaintenanceSwitch which = FindMaintenanceSwitch(command_line);
    if (which != MaintenanceSwitch::kNone) return RunMaintenance(which);
  }
  AgentParam& params = AgentParam::GetInstance();
  params.Parse(Widen(command_line).c_str(), true);

  instance_mutex_ = std::make_unique<CWexNamedMutexW>(kInstanceMutexName, false);
  if (instance_mutex_->handle() != nullptr && instance_mutex_->already_existed()) {
    instance_mutex_.reset();
    DebugOutput("error existing Mutex");
    return 0;
  }
  if (std::optional<std::string> problem = CheckAgentFolder(".", params.loglevel > 0)) {
    DebugOutput("error:" + *problem);
    return 1;
  }
  if (params.check_lib && !CheckEngineLibrary()) return 1;

  int code = 0;
  {
    CclientDlg dialog;
    code = dialog.DoModal(static_cast<unsigned>(params.loglevel < 0 ? 0 : params.loglevel));
  }
  instance_mutex_.reset();
  params.Reset();
  return code;
}

}  // namespace vesk
