// Feeds arbitrary bodies to the channel information parsers, both block forms. A body
// that parses must write back to bytes that parse again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/broadcast_messages.h"
#include "wire/channel_info_block.h"

namespace {

using qvl::wire::BlockForm;

std::vector<uint8_t> WriteBack(const qvl::wire::ParsedBlock& block, BlockForm form) {
  std::vector<uint8_t> out;
  qvl::wire::WriteChannelInfoBlock(block.info.get(), form, block.extension.value_or(""), out);
  return out;
}

void CheckBlock(std::span<const uint8_t> body, BlockForm form) {
  qvl::wire::BlockCursor cursor(body);
  qvl::wire::ParsedBlock block;
  if (qvl::wire::ParseChannelInfoBlock(cursor, form, block) != 0) return;
  if (block.length > body.size() || cursor.position() != block.length) std::abort();
  const std::vector<uint8_t> first = WriteBack(block, form);
  qvl::wire::BlockCursor again(first);
  qvl::wire::ParsedBlock reparsed;
  if (qvl::wire::ParseChannelInfoBlock(again, form, reparsed) != 0) std::abort();
  if (WriteBack(reparsed, form) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckBlock(body, BlockForm::kCurrent);
      break;
    case 1:
      CheckBlock(body, BlockForm::kOlder);
      break;
    case 2: {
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
