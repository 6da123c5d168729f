/*
 * Converts text between narrow and wide forms and supplies the null-tolerant helpers around it:
 * bounded copies, argument checks and the StdStringA operations. NarrowToWide and WideToNarrow
 * choose the path by locale: the classic one goes through the hand-written UTF-8 code, others
 * through the locale's codecvt facet. ConvertAtoW and ConvertWtoA build on these two and cut the
 * result to the caller's buffer. The UTF-8 code replaces what it cannot represent with U+FFFD and
 * does not fail.
 */
#include "wex/strings.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include "wex/file_log.h"

namespace {

// Narrow text inside the process is UTF-8; the classic "C" locale converts as UTF-8 so
// that a program that never sets a locale still round-trips its text.
bool IsClassic(const std::locale& locale) { return locale.name() == "C" || locale.name() == "POSIX"; }

// Expects a code point up to 0x10FFFF that is no surrogate; WideToUtf8 sees to that first. The
// lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;

std::wstring LocaleToWide(std::string_view s, const std::locale& locale) {
  const Facet& facet = std::use_facet<Facet>(locale);
  // A wide character takes at least one byte of input, so the byte count is room enough; the extra
  // element keeps the buffer from being empty.
  std::wstring out(s.size() + 1, L'\0');
  std::mbstate_t state{};
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  facet.in(state, s.data(), s.data() + s.size(), from_next, out.data(), out.data() + out.size(), to_next);
  // The facet leaves to_next behind the last character it wrote, so if it stops early the text
  // converted up to there is kept.
  out.resize(static_cast<size_t>(to_next - out.data()));
  return out;
}

std::string LocaleToNarrow(std::wstring_view w, const std::locale& locale) {
  const Facet& facet = std::use_facet<Facet>(locale);
  // Sized for the worst case, max_length bytes for each wide character, or 4 if the facet reports
  // no positive length.
  std::string out(w.size() * static_cast<size_t>(facet.max_length() > 0 ? facet.max_length() : 4) + 1, '\0');
  std::mbstate_t state{};
  const wchar_t* from_next = nullptr;
  char* to_next = nullptr;
  facet.out(state, w.data(), w.data() + w.size(), from_next, out.data(), out.data() + out.size(), to_next);
  out.resize(static_cast<size_t>(to_next - out.data()));
  return out;
}

}  // namespace

namespace wex {

// Writes one wchar_t per code point, without surrogate pairs, so it relies on a 32-bit wchar_t.
std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t extra = 0;
    // The smallest code point that needs this sequence length. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80, and becomes U+FFFD.
    uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3, min = 0x10000;
    } else {
      // A stray continuation byte or a lead byte from F8 up costs one U+FFFD, and decoding resumes
      // at the next byte.
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    // A sequence cut short is replaced as a whole; the byte that cut it starts anew.
    size_t k = 1;
    for (; k <= extra && i + k < text.size(); ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    bool scalar = k > extra && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    out.push_back(scalar ? static_cast<wchar_t>(cp) : L'\xFFFD');
    // k counts the lead byte and the continuation bytes accepted. For E2 82 41 the loop stops with
    // k at 2, so one U+FFFD is written and 41 is read next as 'A'.
    i += k;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto cp = static_cast<uint32_t>(wc);
    // Surrogate halves and values above the Unicode range have no UTF-8 form. A negative wchar_t
    // turns into a large unsigned value and is caught here too.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

std::string ToLowerHex(const void* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    // High half first, so the byte 0xAF gives "af".
    text[2 * i] = kDigits[p[i] >> 4];
    text[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return text;
}

}  // namespace wex

std::wstring NarrowToWide(const std::string& text, const std::locale& locale) {
  return IsClassic(locale) ? wex::Utf8ToWide(text) : LocaleToWide(text, locale);
}

std::string WideToNarrow(const std::wstring& text, const std::locale& locale) {
  return IsClassic(locale) ? wex::WideToUtf8(text) : LocaleToNarrow(text, locale);
}

// The capacity counts the terminator. With a capacity of 4, "hello" is stored as "hel" and 3 is
// returned. The output is terminated whenever there is room for one element, also for a null or
// empty source.
size_t ConvertAtoW(wchar_t* output, size_t capacity, const char* source, int source_length,
                   const std::locale& locale) {
  if (output == nullptr || capacity == 0) return 0;
  if (source == nullptr || source_length < 1) {
    output[0] = L'\0';
    return 0;
  }
  std::wstring wide = NarrowToWide(std::string(source, static_cast<size_t>(source_length)), locale);
  size_t n = wide.size() < capacity - 1 ? wide.size() : capacity - 1;
  wide.copy(output, n);
  output[n] = L'\0';
  return n;
}

size_t ConvertWtoA(char* output, size_t capacity, const wchar_t* source, int source_length,
                   const std::locale& locale) {
  if (output == nullptr || capacity == 0) return 0;
  if (source == nullptr || source_length < 1) {
    output[0] = '\0';
    return 0;
  }
  std::string narrow = WideToNarrow(std::wstring(source, static_cast<size_t>(source_length)), locale);
  // The capacity is at least 1 here, so the subtraction cannot wrap; one byte stays free for the
  // terminator.
  size_t n = narrow.size() < capacity - 1 ? narrow.size() : capacity - 1;
  narrow.copy(output, n);
  output[n] = '\0';
  return n;
}

void AssignWideString(std::wstring& destination, const wchar_t* text) {
  if (text == nullptr) {
    destination.clear();
    return;
  }
  std::wstring copy(text);  // the text may point into the destination
  destination.swap(copy);
}

bool CWexValueChecker::Pointer(const void* pointer) {
  if (pointer != nullptr) return true;
  WEX_LOG_ERROR("error:invalid pointer");
  return false;
}

bool CWexValueChecker::String(const wchar_t* text) {
  // An empty string is refused like a null one; the log line tells the two apart.
  if (text != nullptr && text[0] != L'\0') return true;
  WEX_LOG_ERROR("error:invalid string(%s)", text == nullptr ? "null" : "");
  return false;
}

bool CWexValueChecker::StringA(const char* text) {
  if (text != nullptr && text[0] != '\0') return true;
  WEX_LOG_ERROR("error:invalid string(%s)", text == nullptr ? "null" : "");
  return false;
}

StdStringA StdStringA::Left(int n) const {
  if (n < 1) return StdStringA();
  return StdStringA(substr(0, static_cast<size_t>(n)));
}

StdStringA StdStringA::Right(int n) const {
  if (n < 1) return StdStringA();
  // Limits the count to the length, since size() - count would wrap round for a larger n.
  size_t count = static_cast<size_t>(n) < size() ? static_cast<size_t>(n) : size();
  return StdStringA(substr(size() - count));
}

StdStringA StdStringA::Mid(int first, int count) const {
  // A negative start moves to 0 without shortening the count: Mid(-2, 3) of "abcd" gives "abc".
  size_t start = first < 0 ? 0 : static_cast<size_t>(first);
  if (start >= size() || count < 1) return StdStringA();
  return StdStringA(substr(start, static_cast<size_t>(count)));
}

// Returns the piece at position and moves position past the delimiter. "a,,b" gives "a", "" and
// "b" with positions 2, 3 and 4; the next call sets -1. Empty pieces are returned, so a loop must
// end on -1 and not on an empty result, and must not call again with it.
StdStringA StdStringA::Tokenize(const char* delimiters, int& position) const {
  assert(position >= 0 && "Tokenize needs a position of 0 or more");
  if (position < 0 || static_cast<size_t>(position) >= size()) {
    position = -1;
    return StdStringA();
  }
  size_t start = static_cast<size_t>(position);
  size_t stop = delimiters != nullptr && delimiters[0] != '\0' ? find_first_of(delimiters, start) : npos;
  if (stop == npos) {
    position = static_cast<int>(size());
    return StdStringA(substr(start));
  }
  position = static_cast<int>(stop + 1);
  return StdStringA(substr(start, stop - start));
}

void StdStringA::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void StdStringA::FormatV(const char* format, va_list args) {
  if (format == nullptr) {
    clear();
    return;
  }
  // Formatting into a separate buffer lets an argument point into this string, which changes only
  // at the end.
  std::vector<char> buffer(std::strlen(format) + 1024);
  int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  if (n < 0) {
    clear();
    return;
  }
  // vsnprintf returns the length the full text would have had, so a longer result is cut to what
  // the buffer holds.
  size_t length = static_cast<size_t>(n) < buffer.size() ? static_cast<size_t>(n) : buffer.size() - 1;
  assign(buffer.data(), length);
}

void StdStringA::AppendFormat(const char* format, ...) {
  if (format == nullptr) return;
  // One call appends at most 1023 characters; the rest is cut off.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  append(buffer, static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1);
}

void StdStringA::Append(const char* text) {
  if (text == nullptr) return;
  std::string copy(text);  // the text may point into this string
  append(copy);
}

void StdStringA::Copy(const StdStringA& other) {
  if (&other != this) assign(other);
}
