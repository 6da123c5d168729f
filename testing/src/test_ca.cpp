#include "testing/test_ca.h"

#include <atomic>
#include <chrono>
#include <fstream>

#include "testing/process.h"

namespace testsupport {

namespace {
// Shared by all CAs in the process; the atomic increment keeps serial numbers distinct when
// several threads issue at once.
std::atomic<unsigned> g_serial{1000};

bool WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}
}  // namespace

bool RunOpenssl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(argv, {}, dir / "openssl.log", dir);
  if (!child) return false;
  auto status = child->Wait(std::chrono::seconds(60));
  // No status means the 60 seconds ran out, and child's destructor then kills the program. Death
  // by a signal arrives as 128 or more and so fails as well.
  return status && *status == 0;
}

std::optional<TestCa> TestCa::Create(const std::filesystem::path& dir, const std::string& common_name) {
  TestCa ca;
  ca.dir_ = dir;
  ca.ca_.certificate = dir / "ca.pem";
  ca.ca_.key = dir / "ca.key";
  // -nodes leaves the key unencrypted, so no openssl run stops to ask for a passphrase.
  if (!RunOpenssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", ca.ca_.key.string(), "-out", ca.ca_.certificate.string(), "-days", "30",
                        "-subj", "/CN=" + common_name, "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) {
    return std::nullopt;
  }
  auto server = ca.Issue("server", "127.0.0.1",
                         "basicConstraints=CA:FALSE\n"
                         "keyUsage=digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n"
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  if (!server) return std::nullopt;
  ca.server_ = *server;
  return ca;
}

// The name is the stem of four files: "server" gives server.pem, server.key, server.csr and
// server.ext. A repeated name overwrites the earlier files, and "ca" would overwrite the CA's own
// certificate and key.
std::optional<IssuedCertificate> TestCa::Issue(const std::string& name, const std::string& common_name,
                                               const std::string& extensions, int days) const {
  IssuedCertificate issued{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  auto csr = dir_ / (name + ".csr");
  auto ext = dir_ / (name + ".ext");
  if (!WriteText(ext, extensions)) return std::nullopt;
  if (!RunOpenssl(dir_, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", issued.key.string(), "-out", csr.string(), "-subj", "/CN=" + common_name})) {
    return std::nullopt;
  }
  // The extensions are supplied at signing because "x509 -req" does not take them from the request
  // by default.
  if (!RunOpenssl(dir_, {"x509", "-req", "-in", csr.string(), "-CA", ca_.certificate.string(), "-CAkey",
                         ca_.key.string(), "-set_serial", std::to_string(g_serial++), "-days",
                         std::to_string(days), "-extfile", ext.string(), "-out", issued.certificate.string()})) {
    return std::nullopt;
  }
  return issued;
}

const char* TestCa::CodeSigningExtensions() {
  return "basicConstraints=CA:FALSE\n"
         "keyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=codeSigning\n";
}

std::unique_ptr<CodeSigners> CodeSigners::Make(const std::string& ca_name,
                                               std::initializer_list<std::pair<std::string, std::string>> names) {
  auto signers = std::unique_ptr<CodeSigners>(new CodeSigners);
  const std::optional<TestCa> ca = TestCa::Create(signers->keys_.path(), ca_name);
  if (!ca) return nullptr;
  for (const auto& [name, common_name] : names) {
    std::optional<IssuedCertificate> issued = ca->Issue(name, common_name, TestCa::CodeSigningExtensions());
    // One failure drops the whole set, so a non-null result means that every name was issued.
    if (!issued) return nullptr;
    signers->issued_.emplace(name, *issued);
  }
  return signers;
}

}  // namespace testsupport
