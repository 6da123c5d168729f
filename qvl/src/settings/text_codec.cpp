/*
 * Converts text between UTF-16 and UTF-8, wraps the URL escaping around it, and cuts wide text
 * into pieces. EncodeString and DecodeString chain the two layers: encoding goes to UTF-8 first
 * and escapes the bytes, decoding unescapes first and then reads UTF-8. The functions keep no
 * state; SplitString alone carries progress between calls, through the caller's position.
 */
#include "settings/text_codec.h"

#include <cstdint>

#include "wex/url_escape.h"

namespace qvl {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of a well-formed four-byte sequence at `i`, or 0 when it is not one.
uint32_t FourByteCodePoint(std::string_view text, size_t i) {
  // The sequence needs the bytes up to i + 3, so one cut off by the end of the text answers 0.
  if (i + 3 >= text.size()) return 0;
  auto b0 = static_cast<unsigned char>(text[i]);
  auto b1 = static_cast<unsigned char>(text[i + 1]);
  auto b2 = static_cast<unsigned char>(text[i + 2]);
  auto b3 = static_cast<unsigned char>(text[i + 3]);
  if (!IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) return 0;
  // The lead byte gives 3 bits and each continuation byte 6: F0 9F 98 80 gives 0x1F000 | 0x600 =
  // 0x1F600. The caller has already tested the lead.
  uint32_t cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{b1} & 0x3F) << 12 | (uint32_t{b2} & 0x3F) << 6 |
                (uint32_t{b3} & 0x3F);
  // The lower bound refuses overlong forms such as F0 80 80 80, and keeps 0 free to mean failure.
  return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
}

}  // namespace

std::string WideToUTF8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) {
    uint32_t u = unit;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      // The low six bits go last under the 0x80 mark. In the three-byte branch below, 0x20AC
      // becomes E2 82 AC in the same way.
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0xFFFF) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::u16string UTF8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Reading past the end gives 0, so a lone C3 at the end becomes 0x00C0 and the index may step
  // beyond the size, which ends the loop.
  auto byte_at = [&](size_t i) -> uint32_t { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  size_t i = 0;
  while (i < text.size()) {
    uint32_t lead = byte_at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      i += 1;
    } else if ((lead & 0xE0) == 0xC0) {
      out.push_back(static_cast<char16_t>((lead & 0x1F) << 6 | (byte_at(i + 1) & 0x3F)));
      i += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      out.push_back(static_cast<char16_t>((lead & 0x0F) << 12 | (byte_at(i + 1) & 0x3F) << 6 | (byte_at(i + 2) & 0x3F)));
      i += 3;
    } else if (uint32_t cp = (lead & 0xF8) == 0xF0 ? FourByteCodePoint(text, i) : 0; cp != 0) {
      // The 20 bits left after the subtraction are split in halves: 0x1F600 leaves 0xF600, which
      // gives D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
      i += 4;
    } else {
      // Only one byte is consumed, so a four-byte sequence cut to F0 9F 98 yields three question
      // marks.
      out.push_back(u'?');
      i += 1;
    }
  }
  return out;
}

std::string URLEncodeA(std::string_view text) { return wex::UrlEscape(text, wex::UrlEscapeStyle::kParameter); }

std::string URLDecodeA(std::string_view text) {
  // The unescape reads a terminated text and never writes more bytes than it reads.
  std::string source(text.substr(0, text.find('\0')));
  std::string out(source.size() + 1, '\0');
  size_t n = URLUnescape(source.c_str(), out.data(), out.size());
  out.resize(n);
  // An escaped zero such as in "a%00b" can only be found after decoding; the result is then "a".
  if (size_t zero = out.find('\0'); zero != std::string::npos) out.resize(zero);
  return out;
}

std::string EncodeString(std::u16string_view text) { return URLEncodeA(WideToUTF8(text)); }

std::u16string DecodeString(std::string_view text) { return UTF8ToWide(URLDecodeA(text)); }

// With ";" the text "a;b" gives "a" (position 2), "b" (position 3), then an empty piece and -1.
// "a;;b" gives an empty piece in the middle, so the end shows in the position and not in an empty
// result.
std::u16string SplitString(std::u16string_view text, std::u16string_view separator, int32_t& position) {
  // Positions are 32-bit: a longer text has no pieces.
  if (text.empty() || separator.empty() || position < 0 || text.size() > INT32_MAX) return {};
  if (static_cast<size_t>(position) >= text.size()) {
    position = -1;
    return {};
  }
  std::u16string_view rest = text.substr(static_cast<size_t>(position));
  size_t found = separator.size() > rest.size() ? std::u16string_view::npos : rest.find(separator);
  if (found == std::u16string_view::npos) {
    position = static_cast<int32_t>(text.size());
    return std::u16string(rest);
  }
  // This cannot overflow: the sum stays within the text, whose size was checked against INT32_MAX.
  position += static_cast<int32_t>(found + separator.size());
  return std::u16string(rest.substr(0, found));
}

}  // namespace qvl
