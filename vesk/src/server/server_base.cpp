/*
 * Common ground of the HTTP-backed servers: it receives router messages under the server's name,
 * runs requests on a pool of clients and routes answers back to the requester. Messages enter
 * through the Inbox, which passes them to the derived OnMessage. A send puts a Transfer on the
 * calling thread for as long as it runs, so that response callbacks find the requester, id and
 * address of their own request rather than fields set since. Initialize registers the name and
 * fills the pool; Release unregisters before it stops the queues.
 */
#include "server/server_base.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/logger.h"
#include "core/message_router.h"
#include "server/http_status.h"

namespace vesk {

// How long a release waits for the router to hand on what was posted before it.
constexpr std::chrono::milliseconds kReleaseDispatchWait{1000};

// The endpoint registered under the server's name. It hands each message to the
// server's OnMessage, except those that a Flush dropped: Flush queues a marker behind
// them, and everything before the marker is discarded.
class ServerBase::Inbox : public MessageHandler {
 public:
  // The NUL is added as a one-character string because a literal would end at it. The inbox asks
  // its owner for the name during construction, so the owner's name_ must be initialised before
  // inbox_.
  Inbox(ServerBase& owner) : MessageHandler(1), owner_(owner), marker_to_(owner.name() + std::string(1, '\0') + "flush") {}
  ~Inbox() override { Close(); }

  void OnMessage(Message message) override {
    if (message.to == marker_to_ && message.from.empty()) {
      pending_flushes_.fetch_sub(1);
      return;
    }
    // With two flushes pending, the first marker lowers the count to 1 and messages between the
    // markers are still dropped; delivery resumes after the second.
    if (pending_flushes_.load() > 0 || !open_.load()) return;
    owner_.OnMessage(std::move(message));
  }
  void Flush() {
    // Counted before the marker is queued. The other way round, the marker could be handled first,
    // and messages that should be dropped would get through.
    pending_flushes_.fetch_add(1);
    Message marker;
    marker.to = marker_to_;
    Enqueue(std::move(marker));
  }
  // Unlike Close, leaves open_ set, so a message handled while the queue is stopping still reaches
  // the owner.
  void Stop() { StopQueue(); }
  // After this nothing reaches the owner, whose derived part may be gone.
  void Close() {
    open_.store(false);
    StopQueue();
  }

 private:
  ServerBase& owner_;
  const std::string marker_to_;
  std::atomic<int> pending_flushes_{0};
  std::atomic<bool> open_{true};
};

// The request a thread is running, for the callbacks it makes inside the transfer.
struct ServerBase::Transfer {
  const ServerBase* server;
  const RequestTag* tag;
  const Transfer* outer;
};

namespace {
// Holds the innermost Transfer of this thread or null. CurrentTransfer casts it back without a
// check, so nothing but a Transfer may be stored here.
thread_local const void* t_transfer = nullptr;

// Puts the previous pointer back on every way out of a send, so the thread is never left pointing
// at a Transfer whose stack frame has gone.
class TransferScope {
 public:
  explicit TransferScope(const void* transfer) : outer_(t_transfer) { t_transfer = transfer; }
  ~TransferScope() { t_transfer = outer_; }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  const void* outer_;
};
}  // namespace

ServerBase::ServerBase(std::string_view name)
    : MessageHandler(1), name_(name), inbox_(std::make_unique<Inbox>(*this)) {}

ServerBase::~ServerBase() {
  {
    std::lock_guard guard(init_lock_);
    if (registered_) {
      // Never leave the router pointing at a destroyed endpoint.
      MessageRouter::GetInstance()->Unregister(name_);
      registered_ = false;
    }
  }
  // Close rather than Stop: the derived part is already destroyed, so a late message must not be
  // passed on.
  inbox_->Close();
  StopQueue();
}

void ServerBase::SetAddress(std::string_view address) {
  std::lock_guard guard(fields_lock_);
  address_.assign(address);
}

void ServerBase::Flush() { inbox_->Flush(); }

void ServerBase::Enqueue(Message message) { inbox_->Enqueue(std::move(message)); }

bool ServerBase::Initialize(uint32_t client_count) {
  std::lock_guard guard(init_lock_);
  // A repeated call changes nothing and reports success, whatever its client_count.
  if (initialized_.exchange(true)) return true;
  registered_ = MessageRouter::GetInstance()->Register(inbox_.get(), name_);
  // Not fatal: the pool is still built and requests can be sent, but no messages arrive under this
  // name. registered_ stays false, so neither Release nor the destructor unregisters the endpoint
  // that holds it.
  if (!registered_) VLOG_ERROR << "[Initialize] endpoint name already taken: " << name_;
  pool_.reserve(client_count);
  for (uint32_t i = 0; i < client_count; ++i) {
    auto client = HTTPClient::Create(this);
    client->SetTimeout(request_timeout_);
    pool_.push_back(std::move(client));
  }
  return true;
}

void ServerBase::Release() {
  {
    std::lock_guard guard(init_lock_);
    // What was posted to this server just before, such as a peer's unregistration on its
    // way out, may still be on the router's queue.
    if (registered_) MessageRouter::GetInstance()->WaitDispatched(kReleaseDispatchWait);
    if (registered_) {
      MessageRouter::GetInstance()->Unregister(name_);
      registered_ = false;
    }
  }
  inbox_->Stop();
  StopQueue();
}

// Before Initialize this just stores the pointer for clients yet to be created; afterwards it also
// updates the existing ones, each under its mutex so that no running request is disturbed. The
// pointed-to value must outlive its use here.
void ServerBase::SetRequestTimeout(const LiveU32* timeout_ms) {
  request_timeout_ = timeout_ms;
  for (auto& client : pool_) {
    std::lock_guard guard(client->mutex());
    client->SetTimeout(timeout_ms);
  }
}

bool ServerBase::SendGet(const std::string& url, const char* context) {
  RequestTag tag = CurrentTag();
  for (int pass = 0; pass < 10; ++pass) {
    for (auto& client : pool_) {
      // Busy clients are skipped, not waited for. Ten passes with 10 ms pauses give a caller about
      // 100 ms to find a free one before false is returned.
      std::unique_lock guard(client->mutex(), std::try_to_lock);
      if (!guard.owns_lock()) continue;
      client->SetRequest(kHttpGet, url, nullptr, nullptr, context);
      Transfer transfer{this, &tag, static_cast<const Transfer*>(t_transfer)};
      TransferScope scope(&transfer);
      client->Get(url, context);
      // Says that a client took the request, not that it succeeded; the outcome comes through the
      // callbacks.
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServerBase::SendRequest(uint32_t method, const std::string& url, const char* body) {
  return SendRequest(method, url, body, CurrentTag());
}

bool ServerBase::SendRequest(uint32_t method, const std::string& url, const char* body, RequestTag tag) {
  SetAddress(url);
  tag.address = url;
  if (pool_.empty()) return false;
  // Uses the first client alone and waits for its mutex, so these requests run one after another.
  // LogServer relies on this choice when it reads transfer_text() after a failure.
  HTTPClient& client = *pool_.front();
  std::lock_guard guard(client.mutex());
  client.SetRequest(method, url, nullptr, body, nullptr);
  Transfer transfer{this, &tag, static_cast<const Transfer*>(t_transfer)};
  TransferScope scope(&transfer);
  return client.Request(method, url, nullptr, body);
}

const ServerBase::Transfer* ServerBase::CurrentTransfer() const {
  // Transfers nest when a callback sends through another server on the same thread. If A's
  // callback starts a request on B, a question to A skips B's entry and finds A's own further out.
  for (auto* t = static_cast<const Transfer*>(t_transfer); t; t = t->outer) {
    if (t->server == this) return t;
  }
  return nullptr;
}

std::string ServerBase::requester() const {
  if (const Transfer* t = CurrentTransfer()) return t->tag->requester;
  std::lock_guard guard(fields_lock_);
  return requester_;
}

uint32_t ServerBase::current_id() const {
  if (const Transfer* t = CurrentTransfer()) return t->tag->id;
  std::lock_guard guard(fields_lock_);
  return current_id_;
}

std::string ServerBase::address() const {
  // A tag may carry no address, in which case the shared field answers.
  if (const Transfer* t = CurrentTransfer(); t && !t->tag->address.empty()) return t->tag->address;
  std::lock_guard guard(fields_lock_);
  return address_;
}

void ServerBase::set_requester(std::string requester) {
  std::lock_guard guard(fields_lock_);
  requester_ = std::move(requester);
}

void ServerBase::set_current_id(uint32_t id) {
  std::lock_guard guard(fields_lock_);
  current_id_ = id;
}

RequestTag ServerBase::CurrentTag() const {
  // One lock for all three fields, so no setter can run between the copies.
  std::lock_guard guard(fields_lock_);
  return RequestTag{requester_, current_id_, address_};
}

std::string ServerBase::transfer_text() const {
  if (pool_.empty()) return {};
  return pool_.front()->transfer_text();
}

void ServerBase::Reply(Message message) const {
  std::string to = requester();
  // An empty requester means nobody asked, as with the blank tag LogServer sends, and the message
  // is discarded.
  if (to.empty()) return;
  message.from = name_;
  message.to = std::move(to);
  MessageRouter::GetInstance()->Post(std::move(message));
}

void ServerBase::OnResponseHeader(unsigned int status) {
  VLOG_INFO << "<" << name_ << "> <<   " << status << " " << ReasonPhrase(status);
}

void ServerBase::OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) {
  (void)body;
  (void)context;
  VLOG_INFO << "<" << name_ << "> <<   " << status << " " << ReasonPhrase(status);
}

void ServerBase::OnResponseBody(unsigned int status, const char* data, unsigned int size) {
  if (status == 200) {
    Message reply(static_cast<uint16_t>(current_id()));
    reply.Append<std::string>(data, size);
    Reply(std::move(reply));
    return;
  }
  if (status == 204) return;
  VLOG_ERROR << address() << " " << status << " " << ReasonPhrase(status) << " "
             << std::string_view(data ? data : "", data ? size : 0);
  // A reply with the request's id and no arguments tells the requester that it failed: a 404 ends
  // here, while a 200 carries the body and a 204 sends nothing.
  Reply(Message(static_cast<uint16_t>(current_id())));
}

}  // namespace vesk
