// vesk::ServerBase: the common base of the engine's clients of remote services (config
// service, media origin, tracker, log service). A server is a named router endpoint that
// handles its messages one at a time on one lane, owns a small pool of HTTP clients, and
// observes them: derived servers turn each message into a request through the pool, and
// the callbacks turn the answer into a reply to the requester.
//
// Reply convention (OnResponseBody, unless a derived server overrides it): status 200
// answers the requester with the message id and the body as one string argument; 204
// answers nothing; any other status logs an ERROR line and answers the id without
// arguments; a transfer that did not complete answers nothing at all.
//
// The requester, the message id and the address that a transfer's callbacks see are the
// ones recorded when that transfer was sent (see RequestTag), so a server may send from
// several threads. A server is normally a process-wide singleton of its derived class;
// the derived destructor must call Release() so that no message reaches a half-destroyed
// object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_handler.h"
#include "msg/message.h"
#include "server/http_client.h"
#include "server/live_setting.h"

namespace vesk {

class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void SetAddress(std::string_view address) = 0;
  virtual void Flush() = 0;
};

// What one request's callbacks answer to.
struct RequestTag {
  std::string requester;    // sender of the message in hand; empty: nobody is answered
  uint32_t id = 0;          // message id the reply carries
  std::string address;      // URL of the request (SendRequest fills it)
};

class ServerBase : public ServerInterface, public MessageHandler, public HTTPClientObserver {
 public:
  explicit ServerBase(std::string_view name);
  ~ServerBase() override;

  void SetAddress(std::string_view address) override;
  // Drops every message still queued for this server; the one being handled goes on.
  void Flush() override;
  // First call: registers the name with the router and creates `client_count` HTTP
  // clients, each reading the live time-out. Always answers true.
  virtual bool Initialize(uint32_t client_count);
  // Unregisters the name and stops the lane (queued messages are handled first).
  virtual void Release();
  // Queues a message for OnMessage as the router does (hides MessageHandler::Enqueue:
  // the router delivers to the server's registered endpoint, which Flush can empty).
  void Enqueue(Message message);

  // GET through the first free client: ten passes of try-locks over the pool, 10 ms
  // apart; false when none came free (nothing was sent). The answer reaches
  // OnResponseBodyEx or OnResponseFailed with `context`.
  bool SendGet(const std::string& url, const char* context);
  // A request through the first client, waiting for it. True when the transfer completed
  // (OnResponseBody was called); false when it did not (no callback; see transfer_text()).
  // The first form answers the requester and id set on the server at the call.
  bool SendRequest(uint32_t method, const std::string& url, const char* body);
  bool SendRequest(uint32_t method, const std::string& url, const char* body, RequestTag tag);

  // HTTPClientObserver.
  void OnResponseHeader(unsigned int status) override;
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override;
  void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) override;

  const std::string& name() const { return name_; }
  // libcurl's text for the last transfer of the first client ("" without clients).
  std::string transfer_text() const;
  size_t client_count() const { return pool_.size(); }

 protected:
  // The request in hand. Inside a transfer's callbacks these answer that transfer's
  // values; elsewhere the values last set.
  std::string requester() const;
  uint32_t current_id() const;
  std::string address() const;
  uint32_t method() const { return method_.load(); }
  void set_requester(std::string requester);
  void set_current_id(uint32_t id);
  void set_method(uint32_t method) { method_.store(method); }
  // The time-out every client reads at each transfer; set before Initialize.
  void SetRequestTimeout(const LiveU32* timeout_ms);
  // Posts `message` from this server's name to the requester of the request in hand;
  // nothing when there is none.
  void Reply(Message message) const;
  // The request's tag as the fields stand now.
  RequestTag CurrentTag() const;

  std::vector<std::unique_ptr<HTTPClient>>& pool() { return pool_; }

 private:
  class Inbox;
  struct Transfer;
  const Transfer* CurrentTransfer() const;

  std::vector<std::unique_ptr<HTTPClient>> pool_;
  std::string address_;
  uint32_t current_id_ = 0;
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> method_{kHttpGet};
  const std::string name_;
  std::string requester_;
  const LiveU32* request_timeout_ = nullptr;
  mutable std::mutex fields_lock_;    // address, id, requester
  std::mutex init_lock_;
  bool registered_ = false;
  std::unique_ptr<Inbox> inbox_;      // the registered endpoint; last, so it stops first
};

}  // namespace vesk
