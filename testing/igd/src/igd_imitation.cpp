/*
 * Serves an imitated gateway on loopback: HTTP for the device description and the control calls,
 * and UDP for searches. Each has its own thread. A control request is parsed into a call, handed
 * to the router and answered with the status and body the router gives back. A search is answered
 * with the description URL, so the HTTP side has to be started first for that URL to carry the
 * right port. Stop ends both threads before it releases the socket and the server they use.
 */
#include "testing/igd_imitation.h"

#include <chrono>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace testsupport {

namespace {

std::string RandomUuid() {
  std::random_device device;
  std::mt19937_64 random(device());
  char text[40];
  uint64_t a = random(), b = random();
  // The groups hold 8+4+4+4+12 digits, 36 characters with the hyphens, which fits the 40 bytes
  // with the final zero. The first three groups use up all 64 bits of a, the last two those of b.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xFFFF, static_cast<unsigned>(a) & 0xFFFF,
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace

// The id is drawn once per object, so the description and the search replies name the same device.
IgdImitation::IgdImitation(igd::WanStatus status) : router_(std::move(status)), uuid_(RandomUuid()) {}

IgdImitation::~IgdImitation() { Stop(); }

std::string IgdImitation::DescriptionUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml";
}

// Refused while a server exists. A failed bind drops the server again, so another port can be
// tried.
bool IgdImitation::Start(uint16_t port) {
  if (server_) return false;
  server_ = std::make_unique<httplib::Server>();
  server_->Get("/rootDesc.xml", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(igd::RootDescription(uuid_), "text/xml; charset=\"utf-8\"");
  });
  auto control = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<igd::SoapCall> call = igd::ParseSoapCall(req.get_header_value("SOAPAction"), req.body);
    // A request that cannot be parsed is answered here and does not reach the router, so it is
    // missing from the router's list of actions.
    if (!call) {
      res.status = 500;
      res.set_content(igd::SoapFault(402, "Invalid Args"), "text/xml; charset=\"utf-8\"");
      return;
    }
    igd::SoapAnswer answer = router_.Handle(*call);
    res.status = answer.http_status;
    res.set_content(answer.body, "text/xml; charset=\"utf-8\"");
  };
  // Unknown paths get a body and a closed connection, so that a client reading to the
  // end of the answer does not wait out the keep-alive.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;  // SOAP faults keep their body
    res.set_header("Connection", "close");
    res.set_content("not found\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Both control paths share one handler: the router goes by the service named in the call, not by
  // the path it came in on.
  server_->Post("/ctl/IPConn", control);
  server_->Post("/ctl/CmnIfCfg", control);

  if (port == 0) {
    int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      server_.reset();
      return false;
    }
    port_ = static_cast<uint16_t>(bound);
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      server_.reset();
      return false;
    }
    port_ = port;
  }
  http_thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The thread needs a moment to enter its loop. Waiting for it here means that true is returned
  // for a server that is running; after 10 seconds the wait is given up, and Stop still cleans up
  // the thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return server_->is_running();
}

bool IgdImitation::StartSsdp(uint16_t ssdp_port) {
  if (ssdp_socket_ >= 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  int one = 1;
  // Lets this socket share the port with others on the machine that also set the option.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ssdp_port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
  group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    // The member is not set yet, so Stop would not know about this socket.
    close(s);
    return false;
  }
  ssdp_socket_ = s;
  ssdp_thread_ = std::thread([this, s] { ServeSsdp(s); });
  return true;
}

void IgdImitation::ServeSsdp(int s) {
  char buffer[2048];
  while (!stopping_.load()) {
    pollfd p{s, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stopping_ when no datagrams come. A timeout and
    // an error both lead back to that test.
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // A datagram longer than the buffer is cut to its first 2048 bytes, and the sender's address
    // is kept for the reply.
    ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) continue;
    // Never answer anything but this machine.
    if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
    std::optional<std::string> target = igd::ParseMSearch(std::string_view(buffer, static_cast<size_t>(n)));
    if (!target || !igd::AnswersSearchTarget(*target)) continue;
    std::string reply = igd::SsdpReply(*target, DescriptionUrl(), uuid_);
    // Counts replies the system took for sending, not searches that were merely understood.
    if (sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size) > 0) ++ssdp_answers_;
  }
}

void IgdImitation::Stop() {
  stopping_ = true;
  // The join comes before the close, or the thread could poll a descriptor number that already
  // belongs to something else.
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (ssdp_socket_ >= 0) {
    close(ssdp_socket_);
    ssdp_socket_ = -1;
  }
  if (server_) {
    server_->stop();
    // The listening thread works on server_, so it must have ended before the reset.
    if (http_thread_.joinable()) http_thread_.join();
    server_.reset();
  }
}

}  // namespace testsupport
