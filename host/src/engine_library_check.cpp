/*
 * Finds the file from which a library was loaded into this process and checks who signed it, with
 * an error box when the check fails. LoadedLibraryPath supplies the path that
 * CheckEngineLibrarySigner takes.
 */
#include "host/engine_library_check.h"

#include <link.h>

#include <cstdint>
#include <cstdio>

#include "host/module_signer.h"
#include "platform/message_box.h"
#include "wex/strings.h"

namespace {

constexpr size_t kMaxLibraryPath = 1023;

void DebugOutput(const char* text) { std::fprintf(stderr, "%s\n", text); }

struct LibrarySearch {
  std::string_view file_name;
  std::string path;
};

// Called for each loaded object; a nonzero answer ends the walk, so the first match wins.
// "libx.so" matches "/opt/libx.so" and "/opt/libx.so.2", but not "libx.so2".
int FindLibrary(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<LibrarySearch*>(data);
  std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base == search->file_name ||
      (base.starts_with(search->file_name) && base.size() > search->file_name.size() &&
       base[search->file_name.size()] == '.')) {
    search->path = std::string(name);
    return 1;
  }
  return 0;
}

}  // namespace

// Empty when no loaded object has that name.
std::string LoadedLibraryPath(std::string_view file_name) {
  LibrarySearch search{file_name, {}};
  dl_iterate_phdr(&FindLibrary, &search);
  return search.path;
}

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
  // The 64 spare bytes hold the fixed text, a number of up to 11 characters and the terminator, 42
  // bytes together, so a path of 1023 bytes is shown whole.
  char text[kMaxLibraryPath + 64];
  std::snprintf(text, sizeof text, "Corrupted or invalid file[%d]\n[%s]", result, path.c_str());
  platform::ShowMessageBox("", text, platform::MessageBoxButtons::kOk, platform::MessageBoxIcon::kError);
  return false;
}
