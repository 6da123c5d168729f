// Checks that a module the host is about to load or run is signed by one of the
// system's own publishers, and checks the manager's signed messages. A module's
// signature is a DER CMS signed-data file beside it ("<module>.p7s") whose content is
// the module's SHA-256 digest; the signer must chain to the configured signer
// certificates and carry an accepted name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/data_buffer.h"

// The machine's file of trusted publishers' certificates: /etc/orvelvantor/signers.pem,
// or the absolute path ORVEL_MACHINE_SIGNERS names (as ORVEL_MACHINE_REGISTRY moves the
// machine's registry).
std::string MachineSignerCertificates();

struct SignerCheckSettings {
  // PEM file holding the certificates a signer must chain to (a CA, or the signer
  // certificate itself). Nothing readable there: no signature is trusted.
  std::string signer_certificates = MachineSignerCertificates();
  // Accepted signer names (the certificate's simple display name, exact match).
  std::vector<std::wstring> accepted_signer_names = {L"Orvel Vantor Co., Ltd.", L"Orvel Vantor Media Inc.",
                                                     L"OrvelVantor Code Signing"};
};
void SetSignerCheckSettings(const SignerCheckSettings& settings);
SignerCheckSettings GetSignerCheckSettings();

// Results of VerifyFileSigner.
enum SignerCheckResult : int32_t {
  kSignerOk = 0,
  kSignerCannotOpenFile = 1,
  kSignerCannotEnumerate = 2,  // the signature file exists but cannot be opened
  kSignerNotOneEntry = 3,      // no signature (unsigned), or not exactly one signer
  kSignerNoHeader = 4,         // the signature file cannot be read
  kSignerNoEntry = 5,          // the signature file is no signed-data message
  kSignerBadSignature = 6,
  kSignerNotAccepted = 7,
  kSignerNotTrusted = 8,  // untrusted chain, or the module changed after signing
};

std::string SignatureFileFor(const std::string& module_path);

int32_t VerifyFileSigner(const wchar_t* path);

// 0 with the signed content; 87 for a null argument; -1 when the text does not
// decode; else what VerifyPkcs7Message answers.
uint32_t VerifySignedMessage(const char* base64_text, DataBuffer* content);
// 0 with the content; a system error code; 14 without memory; 0xFFFFFFFF for a signer
// that is not accepted; else the chain's error bits (0x1, a signer outside its validity
// period, alone is accepted).
uint32_t VerifyPkcs7Message(const DataBuffer* message, DataBuffer* content);
void FreeDataBuffer(DataBuffer* buffer);

// Error bits of a certificate chain, as the system's chain engine reports them.
inline constexpr uint32_t kChainNotTimeValid = 0x1;
inline constexpr uint32_t kChainRevoked = 0x4;
inline constexpr uint32_t kChainNotSignatureValid = 0x8;
inline constexpr uint32_t kChainNotValidForUsage = 0x10;
inline constexpr uint32_t kChainUntrustedRoot = 0x20;
inline constexpr uint32_t kChainPartial = 0x10000;
