// The monitor server's own request check (the channel id of a path) and its
// pages over documents made from arbitrary JSON: no crash, and every '<' in a page opens
// one of our own tags, whatever the data holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "monitor/monitor_pages.h"
#include "monitor/monitor_request.h"

namespace {

void CheckMarkupIsOurs(const std::string& page) {
  static constexpr std::string_view kTags[] = {"p>",     "/p>",     "table ", "/table>", "tbody>", "/tbody>",
                                               "tr>",    "tr ",     "/tr>",   "td>",     "td ",    "/td>",
                                               "HTML>",  "/HTML>",  "HEAD>",  "/HEAD>",  "meta ",  "BODY>",
                                               "/BODY>", "h1>",     "/h1>"};
  for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    const std::string_view rest = std::string_view(page).substr(at + 1);
    bool known = false;
    for (std::string_view tag : kTags) known = known || rest.substr(0, tag.size()) == tag;
    if (!known) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vesk::MonitorChannelId(text);

  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  CheckMarkupIsOurs(vesk::SnapshotPage(std::string(text.substr(0, 16)), document));
  CheckMarkupIsOurs(vesk::SnapshotFragment("c", {{"memory", {{"segments", document}}}, {"peer", document}}));
  CheckMarkupIsOurs(vesk::RecordPage(document, [](int64_t) { return std::string("<t>"); }));
  (void)vesk::MonitorJson(document);
  return 0;
}
