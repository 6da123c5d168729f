// Test fixture support: each test gets its own user folders, registry roots and, when
// asked, a test CA with an HTTPS collector on a free loopback port.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/process.h"

namespace hosttest {

// Points the user's config and state folders, the machine registry and the machine id
// at a scratch folder for the life of the object.
class ScratchEnvironment {
 public:
  ScratchEnvironment() : dir_("host") {
    Set("XDG_CONFIG_HOME", dir_.path() / "config");
    Set("XDG_STATE_HOME", dir_.path() / "state");
    Set("ORVEL_MACHINE_REGISTRY", dir_.path() / "machine");
    Set("ORVEL_MACHINE_ID_FILE", dir_.path() / "machine-id");
    // Lock files, handle blocks and window sockets stay inside the scratch folder.
    std::filesystem::create_directory(dir_.path() / "run");
    Set("XDG_RUNTIME_DIR", dir_.path() / "run");
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  void WriteFile(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  static void Set(const char* name, const std::filesystem::path& value) { setenv(name, value.c_str(), 1); }
  testsupport::TempDir dir_;
};

}  // namespace hosttest

#include "host/http_client.h"
#include "testing/collector.h"
#include "testing/test_ca.h"

namespace hosttest {

// A test CA, an HTTPS collector on a free loopback port, and the process's HTTP
// session trusting that CA.
class CollectorEnvironment {
 public:
  CollectorEnvironment() : dir_("ca") {
    ca_ = testsupport::TestCa::Create(dir_.path());
    if (!ca_) return;
    collector_ = std::make_unique<testsupport::HttpsCollector>(ca_->server());
    if (!collector_->Start()) collector_.reset();
    HttpSessionSettings settings;
    settings.ca_bundle = ca_->ca_certificate().string();
    SetHttpSessionSettings(settings);
  }
  ~CollectorEnvironment() { SetHttpSessionSettings(HttpSessionSettings{}); }

  bool ok() const { return collector_ != nullptr; }
  testsupport::HttpsCollector& collector() { return *collector_; }
  const testsupport::TestCa& ca() const { return *ca_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::optional<testsupport::TestCa> ca_;
  std::unique_ptr<testsupport::HttpsCollector> collector_;
};

}  // namespace hosttest
