// Text conversion and the small string helpers of the utility library. Inside one
// process text is the locale's multibyte text (UTF-8 here); wide text appears only
// where an interface takes it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <locale>
#include <string>
#include <string_view>
#include <utility>

namespace wex {

// UTF-8 and wide text, whatever the process locale. A byte sequence that is not UTF-8
// (a stray or missing continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF) becomes U+FFFD, and so does a wide character that is no Unicode scalar.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Two lower-case hexadecimal digits per byte.
std::string ToLowerHex(const void* bytes, size_t size);

// ASCII case folding, as protocol keywords and header names are compared; other bytes
// stay as they are whatever the locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace wex

// Converts `source_length` narrow characters into `output`, which holds `capacity`
// wide characters including the terminator: the result is cut to capacity - 1
// characters and always terminated. Answers the number of characters written.
size_t ConvertAtoW(wchar_t* output, size_t capacity, const char* source, int source_length,
                   const std::locale& locale = std::locale());
// The same from wide to narrow; `capacity` counts bytes including the terminator.
size_t ConvertWtoA(char* output, size_t capacity, const wchar_t* source, int source_length,
                   const std::locale& locale = std::locale());

std::wstring NarrowToWide(const std::string& text, const std::locale& locale = std::locale());
std::string WideToNarrow(const std::wstring& text, const std::locale& locale = std::locale());

// Assigns a wide text that may point into the destination itself; null empties it.
void AssignWideString(std::wstring& destination, const wchar_t* text);

// The argument checks at the start of the library's operations. Each answers true for a
// usable argument; a refused one is logged at level EOPR, and the caller then answers
// its invalid-argument code.
class CWexValueChecker {
 public:
  static bool Pointer(const void* pointer);
  static bool String(const wchar_t* text);
  static bool StringA(const char* text);
};

// A growable narrow string with the operations the old engine's parsers use.
class StdStringA : public std::string {
 public:
  using std::string::string;
  StdStringA() = default;
  StdStringA(const std::string& other) : std::string(other) {}
  StdStringA(std::string&& other) : std::string(std::move(other)) {}

  // The first / last n characters, clamped to the string; empty when n is below 1.
  StdStringA Left(int n) const;
  StdStringA Right(int n) const;
  // `count` characters from `first`, both clamped to 0 and to the end.
  StdStringA Mid(int first, int count) const;

  // The text from `position` up to the next byte of `delimiters`; `position` moves past
  // that delimiter, or to the end when none follows. A call at the end answers an empty
  // text and sets `position` to -1. A negative position is a programming error.
  StdStringA Tokenize(const char* delimiters, int& position) const;

  // Replace the contents with the formatted text, cut to the format's length plus
  // 1023 characters.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args);
  // Appends the formatted text, cut to 1023 characters.
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends a terminated text, which may point into this string; null appends nothing.
  void Append(const char* text);
  void Copy(const StdStringA& other);
};
