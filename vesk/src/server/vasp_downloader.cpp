/*
 * Download checks the configured access id, builds the storage path from it and posts message 1001
 * with index and path to the router. An id that fails the check ends in an error line and no
 * message.
 */
#include "server/vasp_downloader.h"

#include <algorithm>

#include "core/logger.h"
#include "core/message_router.h"

namespace vesk {

bool IsVaspAccessId(std::string_view access_id) {
  // The length test makes an empty id fail, which all_of alone would accept.
  return access_id.size() == 40 && std::all_of(access_id.begin(), access_id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string VaspStoragePath(std::string_view access_id) {
  return "/yarro/sandbox/202010270/" + std::string(access_id) + "/segment/";
}

VaspDownloader::VaspDownloader(std::string access_id) : access_id_(std::move(access_id)) {}

void VaspDownloader::Download(std::string_view /*origin*/, std::string_view /*controller_text*/,
                              std::string_view channel, uint32_t index, uint32_t /*size*/) {
  if (!IsVaspAccessId(access_id_)) {
    VLOG_ERROR_C("vasp", channel) << "[" << channel << "][" << index << "] no storage access id configured";
    return;
  }
  Message message(1001);
  message.from = std::string(channel);
  message.to = std::string(kVaspName);
  // Index first, then path: this order is the message's argument order.
  message.Append<uint32_t>(index);
  message.Append<std::string>(VaspStoragePath(access_id_));
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace vesk
