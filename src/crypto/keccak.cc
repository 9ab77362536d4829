#include "crypto/keccak.h"

#include <bit>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/keccak_tables.h"

// On x86-64 the permutation is compiled twice: for the baseline instruction set and for BMI1+BMI2,
// whose and-not (chi) and flag-free rotate (rho) make it about half again as fast. The CPU is asked
// once which one to run. A build that already targets BMI needs only the one.
#if defined(__x86_64__) && defined(__GNUC__) && !(defined(__BMI__) && defined(__BMI2__))
#define DVNT_KECCAK_BMI_DISPATCH 1
#endif

namespace dvnt::crypto {
namespace {

// The state: 25 lanes of 64 bits, lane (x, y) at index x + 5 * y. Bytes map to lanes
// little-endian: byte i of the input is bits 8 * (i % 8) and up of lane i / 8.
using Lanes = std::array<uint64_t, 25>;
// Lanes 0..3: the 32 bytes SHA3-256 squeezes.
using Digest = std::array<uint64_t, 4>;

using keccak::kDomainByte;
using keccak::kLastByte;
using keccak::kRoundConstants;

[[gnu::always_inline]] inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// XORs the padding of a message of length bytes (length < kSHA3256Rate) into the state.
[[gnu::always_inline]] inline void Pad(Lanes& s, size_t length) {
  s[length / 8] ^= uint64_t{kDomainByte} << (8 * (length % 8));
  s[(kSHA3256Rate - 1) / 8] ^= uint64_t{kLastByte} << (8 * ((kSHA3256Rate - 1) % 8));
}

Hash Squeeze(const Digest& d) {
  Hash out;
  for (size_t i = 0; i < d.size(); ++i) {
    for (size_t j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(d[i] >> (8 * j));
  }
  return out;
}

// chi on one row: each lane takes the and of its two right-hand neighbours, the first inverted.
// The row's lanes arrive already moved by rho and pi.
[[gnu::always_inline]] inline void ChiRow(Lanes& e, size_t row, uint64_t b0, uint64_t b1,
                                          uint64_t b2, uint64_t b3, uint64_t b4) {
  e[row + 0] = b0 ^ (~b1 & b2);
  e[row + 1] = b1 ^ (~b2 & b3);
  e[row + 2] = b2 ^ (~b3 & b4);
  e[row + 3] = b3 ^ (~b4 & b0);
  e[row + 4] = b4 ^ (~b0 & b1);
}

// One round from a into e: theta, rho, pi, chi, iota.
[[gnu::always_inline]] inline void Round(const Lanes& a, Lanes& e, uint64_t round_constant) {
  // theta: every lane takes the parity of the column to its left and of the column to its right
  // rotated by one.
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d0 = c4 ^ std::rotl(c1, 1);
  const uint64_t d1 = c0 ^ std::rotl(c2, 1);
  const uint64_t d2 = c1 ^ std::rotl(c3, 1);
  const uint64_t d3 = c2 ^ std::rotl(c4, 1);
  const uint64_t d4 = c3 ^ std::rotl(c0, 1);
  // rho rotates lane (x, y) by its fixed offset and pi moves it to (y, 2x + 3y); so row y' of the
  // result gathers lanes ((x' + 3y') mod 5, x') for x' = 0..4. Each call below is one such row.
  ChiRow(e, 0, a[0] ^ d0, std::rotl(a[6] ^ d1, 44), std::rotl(a[12] ^ d2, 43),
         std::rotl(a[18] ^ d3, 21), std::rotl(a[24] ^ d4, 14));
  ChiRow(e, 5, std::rotl(a[3] ^ d3, 28), std::rotl(a[9] ^ d4, 20), std::rotl(a[10] ^ d0, 3),
         std::rotl(a[16] ^ d1, 45), std::rotl(a[22] ^ d2, 61));
  ChiRow(e, 10, std::rotl(a[1] ^ d1, 1), std::rotl(a[7] ^ d2, 6), std::rotl(a[13] ^ d3, 25),
         std::rotl(a[19] ^ d4, 8), std::rotl(a[20] ^ d0, 18));
  ChiRow(e, 15, std::rotl(a[4] ^ d4, 27), std::rotl(a[5] ^ d0, 36), std::rotl(a[11] ^ d1, 10),
         std::rotl(a[17] ^ d2, 15), std::rotl(a[23] ^ d3, 56));
  ChiRow(e, 20, std::rotl(a[2] ^ d2, 62), std::rotl(a[8] ^ d3, 55), std::rotl(a[14] ^ d4, 39),
         std::rotl(a[15] ^ d0, 41), std::rotl(a[21] ^ d1, 2));
  // iota
  e[0] ^= round_constant;
}

// Keccak-f[1600] of a, returning the lanes SHA3-256 squeezes. The first and last rounds stand
// outside the loop: inlined where the input's zero lanes are known, the first folds them away, and
// of the last only the four lanes read are computed. Two rounds per pass keep the state in
// registers without copies between rounds.
[[gnu::always_inline]] inline Digest PermuteAndSqueeze(Lanes a) {
  Lanes e;
  Round(a, e, kRoundConstants[0]);
#pragma GCC unroll 1
  for (size_t r = 1; r < 23; r += 2) {
    Round(e, a, kRoundConstants[r]);
    Round(a, e, kRoundConstants[r + 1]);
  }
  Round(e, a, kRoundConstants[23]);
  return {a[0], a[1], a[2], a[3]};
}

// Both passes of the header's double hash. The first digest goes into the second state lane for
// lane, as its bytes would be read back little-endian.
[[gnu::always_inline]] inline Digest HeaderDigest(const std::array<uint8_t, 96>& header) {
  Lanes s{};
#pragma GCC unroll 12
  for (size_t i = 0; i < 12; ++i) s[i] = LoadLE64(&header[8 * i]);
  Pad(s, header.size());
  const Digest inner = PermuteAndSqueeze(s);

  Lanes t{};
  for (size_t i = 0; i < inner.size(); ++i) t[i] = inner[i];
  Pad(t, 8 * inner.size());
  return PermuteAndSqueeze(t);
}

// One pass over a block already holding the message and zero bytes after it.
[[gnu::always_inline]] inline Digest BlockDigest(const std::array<uint8_t, kSHA3256Rate>& block,
                                                 size_t length) {
  Lanes s{};
#pragma GCC unroll 17
  for (size_t i = 0; i < kSHA3256Rate / 8; ++i) s[i] = LoadLE64(&block[8 * i]);
  Pad(s, length);
  return PermuteAndSqueeze(s);
}

Digest HeaderDigestBaseline(const std::array<uint8_t, 96>& header) { return HeaderDigest(header); }
Digest BlockDigestBaseline(const std::array<uint8_t, kSHA3256Rate>& block, size_t length) {
  return BlockDigest(block, length);
}

#ifdef DVNT_KECCAK_BMI_DISPATCH
[[gnu::target("bmi,bmi2")]] Digest HeaderDigestBmi(const std::array<uint8_t, 96>& header) {
  return HeaderDigest(header);
}
[[gnu::target("bmi,bmi2")]] Digest BlockDigestBmi(const std::array<uint8_t, kSHA3256Rate>& block,
                                                  size_t length) {
  return BlockDigest(block, length);
}

// Asked once; a function-local static so that hashing during another file's static
// initialisation still finds it set.
bool CpuHasBmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return has;
}
#endif

KeccakForm FastestForm() {
#if defined(__x86_64__) && defined(__BMI__) && defined(__BMI2__)
  return KeccakForm::kBmi;  // the whole build targets BMI: the baseline is compiled with it too
#elif defined(DVNT_KECCAK_BMI_DISPATCH)
  return CpuHasBmi() ? KeccakForm::kBmi : KeccakForm::kBaseline;
#else
  return KeccakForm::kBaseline;
#endif
}

}  // namespace

bool KeccakFormAvailable(KeccakForm form) {
  return form == KeccakForm::kBaseline || FastestForm() == KeccakForm::kBmi;
}

Hash SHA3256Short(KeccakForm form, ByteView data) {
  if (data.size() >= kSHA3256Rate) return SHA3256OpenSSL(data);
  std::array<uint8_t, kSHA3256Rate> block{};
  if (!data.empty()) std::memcpy(block.data(), data.data(), data.size());
#ifdef DVNT_KECCAK_BMI_DISPATCH
  if (form == KeccakForm::kBmi && CpuHasBmi()) return Squeeze(BlockDigestBmi(block, data.size()));
#endif
  (void)form;
  return Squeeze(BlockDigestBaseline(block, data.size()));
}

Hash DoubleSHA3256Header(KeccakForm form, const std::array<uint8_t, 96>& header) {
#ifdef DVNT_KECCAK_BMI_DISPATCH
  if (form == KeccakForm::kBmi && CpuHasBmi()) return Squeeze(HeaderDigestBmi(header));
#endif
  (void)form;
  return Squeeze(HeaderDigestBaseline(header));
}

Hash SHA3256Short(ByteView data) { return SHA3256Short(FastestForm(), data); }

Hash DoubleSHA3256Header(const std::array<uint8_t, 96>& header) {
  return DoubleSHA3256Header(FastestForm(), header);
}

}  // namespace dvnt::crypto
