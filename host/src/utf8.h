// UTF-8 <-> wide text for the host library, independent of the process locale (which
// stays the classic one). Invalid input becomes U+FFFD, as the system converter does.
#pragma once

#include <string>
#include <string_view>

namespace host_text {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace host_text
