// The engine's text conversions: its wide text (UTF-16) to UTF-8 and back, one UTF-16 unit
// at a time as the servers and older peers expect, and the URL-encoded form in which text
// values travel inside field texts, cookies and queries. Pure and reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl {

// Each unit on its own: below 0x80 one byte, below 0x800 two, else three; a surrogate unit
// becomes its own three bytes (so a character outside the basic plane takes six), and the
// unit 0xFFFF becomes "?".
std::string WideToUTF8(std::u16string_view text);

// Byte by byte: ASCII as is; a two- or three-byte lead takes the next one or two bytes as
// its continuation without testing them (missing bytes at the end count as 0); a well-formed
// four-byte sequence becomes its surrogate pair; every other byte with the top bit set is "?".
std::u16string UTF8ToWide(std::string_view text);

// Every byte other than A-Z a-z 0-9 ! ( ) * - . _ becomes "%" and two lower-case hex digits,
// so that the result holds no ";", "=", "&" or blank.
std::string URLEncodeA(std::string_view text);
// "%" with two hex digits becomes that byte, "+" a space; the result ends at the first zero
// byte, as the terminated texts it is read into do.
std::string URLDecodeA(std::string_view text);

// A wide text as its URL-encoded UTF-8, and back.
std::string EncodeString(std::u16string_view text);
std::u16string DecodeString(std::string_view text);

// The next piece of `text` at `separator`, from `position`, which moves past the separator;
// after the last piece the call answers an empty piece and sets `position` to -1. An empty
// text or separator or a negative position answers an empty piece and keeps `position`.
std::u16string SplitString(std::u16string_view text, std::u16string_view separator, int32_t& position);

}  // namespace qvl
