// A host of the engine library, as a program that links libpeloqvl.so would be: it
// starts the engine, waits for the background tasks to apply the parameters and the
// service settings, sends status lines, changes the network mode and shuts down, and
// prints what it saw, one "name=value" line each, for the test that started it.
//
//   qvl_engine_host <log folder> <go file>
// The test creates <go file> once it has seen the status line arrive.
#include <cstdio>
#include <filesystem>

#include "qvl/peloqvl.h"
#include "testing/process.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fprintf(stderr, "usage: qvl_engine_host <log folder> <go file>\n");
    return 2;
  }
  std::u16string folder;
  for (const char* c = argv[1]; *c != '\0'; ++c) folder.push_back(static_cast<char16_t>(*c));
  const std::filesystem::path go_file = argv[2];

  const int before = testsupport::ProcessThreadCount();
  std::printf("threads_before=%d\n", before);
  // A second start-up does nothing.
  std::printf("init=%u\n", QVL_InitializeEx(4, folder.c_str(), 0, true));
  std::printf("init_again=%u\n", QVL_InitializeEx(0, nullptr, 1, false));

  // Before the service settings turn status lines on, a line goes nowhere. A loaded
  // machine may have applied them already; still off after the call, it was off at it.
  QVL_SendHttpLogA("phase=before");
  std::printf("before_while_off=%d\n", QVL_DoWeSendStatus() ? 0 : 1);
  // The imitation's parameter file sets QVL_MAX_BPS_LIMIT to 777; its service reply turns
  // status lines on.
  bool params = testsupport::WaitUntil([] { return QVL_GetMaxBPSLimit() == 777; }, 60s);
  bool status = testsupport::WaitUntil([] { return QVL_DoWeSendStatus(); }, 60s);
  std::printf("params_applied=%d\nsend_status=%d\n", params, status);
  std::printf("threads_running=%d\n", testsupport::ProcessThreadCount());

  QVL_SendHttpLogW(u"phase=on&text=a b");
  bool go = testsupport::WaitUntil([&] { return std::filesystem::exists(go_file); }, 60s);
  std::printf("go=%d\n", go);

  // Metered: no port mapping. Back to other networks: one more mapping pass.
  QVL_SetNetworkMode(2);
  QVL_SetNetworkMode(1);
  std::printf("network_mode=%d\n", QVL_GetNetworkMode());

  QVL_Finalize();
  // The engine's threads leave right after their stop; wait for the kernel to list
  // them gone.
  testsupport::WaitUntil([&] { return testsupport::ProcessThreadCount() <= before; }, 5s);
  std::printf("threads_after=%d\n", testsupport::ProcessThreadCount());
  std::fflush(stdout);
  return 0;
}
