// The gateway imitation's readers of client input: SOAP control requests (with the
// first line as the SOAPAction header) and SSDP search datagrams, and the router
// answering whatever request parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/igd/router.h"
#include "testing/igd/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view header = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (auto call = testsupport::igd::ParseSoapCall(header, body)) {
    testsupport::igd::Router router;
    router.Handle(*call);
    router.Handle(*call);
  }
  if (auto target = testsupport::igd::ParseMSearch(input)) testsupport::igd::AnswersSearchTarget(*target);
  testsupport::igd::XmlUnescape(input);
  return 0;
}
