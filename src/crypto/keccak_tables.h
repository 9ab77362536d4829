// Constants of Keccak-f[1600] and of SHA3's padding, shared by the one-lane permutation and the
// multi-lane nonce search. Data only: safe to include in files compiled for any instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvnt::crypto::keccak {

// iota: round constant of each of the 24 rounds.
inline constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// SHA3 padding: the domain bits 01 followed by the first 1 of pad10*1, then the final 1 in the
// last bit of the rate.
inline constexpr uint8_t kDomainByte = 0x06;
inline constexpr uint8_t kLastByte = 0x80;

// rho and pi together, in the order chi consumes lanes: position p = x' + 5 * y' of the next
// state is fed by lane kPiSource[p] of the current one (lane (x, y) at index x + 5 * y), rotated
// left by kRhoOffset[p]. pi moves lane (x, y) to (y, 2x + 3y), so row y' gathers the lanes
// ((x' + 3y') mod 5, x').
inline constexpr size_t kPiSource[25] = {0,  6,  12, 18, 24, 3,  9,  10, 16, 22, 1,  7, 13,
                                         19, 20, 4,  5,  11, 17, 23, 2,  8,  14, 15, 21};
inline constexpr int kRhoOffset[25] = {0, 44, 43, 21, 14, 28, 20, 3,  45, 61, 1,  6, 25,
                                       8, 18, 27, 36, 10, 15, 56, 62, 55, 39, 41, 2};

}  // namespace dvnt::crypto::keccak
