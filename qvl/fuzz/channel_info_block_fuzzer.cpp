// Feeds arbitrary bodies, and patched well-formed blocks, to the channel information
// parsers in both block forms. A block that parses must write back to bytes that parse
// again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/broadcast_messages.h"
#include "wire/channel_info_block.h"

namespace {

using qvl::wire::BlockForm;

std::vector<uint8_t> WriteBack(const qvl::wire::ParsedBlock& block, BlockForm form) {
  qvl::BodyWriter out;
  qvl::wire::WriteChannelInfoBlock(block.info.get(), form, block.extension.value_or(""), out);
  return out.Take();
}

void CheckBlock(std::span<const uint8_t> body, BlockForm form) {
  qvl::BodyReader cursor(body);
  qvl::wire::ParsedBlock block;
  if (qvl::wire::ParseChannelInfoBlock(cursor, form, block) != 0) return;
  if (block.length > body.size() || cursor.position() != block.length) std::abort();
  const std::vector<uint8_t> first = WriteBack(block, form);
  qvl::BodyReader again(first);
  qvl::wire::ParsedBlock reparsed;
  if (qvl::wire::ParseChannelInfoBlock(again, form, reparsed) != 0) std::abort();
  if (WriteBack(reparsed, form) != first) std::abort();
}

// A well-formed block with two media types and a streamer list, so that patches reach
// the counts and lengths deep inside it.
std::vector<uint8_t> ValidBlock(BlockForm form) {
  static uint8_t format[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  QVL_MEDIA_TYPE video{};
  video.formatLength = sizeof format;
  video.format = format;
  QVL_MEDIA_TYPE audio{};
  audio.formatLength = 2;
  audio.format = format;
  QVL_MEDIA_TYPE* types[] = {&video, &audio};
  QVL_CHANNEL_INFO info{};
  info.bropt = qvl::wire::kBroptStreamerList;
  info.mediaTypeCount = 2;
  info.mediaTypes = types;
  qvl::BodyWriter out;
  qvl::wire::WriteChannelInfoBlock(info, form, "a|b|", out);
  return out.Take();
}

// The input after its first two bytes is a list of (u16 offset, byte) patches to a valid
// block, which its first two bytes then cut to a length.
void CheckPatchedBlock(std::span<const uint8_t> input, BlockForm form) {
  if (input.size() < 2) return;
  std::vector<uint8_t> block = ValidBlock(form);
  for (size_t i = 2; i + 3 <= input.size(); i += 3) {
    const size_t offset = (size_t{input[i]} << 8 | input[i + 1]) % block.size();
    block[offset] = input[i + 2];
  }
  const size_t cut = size_t{input[0]} << 8 | input[1];
  if (cut < block.size()) block.resize(block.size() - cut);
  CheckBlock(block, form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      CheckBlock(body, BlockForm::kCurrent);
      break;
    case 1:
      CheckBlock(body, BlockForm::kOlder);
      break;
    case 2:
      CheckPatchedBlock(body, BlockForm::kCurrent);
      break;
    case 3:
      CheckPatchedBlock(body, BlockForm::kOlder);
      break;
    case 4: {
      qvl::wire::ChannelInfoReply reply;
      qvl::wire::ParseChannelInfoEx(body, reply);
      qvl::wire::ParseChannelInfo(body, reply);
      break;
    }
    default: {
      qvl::wire::BroadcastStart start;
      qvl::wire::ParseBroadcastStartEx(body, start);
      qvl::wire::ParseBroadcastStart(body, start);
      qvl::wire::BroadcastInfoMessage message;
      if (qvl::wire::ParseBroadcastInfo(body, message) == 0) qvl::wire::ParseBroadcastInfoText(message.text);
      break;
    }
  }
  return 0;
}
