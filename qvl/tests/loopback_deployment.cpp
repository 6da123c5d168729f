// The engines these tests run in this process listen for peers on loopback only: before
// any test, the process's deployment settings are read once from a file that says so, so
// that no engine start reads another one.
#include <gtest/gtest.h>

#include <fstream>

#include "settings/engine_settings.h"
#include "testing/process.h"

namespace qvl {
namespace {

class LoopbackDeployment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string file = (dir_.path() / "deployment.json").string();
    std::ofstream(file) << R"({"peer_listen_address": "127.0.0.1"})";
    CQVLSettings::GetInstance().LoadDeploymentOnce(file);
  }

 private:
  testsupport::TempDir dir_{"qvlloopback"};
};

[[maybe_unused]] ::testing::Environment* const kLoopbackDeployment =
    ::testing::AddGlobalTestEnvironment(new LoopbackDeployment);

}  // namespace
}  // namespace qvl
