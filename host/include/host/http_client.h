// The host programs' small request object: one HTTP(S) request at a time over a shared
// process-wide session, the whole reply read back as text. Built over libcurl with
// certificate and host-name verification on; the CA bundle is a process setting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Request flags, with the values of the system's Internet API.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000u;

inline constexpr uint32_t kCodePageUtf8 = 65001;
inline constexpr uint32_t kCodePageUtf7 = 65000;

// The process-wide session: shared connections and the settings every request uses.
class HttpSession;

// Settings of the process-wide session; set before the first request.
struct HttpSessionSettings {
  std::string agent_name = "Orvel Olvenar";
  std::string ca_bundle;  // PEM file of trusted CAs; empty: the system's store
  // Bound of a reply body kept in memory: a longer declared length fails the request
  // before its body is read, and any other body fails it once it passes the bound.
  uint32_t max_reply_bytes = 32u << 20;
};
void SetHttpSessionSettings(const HttpSessionSettings& settings);
HttpSessionSettings GetHttpSessionSettings();

class HttpClient {
 public:
  // Null selects the process-wide session.
  explicit HttpClient(HttpSession* session = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Splits the URL and connects: false for a scheme other than http/https, text that
  // is no URL, or a host or path longer than 2084 characters. https adds
  // INTERNET_FLAG_SECURE to `flags`.
  bool OpenRequest(const wchar_t* verb, const wchar_t* url, uint32_t flags);
  bool Connect(const wchar_t* verb, const wchar_t* host, const wchar_t* path, uint16_t port, uint32_t flags);
  // Sends the header lines (length in characters, -1: terminated) and the body. A null
  // body with a length above 0 starts a streamed request: connected, the head sent
  // with that length, the body to follow through WriteBody. A reply body longer than the
  // session's max_reply_bytes fails the exchange and nothing of it is kept.
  bool SendRequest(const wchar_t* headers, int32_t headers_length, const void* body, uint32_t body_length);
  // Sends the next part of a streamed body; false past the declared length.
  bool WriteBody(const void* data, uint32_t length);
  // Ends a streamed request and takes its reply: false unless the whole declared body
  // was written and the exchange completed. ReadResponse and Close end it when the
  // caller has not.
  bool EndRequest();
  // Reads the reply body in chunks of at most 1023 bytes (each cut at its first zero
  // byte), stopping after the chunk that reaches `byte_limit` when that is above 0,
  // and converts it by code page (65001 UTF-8, 65000 UTF-7, else the ANSI code page,
  // which is UTF-8 here).
  void ReadResponse(std::wstring& out, uint32_t code_page, int32_t byte_limit);
  void Close();

  // The flags of the open request (what OpenRequest derived).
  uint32_t request_flags() const;
  bool has_request() const;

 private:
  struct Request;
  HttpSession* session_;
  std::unique_ptr<Request> request_;
  bool writing_ = false;
};
