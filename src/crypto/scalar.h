// 32-byte big-endian scalars measured against the secp256k1 group order n: the range checks and
// the single reduction that private keys and the taproot tweak need. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dvnt::crypto {

using ScalarBytes = std::array<uint8_t, 32>;

// n = FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFE BAAEDCE6 AF48A03B BFD25E8C D0364141.
inline constexpr ScalarBytes kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// True when s, read as a big-endian integer, is below n.
bool IsBelowGroupOrder(const ScalarBytes& s);

// True when every byte of s is zero.
bool IsZeroScalar(const ScalarBytes& s);

// s modulo n. Every 32-byte value is below 2n, so at most one subtraction is needed.
ScalarBytes ReduceModGroupOrder(const ScalarBytes& s);

}  // namespace dvnt::crypto
