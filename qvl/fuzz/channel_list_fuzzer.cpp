// What the channel server answers to a channel-list request (either reply form), read as
// RequestChannelList reads it and merged as the host is shown it; and the program API's
// JSON integer members.
#include <cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/channel_list.h"
#include "wire/message_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> body(data + 1, data + size);
  if (data[0] & 1) {
    const std::string text(body.begin(), body.end());
    cJSON* root = cJSON_Parse(text.c_str());
    for (const cJSON* item = root == nullptr ? nullptr : root->child; item != nullptr; item = item->next) {
      (void)qvl::GetJSONValueInt64(item, item->string);
    }
    cJSON_Delete(root);
    return 0;
  }
  // Bit 1 chooses the older reply.
  qvl::QVL_MSG_HEADER header{};
  header.code = (data[0] & 2) != 0 ? qvl::QvlMsg::QVL_CHANNEL_LIST_RES : qvl::QvlMsg::QVL_CHANNEL_LIST_RES_EX;
  header.length = static_cast<uint32_t>(body.size());
  const qvl::DecodeResult decoded = qvl::DecodeMessage(header, body);
  if (decoded.result != 0) return 0;
  std::vector<qvl::ListedChannel> channels;
  uint32_t listed = 1;
  if (const auto* reply = std::get_if<qvl::ChannelListResExBody>(&decoded.message.body)) {
    listed = qvl::ChannelsOfList(*reply, channels);
  } else if (const auto* older = std::get_if<qvl::ChannelListResBody>(&decoded.message.body)) {
    listed = qvl::ChannelsOfList(*older, channels);
  }
  if (listed != 0) return 0;
  qvl::ListedChannel own;
  own.settings.resV = 720;
  const std::vector<qvl::ListedChannel> merged = qvl::MergeByVerticalResolution(own, channels);
  if (merged.size() > channels.size() + 1) __builtin_trap();
  return 0;
}
