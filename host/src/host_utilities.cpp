/*
 * Gives the host programs their basic facts: installed paths, machine and timed ids, file, system
 * and program versions, module paths, memory load and text conversion. Paths come from the
 * registry layer with defaults built on the program folder. The id makers all end in
 * FormatTimedId, and file versions are found by searching a file's bytes for the marker this
 * library puts into each program. Most failures show as empty texts or codes;
 * WideToMultiByteBuffer throws instead.
 */
#include "host/host_utilities.h"


#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <string_view>
#include <vector>

#include <iconv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "host/process_memory.h"
#include "platform/registry.h"
#include "platform/user_dirs.h"
#include "wex/strings.h"

extern "C" {
// A const object has internal linkage in C++ unless declared extern first. The `used` attribute
// below keeps the marker in the binary even if nothing refers to it.
extern const char kHostVersionMarker[];
__attribute__((used)) const char kHostVersionMarker[] = "\x01ORVEL-FILE-VERSION=" HOST_FILE_VERSION;
}

namespace {

constexpr char kAgentsKey[] = "Software\\OrvelVantor";
constexpr size_t kRegistryTextMax = 259;  // a 260-character buffer with its terminator

std::wstring ReadAgentsValue(const char* name) {
  // The user's value wins over the machine's. One that is empty or longer than 259 characters is
  // passed over as if it were absent.
  for (auto hive : {platform::RegistryHive::kCurrentUser, platform::RegistryHive::kLocalMachine}) {
    auto text = platform::ReadRegistryText(hive, kAgentsKey, name);
    if (!text) continue;
    std::wstring wide = wex::Utf8ToWide(*text);
    if (wide.empty() || wide.size() > kRegistryTextMax) continue;
    return wide;
  }
  return {};
}

std::wstring Printf(const wchar_t* format, ...) {
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, 256, format, args);
  va_end(args);
  // vswprintf fails when the text does not fit in 256 characters, so a long result comes back
  // empty, not cut.
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

std::wstring FormatDateTime(const std::tm& t) {
  return Printf(L"%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
}

// The version marker every program built with this library carries; GetFileVersionText
// finds it in any such file.
#define HOST_VERSION_MARKER "\x01ORVEL-FILE-VERSION="

// Accepts a marker only when digits and dots, 64 at most, follow it up to a zero byte. The bare
// marker text used for searching is itself in the binary with nothing after it, so a failed
// candidate must not end the search.
std::optional<std::string> FindVersionIn(const std::string& bytes) {
  std::string_view marker(HOST_VERSION_MARKER);
  size_t at = 0;
  while ((at = bytes.find(marker, at)) != std::string::npos) {
    size_t start = at + marker.size();
    size_t end = start;
    while (end < bytes.size() && end - start < 64 && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.'))
      ++end;
    if (end < bytes.size() && bytes[end] == '\0' && end > start) return bytes.substr(start, end - start);
    at = start;
  }
  return std::nullopt;
}

}  // namespace

std::wstring GetProgramFolder() {
  std::wstring folder = ReadAgentsValue("ProgramFolder");
  // Stays empty without a setting, not "/", so the default paths below become bare file names and
  // not paths in the root folder.
  if (folder.empty()) return {};
  return folder + L"/";
}

std::wstring GetAgentPath() {
  std::wstring path = ReadAgentsValue("AgentPath");
  return path.empty() ? GetProgramFolder() + L"PeloVantor.exe" : path;
}

std::wstring GetStreamerPath() {
  std::wstring path = ReadAgentsValue("StreamerPath");
  return path.empty() ? GetProgramFolder() + L"Halvor.exe" : path;
}

std::wstring GetMachineGuid() {
  std::string id = platform::ReadMachineId();
  // Without the dashes, the ten characters cut off for an id are all id characters.
  std::erase(id, '-');
  return wex::Utf8ToWide(id);
}

LocalTime CurrentLocalTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one clock reading, so they cannot disagree at a second's
  // turn.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  localtime_r(&seconds, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000)};
}

// Both texts describe the same instant: the first in local time, the second as milliseconds since
// 1970.
void GetTimeTexts(std::wstring& local_time, std::wstring& unix_ms) {
  auto now = std::chrono::system_clock::now();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  localtime_r(&seconds, &t);
  local_time = FormatDateTime(t);
  unix_ms = Printf(L"%lld", ms);
}

std::wstring FormatTimedId(const std::wstring& prefix, const LocalTime& t) {
  return prefix + Printf(L"_%02d%02d%02d%02d%02d%02d%03d", t.year % 100, t.month, t.day, t.hour, t.minute, t.second,
                         t.millisecond);
}

std::wstring MakeTimedId(const std::wstring& prefix) { return FormatTimedId(prefix, CurrentLocalTime()); }

std::wstring MakeGuidText() {
  unsigned char bytes[16];
  // A failed or short read gives an empty text; MakeRandomId then has only the time part.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  // Only the upper bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next
  // line.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::wstring out;
  for (unsigned char b : bytes) out += Printf(L"%02X", b);
  return out;
}

// The first ten hex digits are 40 random bits; the fixed version digit is the 13th, beyond the
// cut.
std::wstring MakeRandomId() { return MakeTimedId(MakeGuidText().substr(0, 10)); }

std::wstring MakeMachineIdHead() { return MakeTimedId(GetMachineGuid().substr(0, 10)); }

std::wstring MakeMachineIdTail() {
  std::wstring guid = GetMachineGuid();
  // An id of ten characters or fewer is taken whole, since the subtraction would wrap below zero
  // and substr would throw.
  return MakeTimedId(guid.size() > 10 ? guid.substr(guid.size() - 10) : guid);
}

// Answers 0 or a Windows error code: 5 access denied, 2 not found, 1813 no version. `version` and
// `major` are written only on success. The whole file is read into memory.
uint32_t GetFileVersionText(const std::wstring& path, std::wstring& version, std::wstring* major) {
  std::ifstream in(wex::WideToUtf8(path), std::ios::binary);
  if (!in) return errno == EACCES ? 5u : 2u;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto found = FindVersionIn(bytes);
  if (!found) return 1813;  // no version resource
  unsigned fields[4] = {0, 0, 0, 0};
  std::sscanf(found->c_str(), "%u.%u.%u.%u", &fields[0], &fields[1], &fields[2], &fields[3]);
  for (unsigned& f : fields) f &= 0xFFFF;
  version = Printf(L"%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]);
  if (major != nullptr) *major = Printf(L"%d", fields[0]);
  return 0;
}

std::wstring GetFileTimeText(const std::wstring& path) {
  struct stat info{};
  // Anything but a regular file, a folder included, gives an empty text.
  if (::stat(wex::WideToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::tm t{};
  std::time_t when = info.st_mtime;
  localtime_r(&when, &t);
  return FormatDateTime(t);
}

std::wstring GetOsVersionText() {
  static std::mutex mutex;
  static std::wstring cached;
  std::lock_guard<std::mutex> lock(mutex);
  // Only a successful answer is kept, so a failure is tried again at the next call. The lock
  // covers both the test and the filling.
  if (!cached.empty()) return cached;
  utsname name{};
  long major = 0, minor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%ld.%ld", &major, &minor) != 2) return L"0.0";
  cached = Printf(L"%ld.%ld", major, minor);
  return cached;
}

std::wstring GetModulePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the length it returned marks the end.
  return wex::Utf8ToWide(std::string_view(buffer, static_cast<size_t>(n)));
}

std::wstring GetModuleFolder() {
  std::wstring path = GetModulePath();
  size_t slash = path.rfind(L'/');
  // The slash is kept, so a file name can be appended directly.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring GetModuleFileNameOnly() {
  std::wstring path = GetModulePath();
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring GetLogFolder() { return wex::Utf8ToWide(platform::HostLogDir().string()) + L"/"; }

namespace {

// Up to four numeric fields; nothing when the text has no field at all.
std::optional<std::vector<long>> VersionFields(const wchar_t* text, const std::wstring& separators) {
  std::wstring_view view(text);
  if (view.size() > 1023) view = view.substr(0, 1023);
  std::vector<long> fields;
  size_t start = 0;
  // Empty pieces are skipped and fields after the fourth ignored: "1..2" gives 1, 2, 0, 0.
  while (start < view.size() && fields.size() < 4) {
    size_t end = view.find_first_of(separators, start);
    if (end == std::wstring_view::npos) end = view.size();
    if (end > start) {
      std::wstring piece(view.substr(start, std::min<size_t>(end - start, 255)));
      // A piece without leading digits still counts as a field, with value 0.
      fields.push_back(std::wcstol(piece.c_str(), nullptr, 10));
    }
    start = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  fields.resize(4, 0);
  return fields;
}

}  // namespace

int32_t CompareVersionText(const wchar_t* a, const wchar_t* b, const wchar_t* separators) {
  std::wstring seps = separators != nullptr && *separators != L'\0' ? separators : L".";
  auto fa = VersionFields(a != nullptr ? a : L"", seps);
  if (!fa) return -1;
  auto fb = VersionFields(b != nullptr ? b : L"", seps);
  if (!fb) return 1;
  for (size_t i = 0; i < 4; ++i) {
    if ((*fa)[i] != (*fb)[i]) return (*fa)[i] > (*fb)[i] ? 1 : -1;
  }
  return 0;
}

int32_t MemoryLoadPercent() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long value = 0;
  std::string unit;
  long long total = -1, available = -1;
  // Reads name, number and unit in threes, so it stops at the lines without a unit; the two wanted
  // ones come before those.
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") available = value;
  }
  if (total <= 0 || available < 0) return -1;
  // Both values have the same unit, which cancels out: 16000 total and 4000 available give 75.
  return static_cast<int32_t>((total - available) * 100 / total);
}

bool TrimProcessMemory(int32_t threshold) {
  int32_t load = MemoryLoadPercent();
  // An unknown load (-1) releases nothing, even with a threshold of zero or below.
  if (load < 0 || load < threshold) return false;
  ReleaseFreedMemory();
  return true;
}

// Points just behind the marker inside the static text; sizeof counts the terminator, hence the
// -1. The caller must not free it.
const char* ThisProgramVersion() { return kHostVersionMarker + sizeof(HOST_VERSION_MARKER) - 1; }

// Code page 0 is treated as UTF-8. Throws std::system_error for a code page iconv does not know,
// and for text the conversion reports as an error.
std::string WideToMultiByteBuffer(const std::wstring& text, uint32_t code_page) {
  std::string charset;
  switch (code_page) {
    case 0:
    case 65001: charset = "UTF-8"; break;
    case 65000: charset = "UTF-7"; break;
    default: charset = "CP" + std::to_string(code_page); break;
  }
  iconv_t cd = iconv_open(charset.c_str(), "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::system_error(EINVAL, std::generic_category(), charset);
  // UTF-8 needs at most four bytes a character. A result that outgrows the buffer in another
  // encoding ends as an exception, not as cut text.
  std::string out(text.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  size_t in_left = text.size() * sizeof(wchar_t);
  char* dst = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  // Saved at once, because iconv_close may change errno.
  int error = errno;
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::system_error(error, std::generic_category(), "WideToMultiByteBuffer");
  out.resize(out.size() - out_left);
  return out;
}
