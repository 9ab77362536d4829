// The nonce lanes' double SHA3-256, written once over the vector operations of an instruction set.
//
// Include this only after a file's `#pragma GCC target` and after all its other includes, and
// instantiate it only with an operations type of internal linkage defined under that pragma: the
// code is then compiled for that instruction set alone and cannot be merged with another file's.
// Nothing here is emitted on its own (templates and consteval functions only).
//
// Ops provides: a vector type V of 64-bit lanes; kLanes; Broadcast(u64); Xor(a, b);
// Xor3(a, b, c); Chi(a, b, c) = a ^ (~b & c); Rol<r>(a) for 0 < r < 64; Nonces(first), the
// vector first + lane; Store(u64*, a).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/keccak_lanes.h"
#include "crypto/keccak_tables.h"

namespace dvnt::crypto::nonce_lanes {

// The nonce's state lane, and its column: theta's parity of that column, and with it the values
// xored into columns kNonceColumn + 1 and kNonceColumn - 1 (the latter rotated by one), are the
// only things of the first round's theta the nonce touches.
inline constexpr size_t kNonceLane = kHeaderNonceOffset / 8;
inline constexpr size_t kNonceColumn = kNonceLane % 5;

// After the first round's theta, rho and pi, chi position p holds its value for nonce 0 xored
// with the nonce rotated left by the returned amount, or is independent of the nonce (-1).
consteval int NonceRotation(size_t p) {
  const size_t source = keccak::kPiSource[p];
  const int rho = keccak::kRhoOffset[p];
  const size_t column = source % 5;
  if (source == kNonceLane) return rho;
  if (column == (kNonceColumn + 1) % 5) return rho;
  if (column == (kNonceColumn + 4) % 5) return (rho + 1) % 64;
  return -1;
}

template <class Ops>
struct NonceLaneKernel {
  using V = typename Ops::V;

  // The second pass's padding: the domain byte right after the 32-byte inner digest (lane 4) and
  // the final bit in the last byte of the 136-byte rate (lane 16).
  static constexpr uint64_t kInnerPadLane4 = keccak::kDomainByte;
  static constexpr uint64_t kInnerPadLane4Rol1 = kInnerPadLane4 << 1 | kInnerPadLane4 >> 63;
  static constexpr uint64_t kPadLane16 = uint64_t{keccak::kLastByte} << 56;

  template <int R>
  [[gnu::always_inline]] static inline V Rol(V a) {
    if constexpr (R == 0) {
      return a;
    } else {
      return Ops::template Rol<R>(a);
    }
  }

  // theta: the value each column's lanes are xored with.
  [[gnu::always_inline]] static inline void ThetaD(const V* a, V* d) {
    const V c0 = Ops::Xor3(Ops::Xor3(a[0], a[5], a[10]), a[15], a[20]);
    const V c1 = Ops::Xor3(Ops::Xor3(a[1], a[6], a[11]), a[16], a[21]);
    const V c2 = Ops::Xor3(Ops::Xor3(a[2], a[7], a[12]), a[17], a[22]);
    const V c3 = Ops::Xor3(Ops::Xor3(a[3], a[8], a[13]), a[18], a[23]);
    const V c4 = Ops::Xor3(Ops::Xor3(a[4], a[9], a[14]), a[19], a[24]);
    d[0] = Ops::Xor(c4, Rol<1>(c1));
    d[1] = Ops::Xor(c0, Rol<1>(c2));
    d[2] = Ops::Xor(c1, Rol<1>(c3));
    d[3] = Ops::Xor(c2, Rol<1>(c4));
    d[4] = Ops::Xor(c3, Rol<1>(c0));
  }

  // Chi position P's input: its source lane with theta applied, rotated by rho.
  template <size_t P>
  [[gnu::always_inline]] static inline V RhoPiLane(const V* a, const V* d) {
    constexpr size_t source = keccak::kPiSource[P];
    return Rol<keccak::kRhoOffset[P]>(Ops::Xor(a[source], d[source % 5]));
  }

  // chi on position P: the lane and the and of its two right-hand neighbours in the row, the
  // first inverted.
  template <size_t P>
  [[gnu::always_inline]] static inline V ChiLane(const V* b) {
    constexpr size_t row = P - P % 5;
    return Ops::Chi(b[P], b[row + (P + 1) % 5], b[row + (P + 2) % 5]);
  }

  template <size_t... P>
  [[gnu::always_inline]] static inline void Chi(const V* b, V* e, std::index_sequence<P...>) {
    ((e[P] = ChiLane<P>(b)), ...);
  }

  template <size_t... P>
  [[gnu::always_inline]] static inline void Round(const V* a, V* e, uint64_t round_constant,
                                                  std::index_sequence<P...> all) {
    V d[5];
    ThetaD(a, d);
    V b[25];
    ((b[P] = RhoPiLane<P>(a, d)), ...);
    Chi(b, e, all);
    e[0] = Ops::Xor(e[0], Ops::Broadcast(round_constant));
  }

  // The last round, of which SHA3-256 reads lanes 0..3 only: row 0 of chi.
  [[gnu::always_inline]] static inline void LastRound(const V* a, V* out) {
    V d[5];
    ThetaD(a, d);
    V b[5];
    b[0] = RhoPiLane<0>(a, d);
    b[1] = RhoPiLane<1>(a, d);
    b[2] = RhoPiLane<2>(a, d);
    b[3] = RhoPiLane<3>(a, d);
    b[4] = RhoPiLane<4>(a, d);
    out[0] = Ops::Xor(ChiLane<0>(b), Ops::Broadcast(keccak::kRoundConstants[23]));
    out[1] = ChiLane<1>(b);
    out[2] = ChiLane<2>(b);
    out[3] = ChiLane<3>(b);
  }

  // Rounds 1 to 23 from the state after round 0, leaving the four squeezed lanes in out.
  [[gnu::always_inline]] static inline void RemainingRounds(V* e, V* out) {
    constexpr auto all = std::make_index_sequence<25>();
    V a[25];
    // Two rounds per pass keep the state in registers without copies between rounds; unrolled
    // no further, the loop stays small enough for the decoded-instruction cache.
#pragma GCC unroll 1
    for (size_t r = 1; r < 23; r += 2) {
      Round(e, a, keccak::kRoundConstants[r], all);
      Round(a, e, keccak::kRoundConstants[r + 1], all);
    }
    LastRound(e, out);
  }

  // Round 0 of the first pass: chi position P from the header's precomputed value and the nonces.
  template <size_t P>
  [[gnu::always_inline]] static inline V FirstPassLane(const uint64_t* round0, V nonces) {
    constexpr int rotation = NonceRotation(P);
    if constexpr (rotation < 0) {
      return Ops::Broadcast(round0[P]);
    } else {
      return Ops::Xor(Ops::Broadcast(round0[P]), Rol<rotation>(nonces));
    }
  }

  // Round 0 of the second pass: its state is the inner digest in lanes 0..3, the padding in lanes
  // 4 and 16 and zero elsewhere, so theta reduces to the D values and a few xors.
  template <size_t P>
  [[gnu::always_inline]] static inline V SecondPassLane(const V* digest, const V* d) {
    constexpr size_t source = keccak::kPiSource[P];
    constexpr int rho = keccak::kRhoOffset[P];
    if constexpr (source < 4) {
      return Rol<rho>(Ops::Xor(digest[source], d[source]));
    } else if constexpr (source == 4) {
      return Rol<rho>(Ops::Xor(Ops::Broadcast(kInnerPadLane4), d[4]));
    } else if constexpr (source == 16) {
      return Rol<rho>(Ops::Xor(Ops::Broadcast(kPadLane16), d[1]));
    } else {
      return Rol<rho>(d[source % 5]);
    }
  }

  template <size_t... P>
  [[gnu::always_inline]] static inline void FirstPassRound0(const uint64_t* round0, V nonces, V* e,
                                                            std::index_sequence<P...> all) {
    V b[25];
    ((b[P] = FirstPassLane<P>(round0, nonces)), ...);
    Chi(b, e, all);
    e[0] = Ops::Xor(e[0], Ops::Broadcast(keccak::kRoundConstants[0]));
  }

  template <size_t... P>
  [[gnu::always_inline]] static inline void SecondPassRound0(const V* digest, V* e,
                                                             std::index_sequence<P...> all) {
    const V c1 = Ops::Xor(digest[1], Ops::Broadcast(kPadLane16));
    const V c4 = Ops::Broadcast(kInnerPadLane4);
    V d[5];
    d[0] = Ops::Xor(c4, Rol<1>(c1));
    d[1] = Ops::Xor(digest[0], Rol<1>(digest[2]));
    d[2] = Ops::Xor(c1, Rol<1>(digest[3]));
    d[3] = Ops::Xor(digest[2], Ops::Broadcast(kInnerPadLane4Rol1));
    d[4] = Ops::Xor(digest[3], Rol<1>(digest[0]));
    V b[25];
    ((b[P] = SecondPassLane<P>(digest, d)), ...);
    Chi(b, e, all);
    e[0] = Ops::Xor(e[0], Ops::Broadcast(keccak::kRoundConstants[0]));
  }

  // The whole double hash of Ops::kLanes nonces from first_nonce.
  [[gnu::always_inline]] static inline void DoubleHash(const uint64_t* round0, uint64_t first_nonce,
                                                       uint64_t (*out)[kMaxNonceLanes]) {
    static_assert(Ops::kLanes <= kMaxNonceLanes);
    constexpr auto all = std::make_index_sequence<25>();
    V e[25];
    V inner[4];
    FirstPassRound0(round0, Ops::Nonces(first_nonce), e, all);
    RemainingRounds(e, inner);
    SecondPassRound0(inner, e, all);
    V digest[4];
    RemainingRounds(e, digest);
    for (size_t i = 0; i < 4; ++i) Ops::Store(out[i], digest[i]);
  }
};

}  // namespace dvnt::crypto::nonce_lanes
