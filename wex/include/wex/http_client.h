// CWexHTTPClient: the old engine's small plain-HTTP client. One object runs one request
// at a time and collects the answer as text, as bytes or into a file; owners reset it
// before and after use. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "wex/http/http_connection.h"

class CWexHTTPClient {
 public:
  // The builds of the hosts differ only in these.
  struct Options {
    // The manager's build writes no log lines of its own.
    bool write_log = true;
    // The streamer host's build: every request goes out as "POST", and the path-only
    // POST goes to `post_address`.
    bool post_only = false;
    std::string post_address = "127.0.0.1:7283";
    // Bound of each wait for the server when the time-out is 0.
    int unbounded_wait_limit_ms = 60000;
    // Bound of an answer kept in memory (text or byte mode); a longer one fails at once.
    uint32_t max_answer_bytes = 32u << 20;
  };

  CWexHTTPClient();
  explicit CWexHTTPClient(Options options);
  ~CWexHTTPClient();
  CWexHTTPClient(const CWexHTTPClient&) = delete;
  CWexHTTPClient& operator=(const CWexHTTPClient&) = delete;

  // Empties the text, status 200, no body, byte mode off, time-out 0, no output file.
  void Reset();

  // GET of `path` from "host[:port]" (port 80 without one). Answers 0 for status 200,
  // the status for any other (the body is dropped), -1 when the request fails.
  int Get(const char* address, const char* path);
  int GetW(const wchar_t* address, const wchar_t* path);
  // The same with "POST", the caller's headers ({name, value, ..., nullptr}) and a body.
  int POST(const char* address, const char* path, const char* const* headers, const void* body, uint32_t length);
  // The streamer host's form: to the configured post address, no extra headers.
  int POST(const char* path, const void* body, uint32_t length);

  void SetTimeout(int seconds) { timeout_seconds_ = seconds; }
  void SetByteMode(bool on) { byte_mode_ = on; }
  // When set and not in byte mode, the body is written to this stream (not owned).
  void SetOutputFile(FILE* file) { output_file_ = file; }

  const std::string& ResponseText() const { return response_text_; }
  int Status() const { return status_; }
  const uint8_t* Body() const { return body_; }
  uint32_t BodyLength() const { return body_length_; }

  // The connection's callbacks; `user` is the client.
  static void OnBegin(const wex::http::HttpResponse* response, void* user);
  static void OnString(const wex::http::HttpResponse* response, void* user, const uint8_t* data, int length);
  static void OnData(const wex::http::HttpResponse* response, void* user, const uint8_t* data, int length);
  static void OnFile(const wex::http::HttpResponse* response, void* user, const uint8_t* data, int length);
  static void OnComplete(const wex::http::HttpResponse* response, void* user);

 private:
  int Request(const char* method, const char* address, const char* path, const char* const* headers,
              const void* body, uint32_t length);
  void DropBody();

  std::string response_text_;
  int status_ = 200;
  uint8_t* body_ = nullptr;
  uint32_t body_length_ = 0;
  bool byte_mode_ = false;
  int timeout_seconds_ = 0;
  FILE* output_file_ = nullptr;
  Options options_;
  bool body_failed_ = false;  // the body could not be kept (too long, no memory, file write failed)
};
