/*
 * Verifies CMS signatures with OpenSSL, for files and for messages. VerifyFileSigner reads the
 * .p7s file beside a module, whose signed content must be the module's SHA-256 digest.
 * VerifySignedMessage decodes base64 and passes the bytes to VerifyPkcs7Message, which hands back
 * the signed content in a buffer the caller frees. Both ways compare the signer's name with the
 * accepted names and have ChainStatus build the certificate chain, working on one copy of the
 * settings taken under a mutex.
 */
#include "host/module_signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base64_buffer.h"
#include "wex/strings.h"

namespace {

std::mutex g_settings_mutex;
SignerCheckSettings g_settings;

constexpr size_t kSignatureFileMax = 1u << 20;

// System error codes of the message check.
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kCryptBadEncoding = 0x8009310Bu;
constexpr uint32_t kCryptInvalidMessageType = 0x80091004u;
constexpr uint32_t kCryptSignerNotFound = 0x8009100Eu;
constexpr uint32_t kCryptNotFound = 0x80092004u;
constexpr uint32_t kBadSignature = 0x80090006u;

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

CmsPtr ParseCms(const uint8_t* data, size_t size) {
  // The size is passed as an int, so callers must bound it: signature files stop at 1 MiB and
  // messages at INT32_MAX.
  BioPtr in(BIO_new_mem_buf(data, static_cast<int>(size)));
  if (!in) return nullptr;
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  // A failed parse leaves entries in OpenSSL's error queue of this thread, where later code could
  // take them for its own.
  ERR_clear_error();
  return cms;
}

std::wstring SimpleDisplayName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The order is the preference: the common name wins, and the organisation's names serve only
  // when it is absent or cannot be converted. An empty result is refused by IsAccepted.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (n < 0) continue;
    std::wstring name = wex::Utf8ToWide(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

bool IsAccepted(const std::wstring& name, const SignerCheckSettings& settings) {
  // The match is exact, including case. An empty name is refused even if the list holds an empty
  // entry.
  return !name.empty() && std::find(settings.accepted_signer_names.begin(), settings.accepted_signer_names.end(),
                                    name) != settings.accepted_signer_names.end();
}

uint32_t ChainBitOf(int error) {
  switch (error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kChainNotTimeValid;
    case X509_V_ERR_CERT_REVOKED:
      return kChainRevoked;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return kChainNotSignatureValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kChainUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      // A missing issuer means both that the chain is incomplete and that no known root was
      // reached, so two bits are set.
      return kChainPartial | kChainUntrustedRoot;
    default:
      // An error without a case of its own is still reported, rather than passed over like
      // X509_V_OK.
      return kChainNotValidForUsage;
  }
}

int CollectChainErrors(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    // One chain can have several faults, so the bits are combined in the variable that ChainStatus
    // attached to the context.
    auto* bits = static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
    *bits |= ChainBitOf(X509_STORE_CTX_get_error(ctx));
  }
  return 1;  // go on, so that every fault of the chain is reported
}

// The chain's error bits for `signer`, built up to the configured signer certificates.
// No revocation lists are consulted.
uint32_t ChainStatus(X509* signer, STACK_OF(X509) * carried, const SignerCheckSettings& settings) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return kChainUntrustedRoot;
  // The configured file may hold the signer certificate itself rather than a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (settings.signer_certificates.empty() ||
      X509_STORE_load_file(store.get(), settings.signer_certificates.c_str()) != 1) {
    // With no certificates configured the store stays empty. The check still runs and reports that
    // nothing trusted was found.
    ERR_clear_error();
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The carried certificates only help to build the path; trust comes from the store alone.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried) != 1) return kChainUntrustedRoot;
  uint32_t bits = 0;
  X509_STORE_CTX_set_app_data(ctx.get(), &bits);
  X509_STORE_CTX_set_verify_cb(ctx.get(), &CollectChainErrors);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  // The callback lets every fault pass, so the return value does not give the verdict: the bits
  // do. A failure that set no bit becomes kChainUntrustedRoot, so that it cannot read as success.
  if (X509_verify_cert(ctx.get()) != 1 && bits == 0) bits = kChainUntrustedRoot;
  ERR_clear_error();
  return bits;
}

bool ReadWholeFd(int fd, std::string& out, size_t limit) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after each piece, so on failure out may hold partial data that must not be used.
    if (out.size() > limit) return false;
  }
}

bool Sha256OfFd(int fd, std::string& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
  // Hashing starts at the first byte, wherever earlier reads left the descriptor.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &length) != 1) return false;
  digest.assign(reinterpret_cast<char*>(out), length);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A failed open is held as a negative number, which callers test through get() and which is
    // not closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int32_t CheckFile(const std::string& path, const SignerCheckSettings& settings) {
  // Stays open to the end, so the file hashed last is the one examined here even if the path is
  // replaced meanwhile.
  Fd module(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info{};
  if (module.get() < 0 || ::fstat(module.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kSignerCannotOpenFile;

  std::string signature;
  {
    Fd file(::open(SignatureFileFor(path).c_str(), O_RDONLY | O_CLOEXEC));
    // An absent signature file is reported like one without a single signer; other open errors get
    // their own code.
    if (file.get() < 0) return errno == ENOENT ? kSignerNotOneEntry : kSignerCannotEnumerate;
    if (!ReadWholeFd(file.get(), signature, kSignatureFileMax)) return kSignerNoHeader;
  }
  if (signature.empty()) return kSignerNotOneEntry;
  CmsPtr cms = ParseCms(reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return kSignerNoEntry;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  // With exactly one signer, the certificate judged below must belong to the signature just
  // verified.
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return kSignerNotOneEntry;

  // CMS_verify writes the signed content here. Its flags leave the certificate chain to
  // ChainStatus and keep the bytes from being converted as text.
  BioPtr content(BIO_new(BIO_s_mem()));
  if (!content ||
      CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    ERR_clear_error();
    return kSignerBadSignature;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = signers != nullptr && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  bool accepted = signer != nullptr && IsAccepted(SimpleDisplayName(signer), settings);
  uint32_t chain = 0;
  if (accepted) {
    // get1 adds a reference to each certificate, so these are released together with the stack.
    STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
    chain = ChainStatus(signer, carried, settings);
    sk_X509_pop_free(carried, X509_free);
  }
  // The signer certificates still belong to cms, so only the stack is freed. signer must not be
  // used after cms is gone.
  sk_X509_free(signers);
  if (!accepted) return kSignerNotAccepted;
  if (chain != 0) return kSignerNotTrusted;

  char* signed_digest = nullptr;
  long signed_length = BIO_get_mem_data(content.get(), &signed_digest);
  std::string digest;
  if (!Sha256OfFd(module.get(), digest)) return kSignerNotTrusted;
  // The content must be the 32 raw digest bytes; the same digest as 64 hex characters fails on
  // length. Comparing lengths first also keeps memcmp within the content.
  if (signed_length != static_cast<long>(digest.size()) || std::memcmp(signed_digest, digest.data(), digest.size()) != 0)
    return kSignerNotTrusted;
  return kSignerOk;
}

}  // namespace

std::string MachineSignerCertificates() {
  const char* file = std::getenv("ORVEL_MACHINE_SIGNERS");
  // A relative or empty value is ignored in favour of the fixed path.
  return file != nullptr && *file == '/' ? file : "/etc/orvelvantor/signers.pem";
}

void SetSignerCheckSettings(const SignerCheckSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

SignerCheckSettings GetSignerCheckSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

// The suffix is added to the full name, so "app.so" is paired with "app.so.p7s".
std::string SignatureFileFor(const std::string& module_path) { return module_path + ".p7s"; }

int32_t VerifyFileSigner(const wchar_t* path) {
  if (path == nullptr) return kSignerCannotOpenFile;
  return CheckFile(wex::WideToUtf8(path), GetSignerCheckSettings());
}

uint32_t VerifyPkcs7Message(const DataBuffer* message, DataBuffer* content) {
  // content is written only on success, and a pointer it already holds is overwritten without
  // being freed.
  if (message == nullptr || content == nullptr || (message->data == nullptr && message->length > 0))
    return kErrorInvalidParameter;
  if (message->length > static_cast<uint32_t>(INT32_MAX)) return kCryptBadEncoding;
  SignerCheckSettings settings = GetSignerCheckSettings();
  CmsPtr cms = ParseCms(message->data, message->length);
  if (!cms) return kCryptBadEncoding;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return kCryptInvalidMessageType;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  // Several signers are allowed here, unlike in CheckFile. The name and the chain are judged for
  // the first, while CMS_verify checks the signature of each.
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return kCryptSignerNotFound;

  STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
  // Pairs the signers with the carried certificates ahead of CMS_verify, so that the name can be
  // judged first. Without a match signer stays null; otherwise it is borrowed from cms and not
  // freed here.
  CMS_set1_signers_certs(cms.get(), carried, 0);
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
  ERR_clear_error();
  uint32_t result = 0;
  BioPtr out(BIO_new(BIO_s_mem()));
  std::wstring name = signer != nullptr ? SimpleDisplayName(signer) : std::wstring();
  if (signer == nullptr || name.empty()) {
    result = kCryptNotFound;
  } else if (!IsAccepted(name, settings)) {
    result = 0xFFFFFFFFu;
  } else if (!out || CMS_verify(cms.get(), carried, nullptr, nullptr, out.get(),
                                CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    ERR_clear_error();
    result = kBadSignature;
  } else {
    uint32_t chain = ChainStatus(signer, carried, settings);
    // An expired or not yet valid certificate alone is tolerated for messages, though not for
    // files. Together with any other fault the whole set of bits is returned.
    if (chain != 0 && chain != kChainNotTimeValid) result = chain;
  }
  sk_X509_pop_free(carried, X509_free);
  if (result != 0) return result;

  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  // The extra byte keeps empty content from asking for zero bytes, where malloc may return null
  // and look out of memory. It is not initialised, so readers must go by length.
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return kErrorOutOfMemory;
  if (length > 0) std::memcpy(copy, bytes, static_cast<size_t>(length));
  content->data = copy;
  content->length = static_cast<uint32_t>(length);
  return 0;
}

uint32_t VerifySignedMessage(const char* base64_text, DataBuffer* content) {
  if (base64_text == nullptr || content == nullptr) return kErrorInvalidParameter;
  DataBuffer decoded;
  int32_t decode = Base64DecodeAlloc(base64_text, &decoded);
  if (decode != 0) return static_cast<uint32_t>(decode);
  DataBuffer verified;
  uint32_t result = VerifyPkcs7Message(&decoded, &verified);
  // The decoded bytes are no longer needed whatever the outcome, because the verified content is a
  // separate copy. On success that copy passes to the caller, who releases it with FreeDataBuffer.
  Base64FreeBuffer(&decoded);
  if (result == 0) {
    *content = verified;
  } else {
    FreeDataBuffer(&verified);
  }
  return result;
}

void FreeDataBuffer(DataBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->data != nullptr) std::free(buffer->data);
  // Clearing the fields makes a second call on the same buffer harmless.
  buffer->data = nullptr;
  buffer->length = 0;
}
