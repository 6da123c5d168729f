/*
 * Turns argument lists into bytes and back. Encoding makes two passes: the first measures each
 * argument and refuses the whole list if one cannot be encoded, so the second writes without
 * checks and a refused list leaves the output untouched. Decoding takes one tag and value at a
 * time from a bounds-checked reader until the input ends, and drops everything at the first
 * invalid one. The kind in a tag is the variant index of MessageValue, so both directions depend
 * on the order of its alternatives.
 */
#include "msg/codec.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "msg/byte_reader.h"

namespace vesk {
namespace {

constexpr uint8_t kMaxCountByte = 255;

// Width of a length (or pair count) prefix as it is written.
uint8_t PrefixWidth(uint64_t length) {
  // A 300-byte string gets width 2, so its tag is 0x2C (2 << 4 | 12), followed by 01 2C for the
  // length. Width 8 is accepted when reading but never written.
  if (length <= 0xFF) return 1;
  if (length <= 0xFFFF) return 2;
  return 4;
}

template <typename T>
constexpr bool kIsFixed = std::is_integral_v<T>;

// Bytes one argument takes (tag included); 0 when it cannot be encoded: kind 0, or a
// length that a 4-byte prefix cannot carry.
std::size_t ArgumentSize(const MessageValue& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (kIsFixed<T>) {
          return 1 + sizeof(T);
        } else {
          // For pairs this counts pairs, not bytes: two pairs take 1 tag + 1 length + 2 * 8 = 18
          // bytes.
          uint64_t length = v.size();
          if (length > std::numeric_limits<uint32_t>::max()) return 0;
          std::size_t element = std::is_same_v<T, RangePairs> ? 8 : 1;
          return 1 + PrefixWidth(length) + v.size() * element;
        }
      },
      value);
}

void PutBigEndian(std::vector<uint8_t>& out, uint64_t value, std::size_t width) {
  // The test comes before the decrement, so the unsigned index stops cleanly after 0. With width
  // 2, 0x1234 is written as 12 34.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutArgument(std::vector<uint8_t>& out, const MessageValue& value) {
  const uint8_t kind = static_cast<uint8_t>(value.index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Never reached: measured as unencodable.
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool needs its own branch because std::make_unsigned does not accept it.
          out.push_back(kind);
          out.push_back(v ? 1 : 0);
        } else if constexpr (kIsFixed<T>) {
          out.push_back(kind);
          // Going through the unsigned type of the same width keeps the two's complement bits:
          // int16_t -2 is written as FF FE, and ReadFixed reverses the casts to get -2 back.
          PutBigEndian(out, static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
        } else {
          const uint8_t width = PrefixWidth(v.size());
          out.push_back(static_cast<uint8_t>(width << 4 | kind));
          PutBigEndian(out, v.size(), width);
          if constexpr (std::is_same_v<T, RangePairs>) {
            for (const auto& [first, second] : v) {
              PutBigEndian(out, first, 4);
              PutBigEndian(out, second, 4);
            }
          } else {
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(v.data()),
                       reinterpret_cast<const uint8_t*>(v.data()) + v.size());
          }
        }
      },
      value);
}

template <typename T>
bool ReadFixed(ByteReader& reader, std::vector<MessageValue>& out) {
  uint64_t raw = 0;
  if (!reader.ReadBigEndian(sizeof(T), raw)) return false;
  if constexpr (std::is_same_v<T, bool>) {
    // Any non-zero byte reads as true, though only 1 is written.
    out.emplace_back(std::in_place_type<bool>, raw != 0);
  } else {
    out.emplace_back(std::in_place_type<T>, static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw)));
  }
  return true;
}

bool ReadLength(ByteReader& reader, uint8_t width, uint64_t& length) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return false;
  if (!reader.ReadBigEndian(width, length)) return false;
  // An 8-byte prefix carries its length in the low 32 bits only.
  length &= 0xFFFFFFFFu;
  return true;
}

bool ReadValue(ByteReader& reader, uint8_t tag, std::vector<MessageValue>& out) {
  const uint8_t kind = tag & 0x0F;
  const uint8_t width = tag >> 4;
  if (kind >= 1 && kind <= 10) {
    // Fixed-size kinds carry no length, so a tag such as 0x17 is rejected although its kind, 7, is
    // valid.
    if (width != 0) return false;
    switch (static_cast<MessageKind>(kind)) {
      case MessageKind::kBool: return ReadFixed<bool>(reader, out);
      case MessageKind::kChar: return ReadFixed<char>(reader, out);
      case MessageKind::kInt8: return ReadFixed<int8_t>(reader, out);
      case MessageKind::kUInt8: return ReadFixed<uint8_t>(reader, out);
      case MessageKind::kInt16: return ReadFixed<int16_t>(reader, out);
      case MessageKind::kUInt16: return ReadFixed<uint16_t>(reader, out);
      case MessageKind::kInt32: return ReadFixed<int32_t>(reader, out);
      case MessageKind::kUInt32: return ReadFixed<uint32_t>(reader, out);
      case MessageKind::kInt64: return ReadFixed<int64_t>(reader, out);
      // Only kind 10 gets here, since the range was checked above.
      default: return ReadFixed<uint64_t>(reader, out);
    }
  }
  if (kind < 11 || kind > 13) return false;  // 0, 14 and 15 are never valid
  uint64_t length = 0;
  if (!ReadLength(reader, width, length)) return false;
  if (kind == static_cast<uint8_t>(MessageKind::kPairs)) {
    std::span<const uint8_t> raw;
    // ReadLength leaves at most 32 bits, so the product cannot overflow. Checking it against the
    // input before the reserve below keeps a false count from allocating memory that the payload
    // does not back.
    if (!reader.ReadSpan(length * 8, raw)) return false;
    RangePairs pairs;
    pairs.reserve(static_cast<std::size_t>(length));
    ByteReader members(raw);
    for (uint64_t i = 0; i < length; ++i) {
      uint64_t first = 0, second = 0;
      // These reads cannot fail, because raw holds exactly eight bytes per pair.
      members.ReadBigEndian(4, first);
      members.ReadBigEndian(4, second);
      pairs.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
    }
    out.emplace_back(std::move(pairs));
    return true;
  }
  std::span<const uint8_t> raw;
  if (!reader.ReadSpan(length, raw)) return false;
  if (kind == static_cast<uint8_t>(MessageKind::kBytes)) {
    out.emplace_back(std::in_place_type<Bytes>, raw.begin(), raw.end());
  } else {
    // The bytes are taken as they are, embedded zeros included; no text encoding is checked.
    out.emplace_back(std::in_place_type<std::string>, reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  return true;
}

}  // namespace

std::size_t EncodedSize(std::span<const MessageValue> args) {
  if (args.empty()) return 0;
  std::size_t total = 1;
  for (const MessageValue& value : args) {
    std::size_t size = ArgumentSize(value);
    // Zero is free to mean failure, as an encodable argument takes at least two bytes.
    if (size == 0) return 0;
    total += size;
  }
  return total;
}

std::size_t AppendArguments(std::span<const MessageValue> args, std::vector<uint8_t>& out) {
  const std::size_t size = EncodedSize(args);
  if (size == 0) return 0;
  out.reserve(out.size() + size);
  // Lists of 255 or more arguments all write 255, which works because the decoder does not use the
  // count to decide where to stop. The list {true, "hi"} becomes 02 01 01 1C 02 68 69.
  out.push_back(static_cast<uint8_t>(args.size() < kMaxCountByte ? args.size() : kMaxCountByte));
  for (const MessageValue& value : args) PutArgument(out, value);
  return size;
}

std::vector<uint8_t> EncodeArguments(std::span<const MessageValue> args) {
  std::vector<uint8_t> out;
  AppendArguments(args, out);
  return out;
}

bool DecodeArguments(std::span<const uint8_t> payload, std::vector<MessageValue>& out) {
  out.clear();
  ByteReader reader(payload);
  uint8_t count = 0;
  if (!reader.ReadU8(count)) return true;  // no bytes: no arguments
  // The count only sizes the list; values run to the end of the input. Every value
  // takes at least two bytes, which bounds what a hostile count can reserve.
  out.reserve(std::min<std::size_t>(count, reader.remaining() / 2));
  // A count byte with nothing after it, whatever its value, therefore decodes to an empty list.
  while (!reader.at_end()) {
    uint8_t tag = 0;
    reader.ReadU8(tag);
    if (!ReadValue(reader, tag, out)) {
      out.clear();
      return false;
    }
  }
  return true;
}

}  // namespace vesk
