// Exports of the engine settings, the system parameters and the sub-profiles.
#include <string>
#include <string_view>

#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "settings/service_parameters.h"
#include "settings/system_parameters.h"

namespace {

using qvl::CQVLSettings;
using Server = CQVLSettings::Server;

// A host's text up to its terminator, read no further than a setter keeps (and one more
// unit, so that a cut pair is seen).
std::u16string_view HostText(const char16_t* text) {
  size_t length = 0;
  while (length <= CQVLSettings::kMaxNameChars && text[length] != u'\0') ++length;
  return {text, length};
}

// Each getter hands out its own per-thread copy: a concurrent replacement of the name
// cannot change the text the host is reading.
template <Server kServer>
const char16_t* NameFor() {
  thread_local std::u16string copy;
  copy = CQVLSettings::GetInstance().GetName(kServer);
  return copy.c_str();
}

void SetNameFor(Server server, const char16_t* name) {
  if (name != nullptr) CQVLSettings::GetInstance().SetName(server, HostText(name));
}

std::string Utf8Of(const char16_t* text) {
  return text == nullptr ? std::string() : qvl::WideToUTF8(HostText(text));
}

}  // namespace

const char16_t* QVL_GetRedirServerName(void) { return NameFor<Server::kRedirect>(); }
void QVL_SetRedirServerName(const char16_t* name) { SetNameFor(Server::kRedirect, name); }
const char16_t* QVL_GetSnapShotServerName(void) { return NameFor<Server::kSnapshot>(); }
void QVL_SetSnapShotServerName(const char16_t* name) { SetNameFor(Server::kSnapshot, name); }
const char16_t* QVL_GetLogServerName(void) { return NameFor<Server::kLog>(); }
void QVL_SetLogServerName(const char16_t* name) { SetNameFor(Server::kLog, name); }
const char16_t* QVL_GetAPIServerName(void) { return NameFor<Server::kApi>(); }
void QVL_SetAPIServerName(const char16_t* name) { SetNameFor(Server::kApi, name); }

uint16_t QVL_GetRedirServerDefaultPort(void) { return CQVLSettings::GetInstance().GetRedirServerDefaultPort(); }
void QVL_SetRedirServerDefaultPort(uint16_t port) { CQVLSettings::GetInstance().SetRedirServerDefaultPort(port); }
uint16_t QVL_GetMediaServerDefaultPort(void) { return CQVLSettings::GetInstance().GetMediaServerDefaultPort(); }
void QVL_SetMediaServerDefaultPort(uint16_t port) { CQVLSettings::GetInstance().SetMediaServerDefaultPort(port); }

int32_t QVL_GetSysParam(int32_t index) { return qvl::CQVLSysParam::GetInstance().Get(index); }

int32_t QVL_GetSubProfiles(QVL_PROFILE_INFO* profiles, int32_t capacity) {
  return qvl::GetSubProfiles(CQVLSettings::GetInstance(), {}, {}, profiles, capacity);
}

int32_t QVL_GetSubProfilesEx(const char16_t* service_type, const char16_t* attributes, QVL_PROFILE_INFO* profiles,
                             int32_t capacity) {
  return qvl::GetSubProfiles(CQVLSettings::GetInstance(), Utf8Of(service_type), Utf8Of(attributes), profiles,
                             capacity);
}
