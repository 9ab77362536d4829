// The nonce search's hash: the double SHA3-256 of one 96-byte header at several consecutive nonces
// at once, one nonce per SIMD lane. Everything in the header but its nonce is absorbed once per
// header; both SHA3-256 passes run in the lanes. The one-lane form is DoubleSHA3256Header of
// keccak.h itself, the reference every wider form must equal. Pure functions and immutable objects:
// safe from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace dvnt::crypto {

// Where the nonce sits in the header encoding: 8 bytes, little-endian.
inline constexpr size_t kHeaderNonceOffset = 80;
// The widest form's lane count.
inline constexpr size_t kMaxNonceLanes = 8;

// The compiled forms. kScalar runs everywhere; kAvx2 (4 lanes) and kAvx512 (8 lanes, AVX-512F)
// only where the processor and the operating system support them, as NonceLaneFormAvailable
// tells. Which ones exist is decided at run time, not by the build: the same binary runs on any
// x86-64, and on other architectures only kScalar exists.
enum class NonceLaneForm : uint8_t { kScalar, kAvx2, kAvx512 };

// 1, 4 or 8.
size_t NonceLaneCount(NonceLaneForm form);
bool NonceLaneFormAvailable(NonceLaneForm form);
// The form with the most lanes that this processor runs; asked once per process.
NonceLaneForm FastestNonceLaneForm();
// "scalar", "avx2" or "avx512": for test names, benchmarks and logs.
const char* NonceLaneFormName(NonceLaneForm form);

// The hashes of one batch: words[i][lane] holds bytes 8i..8i+7 of that lane's digest, read
// little-endian (the Keccak state lanes SHA3-256 squeezes).
struct NonceLaneDigests {
  alignas(64) uint64_t words[4][kMaxNonceLanes] = {};

  // The 32-byte hash of a lane, as DoubleSHA3256Header would return it.
  dvnt::Hash Get(size_t lane) const;
  // Its first 8 bytes as a big-endian number: the most significant word of the proof-of-work
  // value, enough to reject almost every hash before a full comparison.
  uint64_t Leading(size_t lane) const { return std::byteswap(words[0][lane]); }
};

// A header prepared for hashing at many nonces.
class HeaderNonceHasher {
 public:
  // header: the 96-byte encoding; its nonce bytes are ignored. A form this processor cannot run
  // is replaced by kScalar (form() tells which one runs).
  explicit HeaderNonceHasher(const std::array<uint8_t, 96>& header,
                             NonceLaneForm form = FastestNonceLaneForm());

  NonceLaneForm form() const { return form_; }
  size_t lanes() const { return NonceLaneCount(form_); }

  // For lane = 0 .. lanes() - 1: the DoubleSHA3256Header of the header carrying the nonce
  // first_nonce + lane (modulo 2^64, so a batch may run over the wrap to 0) into out. The other
  // lanes of out are left as they were.
  void Hash(uint64_t first_nonce, NonceLaneDigests& out) const;

  // The first pass's state after round 0's theta, rho and pi for nonce 0 (chi's inputs, position
  // p = x + 5y): everything of the header but its nonce, for a search that runs elsewhere.
  const std::array<uint64_t, 25>& Round0() const { return round0_; }

 private:
  NonceLaneForm form_;
  std::array<uint8_t, 96> header_;  // the scalar form hashes the header itself
  // The wide forms: the state after the first round's theta, rho and pi, computed for nonce 0.
  // The nonce enters that state linearly, as rotations of itself xored into eleven of the lanes,
  // so each batch starts from here instead of from the header.
  std::array<uint64_t, 25> round0_{};
};

}  // namespace dvnt::crypto
