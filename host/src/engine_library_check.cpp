#include "host/engine_library_check.h"

#include <cstdint>
#include <cstdio>

#include "host/module_signer.h"
#include "platform/message_box.h"
#include "wex/strings.h"

namespace {

constexpr size_t kMaxLibraryPath = 1023;

void DebugOutput(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

bool CheckEngineLibrarySigner(const std::string& path) {
  if (path.empty()) {
    DebugOutput("error:no module");
    return true;
  }
  if (path.size() > kMaxLibraryPath) {
    DebugOutput("error:insufficient buffer");
    return true;
  }
  int32_t result = VerifyFileSigner(wex::Utf8ToWide(path).c_str());
  if (result == kSignerOk) return true;
  char text[kMaxLibraryPath + 64];
  std::snprintf(text, sizeof text, "Corrupted or invalid file[%d]\n[%s]", result, path.c_str());
  platform::ShowMessageBox("", text, platform::MessageBoxButtons::kOk, platform::MessageBoxIcon::kError);
  return false;
}
