/*
 * Fetches one resource over HTTPS into memory and folds every outcome into a single integer. The
 * domain setting is first split into host and port; if that fails, no connection is tried. The
 * transfer then runs through two callbacks, one judging the headers and one collecting the body,
 * and either can stop it early. The caller's string changes only after a complete 200 answer.
 */
#include "coordinator/https_get.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>

#include "core/logger.h"
#include "server/settings.h"

namespace vesk {
namespace {

// A fallback must answer before the player gives up on the segment.
constexpr int kConnectTimeoutSeconds = 3;
constexpr int kReadTimeoutSeconds = 5;

// Whether the answer declares a body longer than `max_bytes`.
bool DeclaresTooLong(const httplib::Response& response, size_t max_bytes) {
  // Without a declared length the answer passes here, and the count kept while the body arrives
  // enforces the bound instead.
  if (!response.has_header("Content-Length")) return false;
  const std::string text = response.get_header_value("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // A length that does not parse is the library's to refuse.
  return ec == std::errc::result_out_of_range || (ec == std::errc() && length > max_bytes);
}

}  // namespace

std::optional<OriginAddress> ParseOriginDomain(std::string_view domain) {
  if (domain.starts_with("https://")) domain.remove_prefix(8);
  if (domain.empty() || domain.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return std::nullopt;
  OriginAddress address;
  std::string_view port_text;
  // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
  // "::1" and port 8443, while "[]" is refused.
  if (domain.front() == '[') {
    size_t close = domain.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    address.host = std::string(domain.substr(1, close - 1));
    std::string_view rest = domain.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    size_t colon = domain.find(':');
    address.host = std::string(domain.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = domain.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (address.host.empty()) return std::nullopt;
  }
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up all the text, so "80x" and "1:2" are refused, as are 0 and 65536.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return std::nullopt;
    }
    address.port = port;
  }
  return address;
}

int HttpsGet(std::string_view domain, std::string& out, std::string_view path, size_t max_bytes) {
  std::optional<OriginAddress> address = ParseOriginDomain(domain);
  if (!address) return kHttpsBadDomain;
  int status = 0;
  {
    httplib::SSLClient client(address->host, address->port);
    client.enable_server_certificate_verification(true);
    std::shared_ptr<const DeploymentSettings> settings = GetDeploymentSettings();
    if (!settings->ca_bundle.empty()) client.set_ca_cert_path(settings->ca_bundle.c_str());
    client.set_connection_timeout(kConnectTimeoutSeconds, 0);
    client.set_read_timeout(kReadTimeoutSeconds, 0);
    client.set_keep_alive(false);
    // The body is collected here, not by the library, so that it stops at the bound; an
    // answer other than 200 is not read on at all.
    std::string body;
    // Kept apart because stopping the transfer from a callback makes the library report an error,
    // without the status: a 404 is returned from here.
    int answered = 0;
    bool too_long = false;
    httplib::Result result = client.Get(
        std::string(path),
        [&](const httplib::Response& response) {
          answered = response.status;
          too_long = answered == 200 && DeclaresTooLong(response, max_bytes);
          return answered == 200 && !too_long;
        },
        [&](const char* data, size_t length) {
          // The body never outgrows the bound, so the subtraction cannot wrap. With a bound of 10
          // and 8 bytes held, a piece of 3 exceeds the remaining 2 and ends the transfer.
          too_long = length > max_bytes - body.size();
          if (!too_long) body.append(data, length);
          return !too_long;
        });
    // Tested first, since a refused body also leaves an error in the result.
    if (too_long) {
      VLOG_ERROR_T("httplib") << "[httplib] answer refused: longer than " << max_bytes << " bytes";
      status = kHttpsAnswerTooLong;
    } else if (result) {
      status = result->status;
      if (status == 200) out += body;
    } else if (answered != 0 && answered != 200) {
      status = answered;
    } else {
      // A 200 whose body broke off also ends here, so the caller gets the error number and no
      // partial body.
      status = static_cast<int>(result.error());
    }
  }
  // Frees OpenSSL's state for the calling thread, after the block above has destroyed the client
  // that uses it.
  OPENSSL_thread_stop();
  return status;
}

}  // namespace vesk
