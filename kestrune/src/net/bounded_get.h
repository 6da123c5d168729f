// The manager's one way to GET from a server: the parameter file, the release
// description, the updater and its signature, and the old agent's status. No redirect is
// followed, no step may stall for more than 5 s, the whole answer must arrive within its
// time limit and a body past its bound is refused as it arrives.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct GetLimits {
  size_t max_bytes = 0;
  uint64_t limit_ms = 0;  // the whole answer, from the request on
};

// `code` of a GET that did not give a whole 200 answer: the status when one came, else one
// of these.
inline constexpr int kGetRefused = -2;           // the body passed its bound or the time limit
inline constexpr int kGetTransportError = -100;  // minus httplib::Error: no answer came

class BoundedGet {
 public:
  explicit BoundedGet(const std::string& server);  // "http(s)://host[:port]"
  BoundedGet(const std::string& host, uint16_t port);
  BoundedGet(const BoundedGet&) = delete;
  BoundedGet& operator=(const BoundedGet&) = delete;

  // The body of a 200 answer; else false with `code`.
  bool Fetch(const std::string& path, const GetLimits& limits, std::string& body, int& code);

  // The same with the body handed on: `head` sees the status and the Content-Length (0 when
  // absent or no number) and may refuse the answer; `piece` takes each piece of the body and
  // may end it. True when a 200 answer came whole.
  using HeadCheck = std::function<bool(int status, uint64_t content_length)>;
  using PieceSink = std::function<bool(const char* data, size_t length)>;
  bool Stream(const std::string& path, const GetLimits& limits, const HeadCheck& head, const PieceSink& piece,
              int& code);

  // From another thread: ends the running request at once.
  void Stop();

 private:
  httplib::Client client_;
};
