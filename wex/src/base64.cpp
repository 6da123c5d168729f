/*
 * Turns bytes into padded Base64 text and back. Base64EncodeTo and Base64DecodeTo do the work on
 * buffers the caller must make large enough: they take no output size and write no terminator. The
 * string functions and Base64EncodeCore size a buffer first and then call them. Decoding is
 * strict: a foreign byte, a length that is not a multiple of four or nonzero spare bits fail the
 * whole text.
 */
#include "wex/base64.h"

#include <array>
#include <cstdlib>

namespace wex {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, -1 for every other byte (bytes above 127 included).
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int SextetOf(char c) { return kSextets[static_cast<unsigned char>(c)]; }

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-'; }

}  // namespace

void Base64EncodeTo(const uint8_t* data, size_t size, char* out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 0x3F];
    *out++ = kAlphabet[(v >> 6) & 0x3F];
    *out++ = kAlphabet[v & 0x3F];
  }
  if (size - i == 0) return;
  // One or two bytes are left, and the missing ones count as zero. The single byte 0x4D gives the
  // sextets 19 and 16, written as "TQ==".
  uint32_t v = uint32_t{data[i]} << 16 | (size - i == 2 ? uint32_t{data[i + 1]} << 8 : 0);
  *out++ = kAlphabet[v >> 18];
  *out++ = kAlphabet[(v >> 12) & 0x3F];
  *out++ = size - i == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
  *out = '=';
}

std::optional<size_t> Base64DecodeTo(std::string_view text, uint8_t* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A nonempty text has at least four characters here, so size() - 2 stays in range. Any further
  // '=' remains in the body and fails there as a foreign byte.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - padding;  // alphabet characters only from here on
  size_t written = 0;
  uint32_t group = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = SextetOf(text[i]);
    if (v < 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out[written++] = static_cast<uint8_t>(group >> 16);
      out[written++] = static_cast<uint8_t>(group >> 8);
      out[written++] = static_cast<uint8_t>(group);
      group = 0;
    }
  }
  if (padding == 2) {
    // Two characters carry one byte: their last four bits must be zero.
    if ((group & 0xF) != 0) return std::nullopt;
    // For "TQ==" the group is 0x4D0, which gives back 0x4D; "TR==" leaves 0x4D1 and is refused by
    // the test above.
    out[written++] = static_cast<uint8_t>(group >> 4);
  } else if (padding == 1) {
    // Three characters carry two bytes: their last two bits must be zero.
    if ((group & 0x3) != 0) return std::nullopt;
    out[written++] = static_cast<uint8_t>(group >> 10);
    out[written++] = static_cast<uint8_t>(group >> 2);
  }
  return written;
}

std::string Base64Encode(const void* data, size_t size) {
  if (data == nullptr || size == 0 || size > std::string().max_size() / 4 * 3 - 3) return {};
  std::string text(Base64EncodedSize(size), '\0');
  Base64EncodeTo(static_cast<const uint8_t*>(data), size, text.data());
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // The buffer is sized from the text length alone and cut to the bytes really written afterwards.
  std::string bytes(Base64DecodedCapacity(text.size()), '\0');
  std::optional<size_t> size = Base64DecodeTo(text, reinterpret_cast<uint8_t*>(bytes.data()));
  if (!size) return std::nullopt;
  bytes.resize(*size);
  return bytes;
}

// Answers a view into the caller's text, which must outlive it. The end is trimmed only while more
// than three characters remain.
std::string_view TrimBase64Blanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  text.remove_prefix(begin);
  while (text.size() > 3 && IsTrailingBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace wex

int Base64EncodeCore(const BIN* in, BIN* out) {
  if (in == nullptr || out == nullptr || (in->data == nullptr && in->length > 0)) return -1;
  const size_t n = in->length;
  const size_t text_length = wex::Base64EncodedSize(n);
  if (text_length > kBinMaxLength) return -1;
  // The block is zeroed and longer than the text, so a zero byte follows it: one input byte gives
  // 4 characters in 9 bytes. On success the caller owns the block and releases it with free.
  auto* block = static_cast<uint8_t*>(std::calloc(2 * n + 7, 1));
  if (block == nullptr) return -1;
  wex::Base64EncodeTo(in->data, n, reinterpret_cast<char*>(block));
  out->data = block;
  out->length = static_cast<uint32_t>(text_length);
  return 0;
}
