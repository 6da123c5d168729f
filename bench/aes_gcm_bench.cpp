// AES-256-GCM sealing of 16 KiB pieces (what every PRES carries), on one core: our
// AesGcmEncrypt and SealPiece against the raw EVP calls with a reused context and buffer, and against
// memcpy of the same bytes, all measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "median_timing.h"
#include "util/aes.h"

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;
constexpr int kRounds = 7;
constexpr int kIterations = 5000;

// Median nanoseconds per call of `op`.
template <typename Op>
double NanosPerCall(Op op) {
  return MedianSecondsPerCall(kRounds, kIterations, op) * 1e9;
}

void Print(const char* what, double ns, double raw_ns, double memcpy_ns) {
  std::printf("%-30s %9.1f ns/piece %9.1f MB/s per core  x raw EVP %5.2f  x memcpy %7.2f\n", what, ns,
              kPieceSize * 1e3 / ns, ns / raw_ns, ns / memcpy_ns);
}

}  // namespace

int main() {
  std::vector<uint8_t> piece(kPieceSize);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131);
  const uint8_t key[33] = "0123456789abcdef0123456789abcdef";

  std::vector<uint8_t> target(kPieceSize + 12);
  double memcpy_ns = NanosPerCall([&] {
    std::memcpy(target.data() + 12, piece.data(), piece.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  });

  // The floor: one context and one output buffer for all pieces, fresh IV per piece.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  double raw_ns = NanosPerCall([&] {
    int written = 0, tail = 0;
    RAND_bytes(target.data(), 12);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, target.data());
    EVP_EncryptUpdate(ctx, target.data() + 12, &written, piece.data(), static_cast<int>(piece.size()));
    EVP_EncryptFinal_ex(ctx, target.data() + 12 + written, &tail);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  });
  EVP_CIPHER_CTX_free(ctx);

  double seal_ns = NanosPerCall([&] {
    std::unique_ptr<uint8_t[]> out;
    uint32_t size = 0;
    vesk::AesGcmEncrypt(piece.data(), static_cast<uint32_t>(piece.size()), key, out, size);
    benchmark::DoNotOptimize(out.get());
  });

  double piece_ns = NanosPerCall([&] {
    std::vector<uint8_t> sealed = vesk::SealPiece(piece, key);
    benchmark::DoNotOptimize(sealed.data());
  });

  std::printf("AES-256-GCM sealing of %zu-byte pieces on one core, median of %d rounds x %d pieces\n",
              kPieceSize, kRounds, kIterations);
  Print("memcpy (baseline)", memcpy_ns, raw_ns, memcpy_ns);
  Print("raw EVP, reused ctx (baseline)", raw_ns, raw_ns, memcpy_ns);
  Print("vesk::AesGcmEncrypt", seal_ns, raw_ns, memcpy_ns);
  Print("vesk::SealPiece", piece_ns, raw_ns, memcpy_ns);
  return 0;
}
