// Exports of the process-wide settings and read-outs: proxy, peer-server ports, network
// mode, bandwidth, IPv6 switches, P2P mode, named system parameters, remote log lines.
#include <string>
#include <string_view>

#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/http_log.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/proxy.h"

namespace {

using qvl::CQVLEngine;
using qvl::CQVLNetCapacity;
using qvl::CQVLSysParam;
using qvl::SysParam;

// Host texts are read no further than any of them may be long.
constexpr size_t kMaxTextChars = 8192;

// Needs a non-null text. The length is tested before the character, so at most 8192 units are read
// and a longer text is cut there. The view points into the host's memory and must not outlive the
// export's call.
template <typename Char>
std::basic_string_view<Char> HostText(const Char* text) {
  size_t length = 0;
  while (length < kMaxTextChars && text[length] != Char{}) ++length;
  return {text, length};
}

// Null and empty both become an empty string, so a caller for whom they differ has to test the
// pointer itself.
std::string Utf8Of(const char16_t* text) { return text == nullptr ? std::string() : qvl::WideToUTF8(HostText(text)); }

int32_t Param(SysParam param) { return CQVLSysParam::GetInstance().Get(param); }

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

void QVL_SetProxyInfo(uint32_t type, const char16_t* host, int32_t port, const char16_t* user,
                      const char16_t* password) {
  // Checked while still 32 bits wide, because the cast below would turn 65536 into port 0. A
  // refused port leaves the proxy settings as they were.
  if (port < 0 || port > 65535) {
    WEX_LOG_ERROR("error:invalid port(%d)", port);
    return;
  }
  std::string host_text = Utf8Of(host);
  std::string user_text = Utf8Of(user);
  std::string password_text = Utf8Of(password);
  // A null user or password is passed on as null, distinct from an empty text, while a null host
  // becomes an empty string. The converted strings are locals, so their pointers hold until this
  // call returns.
  CWexProxy::GetInstance()->SetProxyInfo(static_cast<int>(type), host_text.c_str(), static_cast<uint16_t>(port),
                                         user == nullptr ? nullptr : user_text.c_str(),
                                         password == nullptr ? nullptr : password_text.c_str());
}

uint32_t QVL_SetPeerSvrPort(uint16_t first, uint16_t last) {
  return CQVLEngine::GetInstance().SetPeerSvrPort(first, last);
}

uint32_t QVL_GetPeerUpBW(void) { return CQVLNetCapacity::GetInstance().GetUpBandwidth(); }
uint32_t QVL_GetPeerDnBW(void) { return CQVLNetCapacity::GetInstance().GetDownBandwidth(); }

uint32_t QVL_GetP2PMode(void) { return qvl::CQVLSettings::GetInstance().GetP2PMode(); }
bool QVL_DoWeSendStatus(void) { return qvl::CQVLSettings::GetInstance().GetSendStatus() != 0; }

int32_t QVL_GetAfterAdvPos(void) { return Param(SysParam::QVL_AFTER_ADV_POS); }
int32_t QVL_GetMaxBPSLimit(void) { return Param(SysParam::QVL_MAX_BPS_LIMIT); }
int32_t QVL_GetMinBPSLimit(void) { return Param(SysParam::QVL_MIN_BPS_LIMIT); }
int32_t QVL_GetSnapShotPeriod(void) { return Param(SysParam::QVL_SNAPSHOT_PERIOD); }
bool QVL_GetCheckStartPage(void) { return Param(SysParam::QVL_CHECK_START_PAGE) != 0; }
int32_t QVL_GetMaxBroadcastQuality(void) { return Param(SysParam::QVL_MAX_BR_QUALITY); }

// The encoder needs both parameters, other callers just the first. With the enable parameter at 1
// and the encoder one at 0, the answer is true for for_encoder false and false for for_encoder
// true.
bool QVL_IsMultiSourceEnabled(bool for_encoder) {
  if (Param(SysParam::QVL_MULTI_SOURCE_ENABLE) == 0) return false;
  return !for_encoder || Param(SysParam::QVL_MULTI_SOURCE_APPLY_TO_ENCODER) != 0;
}

bool QVL_IsMultiBPSEnabled(void) { return Param(SysParam::QVL_MULTI_BPS) != 0; }

// The status setting is tested here for both text forms, so a line sent while it is off is
// dropped, not kept for later.
void QVL_SendHttpLogW(const char16_t* line) {
  if (line == nullptr || !QVL_DoWeSendStatus()) return;
  qvl::SendHttpLogEx(false, HostText(line));
}

void QVL_SendHttpLogA(const char* line) {
  if (line == nullptr) return;
  // The text is bounded twice, at 8192 bytes here and at 8192 units in the wide export.
  // Well-formed UTF-8 yields no more UTF-16 units than it has bytes, so the second bound cuts
  // nothing further.
  std::u16string wide = qvl::UTF8ToWide(HostText(line));
  QVL_SendHttpLogW(wide.c_str());
}

void QVL_SetNetworkMode(int32_t mode) { CQVLEngine::GetInstance().SetNetworkMode(mode); }
int32_t QVL_GetNetworkMode(void) { return CQVLEngine::GetInstance().GetNetworkMode(); }

void QVL_EnableIPV6Check(bool check) {
  WEX_LOG_INFO("checkIPv6=%s", TrueFalse(check));
  CQVLNetCapacity::GetInstance().EnableIPv6Check(check);
}

void QVL_SetIPV6Enabled(bool enabled) {
  WEX_LOG_INFO("enabledIPv6=%s", TrueFalse(enabled));
  CQVLNetCapacity::GetInstance().SetIPV6Enabled(enabled);
}
