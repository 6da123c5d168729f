// A libcurl client for the imitation tests, set up as the engine's is: certificate and
// host-name verification on against the test CA, TLS 1.2 or newer, IPv4 only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_ca.h"

namespace imitation_tests {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string range;                 // libcurl range text ("0-99,200-299")
  long timeout_ms = 20000;
  bool path_as_is = false;           // send "/../" as it stands
};

struct HttpAnswer {
  int curl_code = -1;  // 0 when the transfer completed
  std::string error;
  long status = 0;
  std::string header_text;  // every header line with its CR LF, status line first
  std::string body;

  bool completed() const { return curl_code == 0; }
  // The value of the first header line `name` (spelt exactly so), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

HttpRequest MakeRequest(std::string method, std::string url, std::vector<std::string> headers = {},
                        std::optional<std::string> body = std::nullopt);

HttpAnswer Fetch(const HttpRequest& request, const std::filesystem::path& ca_certificate);
HttpAnswer Get(const std::string& url, const std::filesystem::path& ca_certificate);

// URL escaping as the engine does it (libcurl's).
std::string UrlEscape(const std::string& text);

// A CA and server certificate made once per test process.
const testsupport::TestCa& SharedCa();

}  // namespace imitation_tests
