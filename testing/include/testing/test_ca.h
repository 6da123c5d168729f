// A throw-away certificate authority for the test run, made with the openssl command
// line in a scratch folder: its certificate, and a server certificate for 127.0.0.1
// and localhost that every HTTPS imitation uses. Nothing of it is ever committed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace testsupport {

struct IssuedCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, unencrypted
};

class TestCa {
 public:
  // Makes the CA ("<common_name>") and the server certificate in `dir` (which must
  // exist); nothing when openssl fails.
  static std::optional<TestCa> Create(const std::filesystem::path& dir, const std::string& common_name = "Test CA");

  const std::filesystem::path& ca_certificate() const { return ca_.certificate; }
  const std::filesystem::path& ca_key() const { return ca_.key; }
  const IssuedCertificate& server() const { return server_; }

  // Issues a certificate for `common_name` signed by this CA. `extensions` are openssl
  // extension-file lines ("extendedKeyUsage=codeSigning\n..."). Files: <name>.pem/.key.
  std::optional<IssuedCertificate> Issue(const std::string& name, const std::string& common_name,
                                         const std::string& extensions, int days = 30) const;

  // Extensions of a code-signing certificate.
  static const char* CodeSigningExtensions();

 private:
  std::filesystem::path dir_;
  IssuedCertificate ca_;
  IssuedCertificate server_;
};

// Code-signing certificates issued by a CA made for them in a scratch folder that lives as
// long as they do: what a test suite signs libraries and updaters with.
class CodeSigners {
 public:
  // Each of `names` is (file name, common name); nothing when openssl fails.
  static std::unique_ptr<CodeSigners> Make(const std::string& ca_name,
                                           std::initializer_list<std::pair<std::string, std::string>> names);
  const IssuedCertificate& operator[](const std::string& name) const { return issued_.at(name); }

 private:
  TempDir keys_{"signing-keys"};
  std::map<std::string, IssuedCertificate> issued_;
};

// Runs the openssl command line with `args`; true when it exited with 0. Its output goes
// to "openssl.log" in `dir`.
bool RunOpenssl(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace testsupport
