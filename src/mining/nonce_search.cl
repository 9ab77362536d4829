// The device side of the miner's nonce search: the double SHA3-256 of a 96-byte block header at
// one nonce per work item. OpenCL C 1.2.
//
// The host absorbs everything of the header but its nonce once per header and passes params:
//   params[0..24]  the first permutation's state after round 0's theta, rho and pi, computed for
//                  nonce 0 (the header's lanes, SHA3 padding, nonce lane zero);
//   params[25..28] the largest hash that meets the target, as four 64-bit words, most significant
//                  first (the hash read as a big-endian 256-bit number).
// The nonce is state lane 10 (header bytes 80..87, little-endian), in column 0. theta is linear, so
// the nonce reaches round 0's chi inputs as rotations of itself: lane 10 itself and the lanes of
// column 1 (through D[1]) get it rotated by their rho offset, those of column 4 (through D[4],
// which takes column 0's parity rotated by one) by their rho offset plus one.

#define NONCE_LANE 10u

__constant ulong kRoundConstants[24] = {
    0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
    0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
    0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
    0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
    0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
    0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};

// rho and pi together, in the order chi consumes lanes: position p of the next state is fed by
// lane kPiSource[p] of the current one, rotated left by kRhoOffset[p].
__constant uint kPiSource[25] = {0, 6,  12, 18, 24, 3,  9,  10, 16, 22, 1,  7, 13,
                                 19, 20, 4, 5,  11, 17, 23, 2,  8,  14, 15, 21};
__constant uint kRhoOffset[25] = {0, 44, 43, 21, 14, 28, 20, 3,  45, 61, 1,  6, 25,
                                  8, 18, 27, 36, 10, 15, 56, 62, 55, 39, 41, 2};

inline ulong rol64(ulong x, uint n) { return rotate(x, (ulong)n); }

inline void chi_iota(const ulong* b, ulong* a, ulong round_constant) {
#pragma unroll
  for (uint p = 0; p < 25; ++p) {
    const uint row = p - p % 5;
    a[p] = b[p] ^ (~b[row + (p + 1) % 5] & b[row + (p + 2) % 5]);
  }
  a[0] ^= round_constant;
}

inline void keccak_round(ulong* a, ulong round_constant) {
  ulong c[5];
  ulong d[5];
  ulong b[25];
#pragma unroll
  for (uint x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma unroll
  for (uint x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol64(c[(x + 1) % 5], 1);
#pragma unroll
  for (uint p = 0; p < 25; ++p) {
    const uint source = kPiSource[p];
    b[p] = rol64(a[source] ^ d[source % 5], kRhoOffset[p]);
  }
  chi_iota(b, a, round_constant);
}

// Rounds 1..23; lanes 0..3 of the result are the SHA3-256 digest.
inline void remaining_rounds(ulong* a) {
  for (uint r = 1; r < 24; ++r) keccak_round(a, kRoundConstants[r]);
}

inline void double_hash(__constant const ulong* params, ulong nonce, ulong* digest) {
  ulong a[25];
  ulong b[25];
#pragma unroll
  for (uint p = 0; p < 25; ++p) {
    const uint source = kPiSource[p];
    const uint column = source % 5;
    ulong lane = params[p];
    if (source == NONCE_LANE || column == 1) lane ^= rol64(nonce, kRhoOffset[p]);
    if (column == 4) lane ^= rol64(nonce, (kRhoOffset[p] + 1) % 64);
    b[p] = lane;
  }
  chi_iota(b, a, kRoundConstants[0]);
  remaining_rounds(a);

  // The second pass hashes the 32-byte inner digest: SHA3's domain byte right after it, the
  // final bit at the end of the 136-byte rate, zero elsewhere.
  ulong s[25];
#pragma unroll
  for (uint i = 0; i < 25; ++i) s[i] = 0;
  s[0] = a[0];
  s[1] = a[1];
  s[2] = a[2];
  s[3] = a[3];
  s[4] = 0x06UL;
  s[16] = 0x8000000000000000UL;
  keccak_round(s, kRoundConstants[0]);
  remaining_rounds(s);
  digest[0] = s[0];
  digest[1] = s[1];
  digest[2] = s[2];
  digest[3] = s[3];
}

// A digest lane holds 8 hash bytes little-endian; the proof-of-work value reads them big-endian.
inline ulong byte_swap64(ulong x) {
  x = ((x & 0x00FF00FF00FF00FFUL) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFUL);
  x = ((x & 0x0000FFFF0000FFFFUL) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFUL);
  return (x << 32) | (x >> 32);
}

// The hash as a big-endian number is at most the bound.
inline bool meets_target(const ulong* digest, __constant const ulong* bound) {
  for (uint i = 0; i < 4; ++i) {
    const ulong value = byte_swap64(digest[i]);
    if (value != bound[i]) return value < bound[i];
  }
  return true;
}

// Hashes nonces first_nonce .. first_nonce + count - 1 (a 64-bit sum: the range may cross any
// 2^32 boundary). When compare is set, the lowest offset whose hash meets the target is left in
// *winner, which the host sets to 0xFFFFFFFF before the launch: the offset a search of one nonce
// at a time would stop at.
__kernel void search_nonces(__constant const ulong* params, ulong first_nonce, uint count,
                            uint compare, volatile __global uint* winner) {
  const uint offset = (uint)get_global_id(0);
  if (offset >= count) return;
  ulong digest[4];
  double_hash(params, first_nonce + offset, digest);
  if (compare != 0 && meets_target(digest, params + 25)) atomic_min(winner, offset);
}

// The digests themselves, four lanes per nonce: for checking the device against the host.
__kernel void hash_nonces(__constant const ulong* params, ulong first_nonce, uint count,
                          __global ulong* digests) {
  const uint offset = (uint)get_global_id(0);
  if (offset >= count) return;
  ulong digest[4];
  double_hash(params, first_nonce + offset, digest);
  for (uint i = 0; i < 4; ++i) digests[4 * (size_t)offset + i] = digest[i];
}
