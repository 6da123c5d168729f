// The main of every component's test executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  // Named objects (mutexes, shared memory) are scoped per session. Each test process
  // gets a session of its own, so tests that CTest runs side by side never share
  // objects; the processes a test starts inherit it.
  if (std::getenv("WEX_SESSION") == nullptr) {
    std::string session = "test" + std::to_string(getpid());
    setenv("WEX_SESSION", session.c_str(), 1);
  }
  // UPnP stays off unless a test is about it (those tests set it themselves).
  if (std::getenv("WEX_UPNP") == nullptr) setenv("WEX_UPNP", "off", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
