// The nonce lanes in 4 lanes of AVX2: one 256-bit register per state lane. AVX2 has no rotate
// and no three-input logic: a rotation is two shifts and an or (a byte shuffle for the rotations
// by whole bytes), chi an and-not and an xor. Called only on processors that support AVX2 (see
// keccak_lanes.cc).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/keccak_lanes.h"
#include "crypto/keccak_lanes_forms.h"
#include "crypto/keccak_tables.h"

#ifdef DVNT_NONCE_LANES_X86

// Everything below is compiled for AVX2; everything above (the standard library included) for
// the build's baseline, so that nothing shared with other files carries AVX2 code.
#pragma GCC push_options
#pragma GCC target("avx2")

#include "crypto/keccak_lanes_kernel.h"

namespace dvnt::crypto::nonce_lanes {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr size_t kLanes = 4;

  [[gnu::always_inline]] static inline V Broadcast(uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
  }
  [[gnu::always_inline]] static inline V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  [[gnu::always_inline]] static inline V Xor3(V a, V b, V c) { return Xor(Xor(a, b), c); }
  [[gnu::always_inline]] static inline V Chi(V a, V b, V c) {
    return Xor(a, _mm256_andnot_si256(b, c));  // andnot(b, c) = ~b & c
  }
  template <int R>
  [[gnu::always_inline]] static inline V Rol(V a) {
    static_assert(R > 0 && R < 64);
    if constexpr (R == 8) {
      // Each byte of a 64-bit lane moves up one place, the top one to the bottom.
      return _mm256_shuffle_epi8(
          a, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3,
                              4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (R == 56) {
      return _mm256_shuffle_epi8(
          a, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5,
                              6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else if constexpr (R == 1) {
      return _mm256_or_si256(_mm256_add_epi64(a, a), _mm256_srli_epi64(a, 63));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(a, R), _mm256_srli_epi64(a, 64 - R));
    }
  }
  [[gnu::always_inline]] static inline V Nonces(uint64_t first) {
    return _mm256_add_epi64(Broadcast(first), _mm256_set_epi64x(3, 2, 1, 0));
  }
  [[gnu::always_inline]] static inline void Store(uint64_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
};

}  // namespace

void DoubleHashAvx2(const uint64_t* round0, uint64_t first_nonce, uint64_t (*out)[kMaxNonceLanes]) {
  NonceLaneKernel<Avx2Ops>::DoubleHash(round0, first_nonce, out);
}

}  // namespace dvnt::crypto::nonce_lanes

#pragma GCC pop_options

#endif  // DVNT_NONCE_LANES_X86
