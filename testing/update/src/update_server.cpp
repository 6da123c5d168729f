/*
 * Publishes a release description, an updater and its signature from memory, and makes the signed
 * content tests put there. The setters and the route handlers share three optional strings under
 * one lock, so a test can replace or withdraw them while requests are being answered. The signing
 * functions all end in SignMessage and pass a failure on as nullopt; they do not touch the server,
 * so the caller hands their results to its setters.
 */
#include "testing/update/update_server.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "testing/operator/config_crypto.h"

namespace testsupport::imitation {

namespace {

constexpr char kDescriptionRoute[] = "/vantor/v1/PeloQVLLive.sig";
constexpr char kUpdaterRoute[] = "/vantor/v1/Halvupdate.exe";
constexpr char kSignatureRoute[] = "/vantor/v1/Halvupdate.exe.p7s";

// Only a missing body is a 404: an empty string counts as published and answers 200. The handlers
// call this with lock_ held, and set_content copies the body, so the response no longer depends on
// the member once the lock is released.
void Answer(httplib::Response& res, const std::optional<std::string>& body, const char* type) {
  if (!body) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(*body, type);
}

// Within single quotes the shell treats every character literally except the quote itself, which
// has to close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Stops here and not only in the base class, because the handlers use lock_ and the strings, which
// are gone by the time the base destructor runs.
UpdateServer::~UpdateServer() { Stop(); }

void UpdateServer::SetDescription(std::string base64_text) {
  std::lock_guard lock(lock_);
  description_ = std::move(base64_text);
}

// Both parts change in one step, but a client fetches them in two requests, so calling this
// between those gives it parts of two releases.
void UpdateServer::SetUpdater(std::string bytes, std::string signature) {
  std::lock_guard lock(lock_);
  updater_ = std::move(bytes);
  signature_ = std::move(signature);
}

void UpdateServer::Withdraw() {
  std::lock_guard lock(lock_);
  description_.reset();
  updater_.reset();
  signature_.reset();
}

// The handlers read the members at each request, so what is set after the routes are added is
// served too.
void UpdateServer::AddRoutes() {
  Route(Method::kGet, kDescriptionRoute, "description", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(lock_);
    Answer(res, description_, "text/plain");
  });
  Route(Method::kGet, kUpdaterRoute, "updater", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(lock_);
    Answer(res, updater_, "application/octet-stream");
  });
  Route(Method::kGet, kSignatureRoute, "updater-signature", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(lock_);
    Answer(res, signature_, "application/pkcs7-signature");
  });
}

// Reads the certificate and key from their PEM files on every call. Nullopt means a file did not
// open or parse, or OpenSSL could not sign or encode.
std::optional<std::string> SignMessage(std::string_view content, const IssuedCertificate& signer) {
  std::unique_ptr<FILE, decltype(&std::fclose)> cert_file(std::fopen(signer.certificate.c_str(), "r"), &std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> key_file(std::fopen(signer.key.c_str(), "r"), &std::fclose);
  if (!cert_file || !key_file) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cert_file.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // This BIO reads `content` in place without copying it, so the view must stay valid until the
  // signing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                               &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!cert || !key || !in || !out) return std::nullopt;
  // CMS_BINARY signs the bytes as they are; without it OpenSSL would convert line ends as for text
  // and alter a digest that holds such a byte. As CMS_DETACHED is not given, the content travels
  // inside the message.
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY), &CMS_ContentInfo_free);
  if (!cms || i2d_CMS_bio(out.get(), cms.get()) != 1) return std::nullopt;
  char* bytes = nullptr;
  // The pointer leads into memory `out` owns, so the bytes are copied before it is freed. The
  // length is needed because DER can contain zero bytes.
  const long length = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(length));
}

std::optional<std::string> SignDescription(std::string_view encoded, const IssuedCertificate& signer) {
  std::optional<std::string> message = SignMessage(encoded, signer);
  if (!message) return std::nullopt;
  return Base64Encode(*message);
}

namespace {

// Returns the 32 raw bytes, not hex. SignFileDigest signs them so, while SignUpdater writes them
// out as text first.
std::optional<std::string> Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::optional<std::string> SignFileDigest(std::string_view bytes, const IssuedCertificate& signer) {
  const std::optional<std::string> digest = Sha256(bytes);
  if (!digest) return std::nullopt;
  return SignMessage(*digest, signer);
}

// The suffix goes after the whole name, so a.dll with .sig gives a.dll.sig. Each stream is a
// temporary that closes at the end of its statement, so both files are written out on return. If
// signing fails, the signature file is left empty.
void WriteSignedFile(const std::filesystem::path& file, std::string_view bytes, const IssuedCertificate& signer,
                     std::string_view suffix) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  std::ofstream(file.string() + std::string(suffix), std::ios::binary | std::ios::trunc)
      << SignFileDigest(bytes, signer).value_or("");
}

std::optional<std::string> SignUpdater(std::string_view bytes, std::string_view release, const IssuedCertificate& signer) {
  const std::optional<std::string> digest = Sha256(bytes);
  if (!digest) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string content = "release=" + std::string(release) + "&sha256=";
  // The unsigned type keeps bytes from 0x80 up from turning into negative indexes. Each byte gives
  // two digits, high half first: 0xAF becomes "af", 64 digits in all.
  for (unsigned char c : *digest) {
    content.push_back(kHex[c >> 4]);
    content.push_back(kHex[c & 15]);
  }
  return SignMessage(content, signer);
}

// The shell's printf repeats its format for each argument, which puts every value on its own line:
// a start as /tmp/u with the arguments a and "b c" records /tmp/u, 2, a, b c. The partial file
// lies beside the record, so mv is a rename and a test waiting for the record never reads half of
// it.
std::string UpdaterStub(const std::filesystem::path& record) {
  const std::string target = ShellQuoted(record.string());
  const std::string partial = ShellQuoted(record.string() + ".part");
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > " + partial + " && mv " + partial + " " + target + "\n";
}

}  // namespace testsupport::imitation
