// Another process of the test's session, driven by its arguments:
//   allocate <base> <go-file>        Allocate from the port table, print "port=N",
//                                    keep the table open until <go-file> exists.
//   hold-table-lock <base> <go-file> the same, then take the table mutex and print
//                                    "locked=N" and hold it (the test kills us).
//   shm <name> <size> <go-file>      open a shared block, print "existed=N first=X"
//                                    (its first byte), write "child" at offset 8.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "wex/local_port_map.h"
#include "wex/locks.h"

namespace {

void WaitForFile(const char* path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string command = argv[1];
  if (command == "allocate" || command == "hold-table-lock") {
    CLocalPortMap map(static_cast<uint16_t>(std::atoi(argv[2])));
    Say("port=" + std::to_string(map.Allocate({}, "192.168.0.10")));
    if (command == "hold-table-lock") {
      CWexNamedMutexW mutex(wex::port_table::kMutexName);
      Say("locked=" + std::to_string(mutex.Lock(10000)));
      WaitForFile(argv[3]);
      return 0;
    }
    WaitForFile(argv[3]);
    return 0;
  }
  if (command == "shm" && argc >= 5) {
    CWexSharedMemW shm;
    auto* view = static_cast<unsigned char*>(shm.Open(argv[2], static_cast<uint32_t>(std::atoi(argv[3]))));
    if (view == nullptr) {
      Say("open failed");
      return 1;
    }
    char line[64];
    std::snprintf(line, sizeof line, "existed=%d first=%02x", shm.already_existed() ? 1 : 0, view[0]);
    Say(line);
    std::memcpy(view + 8, "child", 5);
    Say("written");
    WaitForFile(argv[4]);
    return 0;
  }
  return 2;
}
