// Text conversion and the small string helpers of the utility library. Inside one
// process text is the locale's multibyte text (UTF-8 here); wide text appears only
// where an interface takes it.
#pragma once

#include <cstddef>
#include <locale>
#include <string>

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
