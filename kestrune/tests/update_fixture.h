// An installation of the manager (version 1.0.0.5, installed description major 1 minor
// 3) and the update server imitation publishing releases signed by a certificate made
// for the run and pinned in the updater's settings. The updater is the recording stub.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "param/sys_param.h"
#include "param_server.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/update/update_server.h"
#include "update/am_update.h"

// Minor directly follows major because Publish finds the release number by that exact sequence.
// The outer version element holds the release, the one in each file entry that file's own version.
inline std::string ReleaseXml(int major, int minor, const std::string& mode, const std::string& manager_version,
                              const std::vector<std::string>& other_files = {}) {
  std::string xml = "<PeloQVLLive><version><major>" + std::to_string(major) + "</major><minor>" +
                    std::to_string(minor) + "</minor><mode>" + mode + "</mode>";
  xml += "<file><name>kestrune</name><version>" + manager_version + "</version></file>";
  for (const std::string& name : other_files) xml += "<file><name>" + name + "</name><version>1.0.0.1</version></file>";
  return xml + "</version></PeloQVLLive>";
}

// The stream is a temporary, so the file is flushed and closed before the call returns and can be
// read at once.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file gives no lines, so a check for three lines also checks that the updater ran.
inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The certificates are made once for the suite; folders, server and updater are new for each test.
// A test publishes a description first and the stub second, because the stub's signature names the
// release published last.
class UpdateFixture : public ::testing::Test {
 protected:
  // A failure here cannot fail a test by itself, so it leaves the pointers null for SetUp to
  // report.
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir("update-keys");
    auto ca = testsupport::TestCa::Create(keys_->path(), "Update Test CA");
    if (!ca) return;
    signer_ = new std::optional<testsupport::IssuedCertificate>(
        ca->Issue("release", "Release Signer", testsupport::TestCa::CodeSigningExtensions()));
    stranger_ = new std::optional<testsupport::IssuedCertificate>(
        ca->Issue("stranger", "Someone Else", testsupport::TestCa::CodeSigningExtensions()));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete stranger_;
    delete keys_;
    signer_ = stranger_ = nullptr;
    keys_ = nullptr;
  }

  void SetUp() override {
    // The order matters: signer_ is tested for null before it is read, and stranger_ is set
    // whenever signer_ is.
    ASSERT_TRUE(signer_ && *signer_ && *stranger_) << "openssl could not make the signing certificates";
    ASSERT_TRUE(server_.StartPlain());
    // The length 27 is the leading byte, 19 characters up to and including the equals sign and 7
    // for the version. A version of another length needs another count. A zero byte then ends the
    // text.
    WriteFile(install_.path() / "kestrune", std::string("\x01ORVEL-FILE-VERSION=1.0.0.5", 27) + '\0');
    WriteFile(install_.path() / "PeloQVLLive.xml", ReleaseXml(1, 3, "", "1.0.0.5"));
    // Mode 3 lacks the bit for replacing the running manager; tests that need a restart set 7.
    params_.Set(KRN_UPDATE_MODE, 3);
  }

  UpdateSettings Settings() const {
    UpdateSettings settings;
    settings.server = server_.base_url();
    settings.signer_certificate = (*signer_)->certificate.string();
    settings.manager_path = (install_.path() / "kestrune").wstring();
    settings.program_folder = install_.path().wstring() + L"/";
    settings.updater_folder = work_.path() / "update";
    return settings;
  }
  // Built on first use, so a test can prepare the server before it. The parameters go in by
  // pointer and the callbacks read the members when called, so later changes to either still take
  // effect.
  AMUpdateW& Updater() {
    if (!updater_) {
      updater_ = std::make_unique<AMUpdateW>(
          Settings(), &params_, [this] { return idle_.load(); }, [this] { ++restarts_; });
    }
    return *updater_;
  }

  std::string Description(const std::string& xml, const testsupport::IssuedCertificate& signer) const {
    return testsupport::imitation::SignDescription(MakeParamFile(xml), signer).value_or("");
  }
  // Publishes the description; the updater published after it is signed for its release.
  void Publish(const std::string& xml) {
    // Signs the description with the pinned certificate and remembers its release: major 1 and
    // minor 4 become "1.4" for the updater's signature.
    server_.SetDescription(Description(xml, **signer_));
    std::smatch found;
    if (std::regex_search(xml, found, std::regex("<major>(\\d+)</major><minor>(\\d+)</minor>"))) {
      release_ = found[1].str() + "." + found[2].str();
    }
  }
  std::string Stub() const { return testsupport::imitation::UpdaterStub(record()); }
  std::string UpdaterSignature(const std::string& bytes, const testsupport::IssuedCertificate& signer) const {
    return testsupport::imitation::SignUpdater(bytes, release_, signer).value_or("");
  }
  void PublishStub() { server_.SetUpdater(Stub(), UpdaterSignature(Stub(), **signer_)); }

  // Checks, and while an update runs checks again until it has ended: the first answer.
  int32_t CheckUntilDone() {
    // The check that sees the end of an update does not begin another, so tests can count the
    // requests of one cycle afterwards.
    const int32_t first = Updater().CheckUpdate();
    if (first == kUpdateRunning) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return Updater().CheckUpdate() != kUpdateRunning; },
                                         std::chrono::seconds(60)));
    }
    return first;
  }

  std::filesystem::path record() const { return work_.path() / "record"; }
  // A folder that does not exist counts as empty.
  size_t FilesIn(const std::filesystem::path& folder) const {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it); ++it)
      ++count;
    return count;
  }

  static testsupport::TempDir* keys_;
  // A null pointer means there was no test authority, an empty optional that this certificate
  // could not be issued.
  static std::optional<testsupport::IssuedCertificate>* signer_;
  static std::optional<testsupport::IssuedCertificate>* stranger_;

  testsupport::TempDir install_{"kestrune-install"};
  testsupport::TempDir work_{"kestrune-update"};
  testsupport::imitation::UpdateServer server_;
  AMSysParam params_;
  std::atomic<bool> idle_{true};
  std::atomic<int> restarts_{0};
  // Declared after the parameters, flags and folders it uses, so it is destroyed before them.
  std::unique_ptr<AMUpdateW> updater_;
  std::string release_ = "1.4";  // of the description published last
};

inline testsupport::TempDir* UpdateFixture::keys_ = nullptr;
inline std::optional<testsupport::IssuedCertificate>* UpdateFixture::signer_ = nullptr;
inline std::optional<testsupport::IssuedCertificate>* UpdateFixture::stranger_ = nullptr;
