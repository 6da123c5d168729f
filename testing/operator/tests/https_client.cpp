/*
 * Sends one HTTPS request per call through libcurl and gathers status, header lines and body in an
 * HttpAnswer. Fetch does the transfer, and Get is a short way into it for a plain URL. A failed
 * transfer shows as a non-zero curl_code, not as an exception. The libcurl set-up and the shared
 * test CA are each made once, on first use.
 */
#include "https_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "testing/process.h"

namespace imitation_tests {

namespace {

// Serves for both headers and body, so user must point to a std::string. libcurl may deliver the
// data in several pieces, and it aborts the transfer if the returned count differs from the bytes
// it passed.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void GlobalInit() {
  // Tests also fetch from threads of their own, so the first calls may come at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(const std::string& name) const {
  size_t at = 0;
  while (at < header_text.size()) {
    size_t end = header_text.find("\r\n", at);
    if (end == std::string::npos) end = header_text.size();
    std::string line = header_text.substr(at, end - at);
    // Case, colon and space must all match, which lets a test tell Content-Range from
    // content-range.
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
    at = end + 2;
  }
  return std::nullopt;
}

HttpAnswer Fetch(const HttpRequest& request, const std::filesystem::path& ca_certificate) {
  GlobalInit();
  HttpAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  // curl_code is still -1 here, so completed() is false.
  if (!curl) return answer;
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_certificate.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.header_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (!request.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, request.range.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer and does not copy the body; request outlives the transfer, so it
    // stays valid. The explicit size allows zero bytes in the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(h);
  // The handle refers to the list during the transfer, so it can be freed only now.
  curl_slist_free_all(headers);
  answer.curl_code = code;
  answer.error = curl_easy_strerror(code);
  // Stays 0 if no response arrived. A transfer that broke off after the headers still has its
  // status, so callers check completed() as well.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

HttpRequest MakeRequest(std::string method, std::string url, std::vector<std::string> headers,
                        std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

HttpAnswer Get(const std::string& url, const std::filesystem::path& ca_certificate) {
  HttpRequest request;
  request.url = url;
  return Fetch(request, ca_certificate);
}

std::string UrlEscape(const std::string& text) {
  GlobalInit();
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

const testsupport::TestCa& SharedCa() {
  // Constructed before the CA and therefore destroyed after it; the certificate files last until
  // the process exits.
  static testsupport::TempDir dir("operator-ca");
  static std::optional<testsupport::TestCa> ca = testsupport::TestCa::Create(dir.path());
  if (!ca) {
    std::fprintf(stderr, "the test CA could not be made (openssl)\n");
    std::abort();
  }
  return *ca;
}

}  // namespace imitation_tests
