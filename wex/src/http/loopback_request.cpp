/*
 * Checks the host, origin and requested headers of a request to the loopback server against what
 * is allowed, and formats its log line. The functions keep no state and work on the text passed
 * in.
 */
#include "wex/http/loopback_request.h"

#include "wex/strings.h"

namespace wex::http {
namespace {


std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Escapes blanks, control characters, non-ASCII bytes and "%" itself, so a logged part cannot
// break the line or add a field; a newline becomes %0A.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

}  // namespace

// The port is required and compared as text: for 8080, "localhost:8080" passes, while "localhost"
// and "localhost:08080" do not.
bool IsLoopbackHost(std::string_view host, uint16_t port) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || EqualsIgnoreCase(name, "localhost");
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  for (const std::string& entry : allowed) {
    if (EqualsIgnoreCase(origin, entry)) return true;
  }
  return false;
}

bool IsFromAllowedPage(std::string_view origin, std::string_view referer, const std::vector<std::string>& allowed) {
  if (!origin.empty()) return IsAllowedOrigin(origin, allowed);
  const size_t scheme_end = referer.find("://");
  if (scheme_end == std::string_view::npos) return false;
  // The search starts past "://", whose own slashes would otherwise end the authority. Without a
  // match the whole referer is compared.
  const size_t authority_end = referer.find_first_of("/?#", scheme_end + 3);
  return IsAllowedOrigin(referer.substr(0, authority_end), allowed);
}

std::string GrantedRequestHeaders(std::string_view asked, const std::vector<std::string>& allowed) {
  std::string granted;
  while (!asked.empty()) {
    const size_t comma = asked.find(',');
    const std::string_view name = Trim(asked.substr(0, comma));
    asked = comma == std::string_view::npos ? std::string_view() : asked.substr(comma + 1);
    // The answer uses the allowed list's spelling: asked "x-b, foo,x-a" with X-A and X-B allowed,
    // it is "X-B, X-A".
    for (const std::string& entry : allowed) {
      if (!name.empty() && EqualsIgnoreCase(name, entry)) {
        if (!granted.empty()) granted += ", ";
        granted += entry;
        break;
      }
    }
  }
  return granted;
}

// Takes query keys without their values: "/a b" with keys k and m gives "GET /a%20b?k&m 200".
std::string ExchangeLine(std::string_view method, std::string_view path, const std::vector<std::string>& query_keys,
                         int status) {
  std::string line;
  AppendEscaped(line, method);
  line += ' ';
  AppendEscaped(line, path);
  for (size_t i = 0; i < query_keys.size(); ++i) {
    line += i == 0 ? '?' : '&';
    AppendEscaped(line, query_keys[i]);
  }
  line += ' ';
  line += std::to_string(status);
  return line;
}

}  // namespace wex::http
