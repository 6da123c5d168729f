/*
 * Verifies signed CMS messages against pinned certificates and computes SHA-256 digests of files.
 * A file's signature is a CMS message whose content is the file's raw digest: OpenFileSignature
 * unwraps it through OpenPinnedMessage, and a caller compares the answer with that of
 * Sha256OfDescriptor. Every failure is an empty optional, and OpenSSL's error queue is cleared
 * after parsing and verifying so that old errors do not surface in later calls.
 */
#include "host/file_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace {

constexpr size_t kMaxPinnedBytes = 64 * 1024;
constexpr size_t kDigestBytes = 32;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct CertsFree {
  // Frees the certificates along with the stack that holds them.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Reads one PEM certificate after another. Null when the text is empty, over the limit or holds no
// readable certificate.
CertsPtr LoadCertificates(std::string_view pem) {
  CertsPtr certs(sk_X509_new_null());
  if (!certs || pem.empty() || pem.size() > kMaxPinnedBytes) return nullptr;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (in) {
    // The read past the last certificate fails too, and that is how the loop ends; its error is
    // cleared below. A damaged certificate also ends it, with the earlier ones kept.
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    if (sk_X509_push(certs.get(), cert) <= 0) {
      // The stack takes ownership only when the push succeeds.
      X509_free(cert);
      break;
    }
  }
  ERR_clear_error();
  if (sk_X509_num(certs.get()) == 0) return nullptr;
  return certs;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ReadPinnedCertificates(const std::string& path, ValidFileResult* result) {
  // The trust anchor is the installation's: a file others may change trusts nothing.
  std::optional<std::string> text = ReadInstalledFile(path, kMaxPinnedBytes, result);
  // An empty file counts as no certificates, although `result` keeps what the read reported.
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> OpenPinnedMessage(std::string_view message, std::string_view pinned_pem) {
  // BIO_new_mem_buf takes an int length, so a larger size would not survive the cast.
  if (message.empty() || message.size() > INT_MAX) return std::nullopt;
  BioPtr in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
  CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
  ERR_clear_error();
  // Other CMS kinds, such as encrypted data, are refused before any certificate is looked at.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;
  CertsPtr pinned = LoadCertificates(pinned_pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!pinned || !out) return std::nullopt;
  // Only the pinned certificates are looked at for the signers (not those the message
  // carries), and they are trusted as they are: the pin replaces the chain.
  const int verified = CMS_verify(cms.get(), pinned.get(), nullptr, nullptr, out.get(),
                                  CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  ERR_clear_error();
  if (verified != 1) return std::nullopt;
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(out.get(), &bytes);
  if (length < 0) return std::nullopt;
  // Copied because the bytes belong to `out`, which is freed on return.
  return std::string(bytes, static_cast<size_t>(length));
}

std::optional<std::string> OpenFileSignature(std::string_view signature, std::string_view pinned_pem) {
  std::optional<std::string> digest = OpenPinnedMessage(signature, pinned_pem);
  // Exactly 32 raw bytes are accepted; a digest written as 64 hex characters is refused.
  if (!digest || digest->size() != kDigestBytes) return std::nullopt;
  return digest;
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return Sha256OfDescriptor(file.get());
}

std::optional<std::string> Sha256OfDescriptor(int fd) {
  // Hashing starts at byte 0 whatever was read before, and leaves the position at the end. A
  // descriptor that cannot seek, such as a pipe, gets no digest.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return std::nullopt;
  // Raw bytes, zeros possible: compare as a std::string, not as C text.
  return std::string(reinterpret_cast<const char*>(digest), length);
}
