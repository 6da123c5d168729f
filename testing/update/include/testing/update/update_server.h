// The imitation of the update server: the release description (Base64 of a signed CMS
// message), the updater and its signature file (a signed CMS message of the updater's
// release and SHA-256 digest), each answered with its length; a path with nothing published
// answers 404. Tests sign with a certificate they make at run time (TestCa) and pin it
// in the manager's settings; the updater is a stub that records how it was started.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testing/operator/https_imitation.h"
#include "testing/test_ca.h"

namespace testsupport::imitation {

class UpdateServer : public HttpsImitation {
 public:
  ~UpdateServer() override;
  const char* name() const override { return "update"; }

  // Route names: "description", "updater", "updater-signature".
  void SetDescription(std::string base64_text);
  void SetUpdater(std::string bytes, std::string signature);
  void Withdraw();  // nothing published

 protected:
  void AddRoutes() override;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> description_, updater_, signature_;
};

// DER CMS signed-data carrying `content`, signed with the certificate and key of `signer`.
std::optional<std::string> SignMessage(std::string_view content, const IssuedCertificate& signer);
// The description as published: SignMessage of the encoded description, in Base64 on one line.
std::optional<std::string> SignDescription(std::string_view encoded, const IssuedCertificate& signer);
// The signature file of a file (the crash-report library): SignMessage of its SHA-256 digest.
std::optional<std::string> SignFileDigest(std::string_view bytes, const IssuedCertificate& signer);
// Writes `bytes` to `file` and their signature file (SignFileDigest by `signer`) beside it,
// at `file` followed by `suffix`.
void WriteSignedFile(const std::filesystem::path& file, std::string_view bytes, const IssuedCertificate& signer,
                     std::string_view suffix);
// The signature file of an updater: SignMessage of "release=<major>.<minor>&sha256=<hex>",
// the release it belongs to and its lower-case SHA-256 digest.
std::optional<std::string> SignUpdater(std::string_view bytes, std::string_view release, const IssuedCertificate& signer);

// A shell script that writes the path it was started by, its argument count and each
// argument, a line each, to `record` (whole, through a rename) and exits 0.
std::string UpdaterStub(const std::filesystem::path& record);

}  // namespace testsupport::imitation
