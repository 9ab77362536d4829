// The nonce lanes in 8 lanes of AVX-512F: one 512-bit register per state lane, vprolq for the
// rotations and vpternlogq for theta's parities and for chi. Called only on processors that
// support AVX-512F (see keccak_lanes.cc).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/keccak_lanes.h"
#include "crypto/keccak_lanes_forms.h"
#include "crypto/keccak_tables.h"

#ifdef DVNT_NONCE_LANES_X86

// Everything below is compiled for AVX-512F; everything above (the standard library included)
// for the build's baseline, so that nothing shared with other files carries AVX-512 code.
#pragma GCC push_options
#pragma GCC target("avx512f")

#include "crypto/keccak_lanes_kernel.h"

namespace dvnt::crypto::nonce_lanes {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static constexpr size_t kLanes = 8;

  [[gnu::always_inline]] static inline V Broadcast(uint64_t x) {
    return _mm512_set1_epi64(static_cast<long long>(x));
  }
  [[gnu::always_inline]] static inline V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static inline V Xor3(V a, V b, V c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);  // a ^ b ^ c
  }
  [[gnu::always_inline]] static inline V Chi(V a, V b, V c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0xd2);  // a ^ (~b & c)
  }
  // The masked form with every lane selected is the plain vprolq; GCC 12's unmasked intrinsic
  // reads an undefined register value that -Wuninitialized reports.
  template <int R>
  [[gnu::always_inline]] static inline V Rol(V a) {
    return _mm512_mask_rol_epi64(a, static_cast<__mmask8>(0xff), a, R);
  }
  [[gnu::always_inline]] static inline V Nonces(uint64_t first) {
    return _mm512_add_epi64(Broadcast(first), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  }
  [[gnu::always_inline]] static inline void Store(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
};

}  // namespace

void DoubleHashAvx512(const uint64_t* round0, uint64_t first_nonce,
                      uint64_t (*out)[kMaxNonceLanes]) {
  NonceLaneKernel<Avx512Ops>::DoubleHash(round0, first_nonce, out);
}

}  // namespace dvnt::crypto::nonce_lanes

#pragma GCC pop_options

#endif  // DVNT_NONCE_LANES_X86
