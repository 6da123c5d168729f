/*
 * Renders an ExchangeRecord as one text block, with the request above a dashed rule and the reply
 * below it, and asks IsCredentialHeader about each header before its value is written.
 */
#include "server/exchange_log.h"

#include <cctype>

namespace vesk {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void AppendHeaders(std::string& out, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    // Both branches are string views, so the conditional has one type and copies no value.
    out += IsCredentialHeader(name) ? std::string_view("[redacted]") : std::string_view(value);
    out += '\n';
  }
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  // AppendHeaders relies on this list alone, so a further credential header has to be added here
  // to be redacted.
  for (std::string_view secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
    if (EqualsNoCase(name, secret)) return true;
  }
  return false;
}

std::string FormatExchange(const ExchangeRecord& record) {
  std::string out(32, '=');
  out += '\n';
  out += record.method + " " + record.version + " " + record.path;
  bool first = true;
  for (const auto& [name, value] : record.params) {
    out += first ? '?' : '&';
    first = false;
    out += name + "=" + value;
  }
  out += '\n';
  AppendHeaders(out, record.request_headers);
  out += std::string(32, '-');
  out += '\n';
  out += std::to_string(record.status) + " " + record.version + "\n";
  AppendHeaders(out, record.reply_headers);
  out += '\n';
  if (record.body_size > 0) out += "[body: " + std::to_string(record.body_size) + " bytes]";
  out += '\n';
  return out;
}

}  // namespace vesk
