// A program with one data race on purpose: an HTTP route handler writes a value that
// another thread wrote without any ordering between the two. The ThreadSanitizer build
// runs it with the project's suppressions and expects the report, so a suppression (or an
// uninstrumented HTTP library) that hides races under our handlers fails a test.
#include <httplib.h>

#include <atomic>
#include <thread>

namespace {

int shared_value = 0;
// Relaxed: it lets the handler wait for the other write without ordering it.
std::atomic<bool> written{false};

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    ++shared_value;
    response.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&server] { server.listen_after_bind(); });
  std::thread writer([] {
    shared_value = 1;
    written.store(true, std::memory_order_relaxed);
  });
  httplib::Client client("127.0.0.1", port);
  const bool answered = static_cast<bool>(client.Get("/"));
  writer.join();
  server.stop();
  listener.join();
  return answered ? 0 : 1;
}
